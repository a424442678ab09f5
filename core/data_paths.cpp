/*
 * Keeps one optional pair of path roots behind a read-write lock: set_path_roots replaces it,
 * data_paths copies it out, and expand_home reads a typed path against the home root in such a
 * copy.
 */
#include "core/data_paths.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/prompts/environment.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

std::shared_mutex roots_lock;
std::optional<PathRoots> roots;

}  // namespace

void set_path_roots() {
    // Built before the lock is taken, so readers wait only for the move.
    PathRoots fresh{prompts::profile_dir_or_dot(), app_home_dir() / "databases"};
    std::unique_lock lock(roots_lock);
    roots = std::move(fresh);
}

PathRoots data_paths() {
    {
        std::shared_lock lock(roots_lock);
        if (roots) return *roots;
    }
    return {prompts::profile_dir_or_dot(), {}};
}

fs::path expand_home(std::string_view path) {
    const std::string_view trimmed = trim_white(path);
    const fs::path home = data_paths().home;
    if (trimmed == "~") return home;
    // "~bob/x" does not match here and becomes home/~bob/x.
    if (trimmed.size() >= 2 && trimmed[0] == '~' && (trimmed[1] == '/' || trimmed[1] == '\\'))
        return home / fs::path(trimmed.substr(2));
    const fs::path given{std::string(trimmed)};
    if (given.is_absolute()) return given;
    return home / given;
}

}  // namespace brelin
