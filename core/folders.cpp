/*
 * Reads shared folders straight from the file system and describes what it finds as JSON records.
 * Listing reads one directory in full, sorts it and then cuts it to the limit; searching walks a
 * whole tree with its own stack and stops at a limit on entries or on results. Both take the
 * details of an entry with fstatat on the open directory without following links, so a link is
 * seen as itself, and both build records through entry_json. Folder names are normalized and
 * extensions tested here too.
 */
#include "core/folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

// An open directory stream that owns its descriptor.
struct Dir {
    DIR* dir = nullptr;
    // Takes over `fd` in each case: fdopendir owns it on success, and it is closed here on
    // failure. A negative `fd` gives a null `dir`, which callers must test before they use fd().
    explicit Dir(int fd) : dir(fd >= 0 ? ::fdopendir(fd) : nullptr) {
        if (fd >= 0 && !dir) ::close(fd);
    }
    ~Dir() {
        if (dir) ::closedir(dir);
    }
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    int fd() const { return ::dirfd(dir); }
};

// O_NOFOLLOW guards only the last component of a path, which is why open_below passes one
// component to each openat.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Text that unicode_lower gives no result for is used unchanged, so such a name can still be
// sorted and searched.
std::string lower(std::string_view text) {
    return unicode_lower(text).value_or(std::string(text));
}

std::string joined(const std::string& prefix, std::string_view name) {
    return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
}

// `info` must describe the entry itself and not a link's target: is_dir rests on it alone, and a
// link then shows its own size.
Json entry_json(std::string path, std::string_view name, const struct stat& info) {
    const bool dir = S_ISDIR(info.st_mode);
    Json entry = Json::object();
    entry["path"] = std::move(path);
    entry["name"] = std::string(name);
    entry["is_dir"] = dir;
    entry["size"] = dir ? std::uint64_t{0} : static_cast<std::uint64_t>(info.st_size);
    // A time before 1970 is negative and would wrap to a huge number as an unsigned value, so it
    // becomes null.
    if (info.st_mtim.tv_sec < 0)
        entry["modified"] = nullptr;
    else
        entry["modified"] = static_cast<std::uint64_t>(info.st_mtim.tv_sec);
    return entry;
}

// Opens the directory `components` below the open directory `from`, one component at a time, never through
// a link.
int open_below(int from, const std::vector<std::string>& components) {
    // Works on a duplicate so that the loop can close each descriptor it leaves while `from` stays
    // open for the caller. With no components the result shares its read position with `from`; the
    // search reads its start directory just once, so this does not matter there.
    int fd = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    for (const std::string& component : components) {
        if (fd < 0) return -1;
        const int next = ::openat(fd, component.c_str(), kDirFlags);
        ::close(fd);
        fd = next;
    }
    return fd;
}

}  // namespace

// "  My Docs (v2)! " becomes "my-docs-v2-" in the loop and "my-docs-v2" after the trimming. A "-"
// in the input is handled like any other separator, so "a--b" gives "a-b".
std::expected<std::string, std::string> normalize_folder_name(std::string_view name) {
    const std::string lowered = lower(trim_white(name));
    std::string out;
    for (char32_t c : utf8_decode(lowered)) {
        if (is_alphanumeric(c) || c == '_') {
            utf8_append(out, c);
        } else if (out.empty() || out.back() != '-') {
            out += '-';
        }
    }
    const std::size_t first = out.find_first_not_of('-');
    // Covers an empty `out` as well as one that is a lone "-". Past this point some other
    // character exists, so the find_last_not_of below cannot fail.
    if (first == std::string::npos)
        return std::unexpected(std::string("Give the folder a name using letters or digits."));
    out.erase(0, first);
    out.erase(out.find_last_not_of('-') + 1);
    return out;
}

bool extension_allowed(const fs::path& path, std::span<const std::string> extensions) {
    if (extensions.empty()) return true;
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    // A dot at the start marks a hidden file and not an extension: ".pdf" has none, while
    // "a.tar.GZ" has "gz".
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    std::string ext = name.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), ascii_lower);
    return std::find(extensions.begin(), extensions.end(), ext) != extensions.end();
}

Json folder_entry(const fs::path& root, const fs::path& path, const struct stat& info) {
    return entry_json(relative_folder_path(root, path), path.filename().string(), info);
}

std::expected<Json, std::string> list_shared_folder(const FolderPath& location,
                                                    std::span<const std::string> extensions,
                                                    std::size_t limit) {
    Dir dir(::open(location.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.dir) return std::unexpected(errno_text(errno));
    const std::string prefix = relative_folder_path(location.root, location.path);
    struct Taken {
        bool is_dir;
        std::string key;
        Json entry;
    };
    std::vector<Taken> taken;
    while (const dirent* item = ::readdir(dir.dir)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat info {};
        // An entry that cannot be examined, for instance because it was removed meanwhile, is left
        // out and is not counted in the total.
        if (::fstatat(dir.fd(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool is_dir = S_ISDIR(info.st_mode);
        if (!is_dir && !S_ISLNK(info.st_mode) && !extension_allowed(fs::path(std::string(name)), extensions))
            continue;
        taken.push_back({is_dir, lower(name), entry_json(joined(prefix, name), name, info)});
    }
    // The whole directory has to be gathered before the cut, or the limit would keep whichever
    // entries readdir gave first. Names that differ only in case have equal keys and stay in the
    // order they were read.
    std::stable_sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
        if (a.is_dir != b.is_dir) return a.is_dir;
        return a.key < b.key;
    });
    Json entries = Json::array();
    for (std::size_t i = 0; i < taken.size() && i < limit; ++i) entries.push_back(std::move(taken[i].entry));
    Json out = Json::object();
    out["folder"] = location.folder;
    out["path"] = prefix;
    out["entries"] = std::move(entries);
    out["total"] = taken.size();
    out["truncated"] = taken.size() > limit;
    return out;
}

// Walks the tree depth first. A start that cannot be opened gives empty results and no error. An
// empty query has no words to miss, so each candidate matches.
Json search_shared_folder(const FolderPath& location, std::string_view query,
                          std::span<const std::string> extensions, bool include_dirs, std::size_t limit) {
    std::vector<std::string> words;
    for (const std::string& word : split_white(query)) words.push_back(lower(word));
    const std::string prefix = relative_folder_path(location.root, location.path);
    Json results = Json::array();
    bool truncated = false;
    std::uint64_t read = 0;

    const int start = ::open(location.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (start >= 0) {
        // Directories still to read, as components below the start; the last pushed is read first.
        std::vector<std::vector<std::string>> stack{{}};
        while (!stack.empty() && !truncated) {
            const std::vector<std::string> components = std::move(stack.back());
            stack.pop_back();
            Dir dir(open_below(start, components));
            if (!dir.dir) continue;
            std::string below;
            for (const std::string& component : components) below = joined(below, component);
            const std::string base = below.empty() ? prefix : joined(prefix, below);
            while (const dirent* item = ::readdir(dir.dir)) {
                const std::string_view name = item->d_name;
                if (name == "." || name == "..") continue;
                // Counts each entry read, matching or not, so that a large tree with few matches
                // still comes to an end.
                if (++read > kMaxSearchEntries) {
                    truncated = true;
                    break;
                }
                struct stat info {};
                if (::fstatat(dir.fd(), item->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
                const bool is_dir = S_ISDIR(info.st_mode);
                // Done before the tests below, so the search also goes into directories that do
                // not match or are not to be reported.
                if (is_dir) {
                    std::vector<std::string> deeper = components;
                    deeper.emplace_back(name);
                    stack.push_back(std::move(deeper));
                }
                const bool candidate =
                    is_dir ? include_dirs : extension_allowed(fs::path(std::string(name)), extensions);
                if (!candidate) continue;
                std::string path = joined(base, name);
                // The path includes the folders above the start, so a word may match any of them:
                // "reports q1" finds "reports/q1.txt".
                const std::string haystack = lower(path);
                if (!std::all_of(words.begin(), words.end(), [&](const std::string& word) {
                        return haystack.find(word) != std::string::npos;
                    }))
                    continue;
                // Set only when one match more turns up, so exactly `limit` matches do not count
                // as truncated.
                if (results.size() >= limit) {
                    truncated = true;
                    break;
                }
                results.push_back(entry_json(std::move(path), name, info));
            }
        }
        ::close(start);
    }
    // Sorting comes after the cut, so truncated results are the first matches the walk met, not
    // the first by path.
    std::stable_sort(results.begin(), results.end(), [](const Json& a, const Json& b) {
        return a["path"].get_ref<const std::string&>() < b["path"].get_ref<const std::string&>();
    });
    Json out = Json::object();
    out["folder"] = location.folder;
    out["results"] = std::move(results);
    out["truncated"] = truncated;
    return out;
}

}  // namespace brelin
