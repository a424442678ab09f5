/*
 * Turns written text into paths, finds shared folders by name and judges where a path really lands
 * on disk. A path below a shared folder is guarded in two layers: the text functions only join and
 * compare components, while check_inside_shared_folder asks the file system and so sees through
 * links. Nothing is kept between calls, so an answer about the disk holds only for the moment it
 * was given. write_destination judges nothing and just reports where a write would end up.
 */
#include "core/user_paths.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "core/prompts/environment.hpp"

namespace brelin {
namespace fs = std::filesystem;

namespace {

// Only A to Z are folded; other bytes, such as those of accented UTF-8 letters, must match
// exactly. Texts of different length are never equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

// Whether `path` equals `root` or lies below it, component by component.
bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // Whole components are compared, so for the root /a/b the path /a/bc is outside, though
        // its text begins with the root's. A path that runs out before the root does lies above
        // it.
        if (p == path.end() || *r != *p) return false;
    }
    return true;
}

}  // namespace

fs::path resolve_user_path(std::string_view text) {
    const std::string_view trimmed = trim_white(text);
    const fs::path home = prompts::profile_dir_or_dot();
    if (trimmed == "~") return home;
    if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\'))
        return home / fs::path(trimmed.substr(2));
    if (trimmed.empty()) return home;
    // An absolute text replaces the home folder in the join.
    return home / fs::path(trimmed);
}

std::expected<Folder, std::string> shared_folder_by_name(std::span<const Folder> folders,
                                                         std::string_view name) {
    if (folders.empty()) return std::unexpected(std::string("No shared folders are configured."));
    const std::string_view wanted = trim_white(name);
    for (const Folder& folder : folders) {
        if (ascii_iequal(folder.name, wanted)) return folder;
    }
    std::string names;
    for (const Folder& folder : folders) {
        if (!names.empty()) names += ", ";
        names += folder.name;
    }
    return std::unexpected(fmt::format("Unknown folder `{}`. Available: {}.", wanted, names));
}

std::string relative_folder_path(const fs::path& root, const fs::path& path) {
    std::string out;
    auto r = root.begin();
    auto p = path.begin();
    // Skips the components both paths share: root /a/b and path /a/b/c/d.txt leave "c/d.txt". The
    // comparison is on the text alone, so both must be spelled the same way, as when the path was
    // built from the root.
    while (r != root.end() && p != path.end() && *r == *p) {
        ++r;
        ++p;
    }
    for (; p != path.end(); ++p) {
        if (p->empty()) continue;  // a trailing separator
        if (!out.empty()) out += '/';
        out += p->string();
    }
    return out;
}

std::string shared_folder_display_path(const FolderPath& target) {
    std::string relative = relative_folder_path(target.root, target.path);
    return relative.empty() ? target.folder : target.folder + "/" + relative;
}

std::string os_error_text(const std::error_code& error) {
    // On Linux both categories carry errno values, so one text function serves them; other
    // categories bring their own message.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return fmt::format("{} (os error {})", errno_text(error.value()), error.value());
    return error.message();
}

std::expected<void, std::string> check_inside_shared_folder(const FolderPath& target) {
    std::error_code error;
    // The root is resolved too, because a shared folder may itself be reached through a link and
    // would then never match a resolved target.
    const fs::path root = fs::canonical(target.root, error);
    if (error)
        return std::unexpected(
            fmt::format("The folder `{}` is not available: {}", target.folder, os_error_text(error)));
    fs::path candidate = target.path;
    // Climbs until something resolves: for root/new/a.txt with no "new" folder yet, a.txt and then
    // new fail, and the root itself resolves and passes.
    for (;;) {
        fs::path real = fs::canonical(candidate, error);
        if (!error) {
            if (within(root, real)) return {};
            return std::unexpected(std::string("That path leads outside the shared folder."));
        }
        // Something is there but does not resolve: a dangling or looping link. Creating or opening through it
        // could reach anything, so it counts as leaving the folder.
        std::error_code stat_error;
        if (fs::symlink_status(candidate, stat_error).type() == fs::file_type::symlink)
            return std::unexpected(std::string("That path leads outside the shared folder."));
        fs::path parent = candidate.parent_path();
        // The parent of "/" is "/" and that of a single relative name is empty; either would
        // otherwise keep the climb from ending.
        if (parent.empty() || parent == candidate) return std::unexpected(std::string("Invalid path."));
        candidate = std::move(parent);
    }
}

std::filesystem::path write_destination(const std::filesystem::path& path) {
    std::error_code error;
    std::filesystem::path at = std::filesystem::absolute(path, error);
    // The hop limit ends a circle of links.
    for (int hops = 0; hops < 40 && !error; ++hops) {
        // Only the parent is resolved; the last name is kept as it is so that a link there can
        // still be seen and followed by hand, even when its target is missing.
        at = std::filesystem::weakly_canonical(at.parent_path(), error) / at.filename();
        if (error || !std::filesystem::is_symlink(at, error)) break;
        const std::filesystem::path target = std::filesystem::read_symlink(at, error);
        // A relative link target counts from the folder that holds the link, not from the working
        // folder.
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
    return at.lexically_normal();
}

}  // namespace brelin
