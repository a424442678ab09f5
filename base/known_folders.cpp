#include "base/known_folders.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

namespace brelin {
namespace {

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
    std::ifstream in(config / "user-dirs.dirs");
    if (!in) {
        std::error_code ec;
        for (auto [name, slot] :
             {std::pair{"Pictures", &folders.pictures}, std::pair{"Documents", &folders.documents}}) {
            std::string path = *home + "/" + name;
            if (std::filesystem::is_directory(path, ec)) *slot = path;
        }
        return folders;
    }
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = line;
        auto eq = l.find('=');
        if (l.starts_with("#") || eq == std::string_view::npos) continue;
        std::string_view key = l.substr(0, eq);
        if (key == "XDG_PICTURES_DIR") folders.pictures = expand(l.substr(eq + 1), *home);
        if (key == "XDG_DOCUMENTS_DIR") folders.documents = expand(l.substr(eq + 1), *home);
    }
    return folders;
}

}  // namespace brelin
