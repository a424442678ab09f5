/*
 * Looks a database up by name in two places and reports both as one JSON object. find_database
 * searches each shared folder for the name without its extension, then narrows the hits with
 * database_name_matches, the same test it puts to the connector's files. Both steps rely on
 * extension_length to decide what counts as a database extension.
 */
#include "core/databases.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/folders.hpp"
#include "core/text/ascii_case.hpp"
#include "core/user_paths.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

constexpr std::array<std::string_view, 5> kExtensions = {"sqlite", "sqlite3", "db", "db3", "s3db"};
constexpr std::size_t kFolderResults = 2000;
constexpr std::string_view kNotFound =
    "The database was not found. Do not look for it on disk any other way (no list_dir, read_file, "
    "run_command, folder tools or guessed paths). Search the stored files with vfile_list for a CSV or "
    "Excel file with a close enough name; if there is one, offer the user to create the database from it "
    "and call convert_datafile_to_db only once they agree. Otherwise tell the user it could not be found "
    "and ask where it is.";

// The length of `name`'s final "." and database extension, or 0.
std::size_t extension_length(std::string_view name) {
    // The length includes the dot: "sales.db" gives 3. Only the last dot counts, so "sales.db.bak"
    // gives 0.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return 0;
    const std::string_view ext = name.substr(dot + 1);
    for (std::string_view known : kExtensions)
        if (ascii_iequal(ext, known)) return name.size() - dot;
    return 0;
}

bool regular_file(const fs::path& path) {
    // stat follows symbolic links, so a link to a regular file counts. A failed call reads as no
    // file.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

bool database_name_matches(const fs::path& path, std::string_view name) {
    const std::string file = path.filename().string();
    if (ascii_iequal(file, name)) return true;
    // A name that brings its own extension has to match whole: "sales.db" does not find
    // "sales.sqlite".
    if (extension_length(name) > 0) return false;
    const std::size_t ext = extension_length(file);
    // For "sales" against "Sales.db", 8 - 3 equals 5, so the first five characters are compared
    // without regard to case.
    return ext > 0 && file.size() - ext == name.size() &&
           ascii_iequal(std::string_view(file).substr(0, name.size()), name);
}

std::string strip_database_extension(std::string_view name) {
    return std::string(name.substr(0, name.size() - extension_length(name)));
}

Json find_database(std::string_view name, std::span<const fs::path> connector_files,
                   std::span<const Folder> shared_folders) {
    const std::vector<std::string> extensions(kExtensions.begin(), kExtensions.end());
    const std::string query = strip_database_extension(name);
    Json folders = Json::array();
    bool truncated = false;
    for (const Folder& folder : shared_folders) {
        std::error_code error;
        const fs::path root = fs::absolute(resolve_user_path(folder.path), error);
        // A folder that cannot be resolved or is no directory is skipped, and the result does not
        // mention it.
        if (error || !fs::is_directory(root, error)) continue;
        const Json found = search_shared_folder(FolderPath{folder.name, root, root}, query, extensions, false,
                                                kFolderResults);
        // One search cut short marks the whole answer, since a match may lie among the results
        // left out.
        truncated = truncated || found["truncated"].get<bool>();
        for (const Json& entry : found["results"]) {
            const std::string& path = entry["path"].get_ref<const std::string&>();
            // Needed because the search ran on the bare name with the whole extension list, which
            // is wider than a request for "sales.db".
            if (!database_name_matches(fs::path(path), name)) continue;
            folders.push_back(Json{{"folder", folder.name}, {"path", path}});
        }
    }
    Json connector = Json::array();
    bool on_disk_any = false;
    for (const fs::path& path : connector_files) {
        if (!database_name_matches(path, name)) continue;
        const bool on_disk = regular_file(path);
        // A connector file missing from disk is still listed, but does not make the database
        // exist.
        on_disk_any = on_disk_any || on_disk;
        connector.push_back(Json{{"path", path.string()}, {"on_disk", on_disk}});
    }
    const bool exists = on_disk_any || !folders.empty();
    Json out = Json::object();
    out["exists"] = exists;
    out["name"] = std::string(name);
    out["connector"] = std::move(connector);
    out["folders"] = std::move(folders);
    out["truncated"] = truncated;
    if (!exists) out["note"] = std::string(kNotFound);
    return out;
}

}  // namespace brelin
