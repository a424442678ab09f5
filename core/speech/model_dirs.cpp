/*
 * Maps a model id to its files on disk and to its entry, which comes from the built-in catalogue
 * or from the "added.json" list in the same folder. ModelDir carries the folder and its kind into
 * these functions, so no state is kept here; reading and changing the list goes through an
 * AddedList built anew for each call. An id counts as installed when it is valid, has an entry and
 * its model path exists. The path builders do not test ids, so callers must have passed them
 * through valid_model_id first.
 */
#include "core/speech/model_dirs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/speech/added_list.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;

std::expected<Entry, std::string> entry_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Entry"));
    Entry entry;
    for (const EntryTextField& field : kEntryTextFields) {
        // An optional field that is absent keeps its default, but one that is present is read like
        // a required one, and a failure there fails the whole entry.
        if (!field.required && !value.contains(field.key)) continue;
        auto text = TRY(get_string(value, field.key));
        entry.*field.member = std::move(text);
    }
    auto size = value.find("size");
    if (size == value.end()) return std::unexpected(missing_field("size"));
    // The JSON library stores integers as signed or unsigned. Both are accepted when not negative,
    // so 5 passes either way, while -1 and 5.0 are refused.
    if (!size->is_number_unsigned() && !(size->is_number_integer() && size->get<std::int64_t>() >= 0))
        return std::unexpected(invalid_type(*size, "u64"));
    entry.size = size->get<std::uint64_t>();
    return entry;
}

// Compares with the catalogue of the folder's own kind only, so an added voice is not dropped for
// sharing an id with a built-in recognition model.
bool listed_in_catalog(const ModelDir& dir, std::string_view id) {
    for (const Entry& entry : catalog_for(dir.kind)) {
        if (entry.id == id) return true;
    }
    return false;
}

// The filter drops entries with a catalogue id, so the file cannot override a built-in model. It
// captures dir by value and therefore does not depend on the caller's ModelDir staying alive.
AddedList<Entry> added_list(const ModelDir& dir) {
    return AddedList<Entry>(
        dir.path, parse_added, added_json_text,
        [dir](const Entry& entry) { return valid_model_id(entry.id) && !listed_in_catalog(dir, entry.id); },
        "models");
}

}  // namespace

std::string could_not_save(std::string_view why) {
    return "Could not save: " + std::string(why);
}

std::string could_not_read(std::string_view why) {
    return "Could not read the file: " + std::string(why);
}

ModelDir speech_dir() {
    return {app_home_dir() / "speech", ModelKind::speech};
}

ModelDir voices_dir() {
    return {app_home_dir() / "voices", ModelKind::voice};
}

bool valid_model_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        // Dots and slashes are refused along with capitals, so an id cannot name a parent folder
        // or a nested path: "base-en" passes, "base.en" does not.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    return true;
}

fs::path model_path(const ModelDir& dir, std::string_view id) {
    return dir.kind == ModelKind::speech ? dir.path / (std::string(id) + ".bin") : dir.path / std::string(id);
}

fs::path part_path(const ModelDir& dir, std::string_view id) {
    return dir.path / (std::string(id) + ".bin.part");
}

fs::path onnx_json_path(const ModelDir& dir, std::string_view id) {
    return dir.path / (std::string(id) + ".onnx.json");
}

std::uint64_t partial_size(const ModelDir& dir, std::string_view id) {
    std::error_code ec;
    const auto size = fs::file_size(part_path(dir, id), ec);
    return ec ? 0 : size;
}

void remove_part_file(const ModelDir& dir, std::string_view id) {
    std::error_code ignored;
    fs::remove(part_path(dir, id), ignored);
}

// An id that is not in the catalogue costs a read of "added.json" on each call.
std::optional<Entry> find_entry(const ModelDir& dir, std::string_view id) {
    for (const Entry& entry : catalog_for(dir.kind)) {
        if (entry.id == id) return entry;
    }
    for (Entry& entry : read_added(dir)) {
        if (entry.id == id) return std::move(entry);
    }
    return std::nullopt;
}

bool is_installed(const ModelDir& dir, std::string_view id) {
    if (!valid_model_id(id) || !find_entry(dir, id)) return false;
    std::error_code ec;
    // The status is that of the path itself, so a symbolic link counts as present even when its
    // target is gone.
    return fs::exists(fs::symlink_status(model_path(dir, id), ec));
}

std::expected<std::vector<Entry>, std::string> parse_added(std::string_view json_text) {
    return parse_added_array(json_text, entry_from_json);
}

// OrderedJson keeps insertion order, so these lines fix the key order in the file. A new text
// field needs a line here and a row in kEntryTextFields to survive being written and read back.
OrderedJson entry_json(const Entry& entry) {
    OrderedJson item = OrderedJson::object();
    item["id"] = entry.id;
    item["name"] = entry.name;
    item["about"] = entry.about;
    item["size"] = entry.size;
    item["url"] = entry.url;
    item["sha256"] = entry.sha256;
    item["license"] = entry.license;
    item["languages"] = entry.languages;
    return item;
}

std::string added_json_text(const std::vector<Entry>& entries) {
    OrderedJson list = OrderedJson::array();
    for (const Entry& entry : entries) list.push_back(entry_json(entry));
    return to_json_pretty(list);
}

std::vector<Entry> read_added(const ModelDir& dir) {
    return added_list(dir).read();
}

std::expected<void, std::string> write_added(const ModelDir& dir, const std::vector<Entry>& entries) {
    return added_list(dir).write(entries);
}

std::expected<void, std::string> change_added(
    const ModelDir& dir, const std::function<std::expected<void, std::string>(std::vector<Entry>&)>& change) {
    return added_list(dir).change(change);
}

std::expected<void, std::string> delete_model(const ModelDir& dir, std::string_view id) {
    // Must come before any path is built: an empty id would make model_path in the voices folder
    // name that folder itself, and remove_all would take every voice.
    if (!valid_model_id(id)) return {};
    // The entry goes first, and a failure here leaves the model's files untouched.
    if (auto removed = added_list(dir).remove_if([id](const Entry& entry) { return entry.id == id; });
        !removed)
        return removed;
    for (const fs::path& path : {model_path(dir, id), part_path(dir, id), onnx_json_path(dir, id)}) {
        std::error_code ec;
        // Handles a voice's folder and a single file alike. The first path that fails ends the
        // call, so the later ones stay.
        fs::remove_all(path, ec);
        if (ec && ec != std::errc::no_such_file_or_directory)
            return std::unexpected("Could not delete: " + ec.message());
    }
    return {};
}

std::uint64_t dir_tree_size(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint64_t total = 0;
    // A listing that breaks off midway answers the total gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        struct stat info {};
        // An item that vanished since it was listed is skipped. A link to a folder is not S_ISDIR
        // here, so the recursion cannot leave the tree or circle through links.
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            total += dir_tree_size(it->path());
        } else {
            total += static_cast<std::uint64_t>(info.st_size);
        }
    }
    return total;
}

std::expected<UniqueFd, std::string> open_part_file(const ModelDir& dir, std::string_view id, bool resume) {
    TRY(create_model_folder(dir.path));
    // Resuming leaves out O_CREAT, so a missing part file is an error instead of a silent start
    // from nothing. A fresh start truncates whatever an earlier download left.
    const int flags = O_WRONLY | O_CLOEXEC | (resume ? O_APPEND : O_CREAT | O_TRUNC);
    UniqueFd fd(::open(part_path(dir, id).c_str(), flags, 0644));
    if (!fd) return std::unexpected(could_not_save(errno_text(errno)));
    return fd;
}

std::expected<Entry, std::string> entry_or_not_installed(std::optional<Entry> entry) {
    if (!entry) return std::unexpected(std::string("No speech model is installed. Download one in /speech."));
    return std::move(*entry);
}

std::expected<Entry, std::string> find_model(std::string_view id) {
    if (auto entry = find_entry(speech_dir(), id)) return std::move(*entry);
    if (auto entry = find_entry(voices_dir(), id)) return std::move(*entry);
    return std::unexpected(std::string("No speech model by that name."));
}

// Asks only for an entry, so a voice that is listed but not installed also answers true.
bool is_voice_model(std::string_view id) {
    return find_entry(voices_dir(), id).has_value();
}

std::optional<Entry> current_model(const ModelDir& dir, const std::optional<std::string>& configured) {
    if (!configured || !is_installed(dir, *configured)) return std::nullopt;
    return find_entry(dir, *configured);
}

std::expected<ModelDir, std::string> model_dir_for_kind(std::string_view kind) {
    if (kind == "listen") return speech_dir();
    if (kind == "speak") return voices_dir();
    return std::unexpected(std::string("No speech model by that name."));
}

std::expected<void, std::string> create_model_folder(const fs::path& folder) {
    if (auto made = create_private_folders(folder); !made)
        return std::unexpected(could_not_save(made.error().text()));
    return {};
}

}  // namespace brelin::speech
