/*
 * Finds two of the person's folders by reading the desktop's settings file, or by looking under
 * the home folder when that file cannot be read. Without HOME both stay empty. The values go
 * through expand, which yields an absolute path or none.
 */
#include "base/known_folders.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "base/file.hpp"

namespace brelin {
namespace {

// The file names a handful of folders; anything near this size is not it.
constexpr std::size_t kMaxUserDirsBytes = 1024 * 1024;

// A variable set to nothing counts as unset, so the caller's default applies.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// One value of user-dirs.dirs: "$HOME/Pictures" or an absolute path, in double quotes.
std::optional<std::string> expand(std::string_view value, const std::string& home) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::nullopt;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
        // Skips the 5 characters of "$HOME": with home "/home/u", "$HOME/Pictures" gives
        // "/home/u/Pictures".
        path = home + std::string(value.substr(5));
    } else if (value.starts_with("/")) {
        path = std::string(value);
    } else {
        return std::nullopt;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == home) return std::nullopt;  // the desktop's way of saying "no such folder"
    return path;
}

}  // namespace

KnownFolders system_known_folders() {
    KnownFolders folders;
    auto home = env("HOME");
    if (!home) return folders;
    std::filesystem::path config = env("XDG_CONFIG_HOME").value_or(*home + "/.config");
    auto dirs = read_regular_file(config / "user-dirs.dirs", kMaxUserDirsBytes);
    // Any failed read leads here, not just a missing file. Once the file is read, a folder it does
    // not name stays empty.
    if (!dirs) {
        std::error_code ec;
        for (auto [name, slot] :
             {std::pair{"Pictures", &folders.pictures}, std::pair{"Documents", &folders.documents}}) {
            std::string path = *home + "/" + name;
            if (std::filesystem::is_directory(path, ec)) *slot = path;
        }
        return folders;
    }
    for (std::string_view rest = *dirs; !rest.empty();) {
        const std::size_t end = rest.find('\n');
        // On a last line without a newline `end` is npos, and substr then takes all that is left.
        const std::string_view l = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto eq = l.find('=');
        if (l.starts_with("#") || eq == std::string_view::npos) continue;
        std::string_view key = l.substr(0, eq);
        // A later line for the same key replaces the earlier one, even with none when its value
        // cannot be used.
        if (key == "XDG_PICTURES_DIR") folders.pictures = expand(l.substr(eq + 1), *home);
        if (key == "XDG_DOCUMENTS_DIR") folders.documents = expand(l.substr(eq + 1), *home);
    }
    return folders;
}

}  // namespace brelin
