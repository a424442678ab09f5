/*
 * Works out the per-user data folder and the paths in it from environment variables, then the
 * account's entry, then the current folder. The file paths go through app_home_dir, which prefers
 * the override and otherwise asks home_under, so merely asking for a path can rename a folder on
 * disk. Only config_path_text keeps state: its last text together with the variable values it came
 * from, guarded by a mutex.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>

namespace brelin {

namespace {

std::optional<std::filesystem::path> env_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home_from_env() {
    return env_path("MOXALT_HOME");
}

std::optional<std::filesystem::path> home_under(const std::optional<std::filesystem::path>& base) {
    if (!base) return std::nullopt;
    std::filesystem::path fresh = *base / "Brelin";
    std::filesystem::path old = *base / "MoxAlt";
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(fresh, ec);
    // A failed look-up counts as a missing folder too. If a folder with content is there after
    // all, the rename fails and changes nothing.
    if (ec || !std::filesystem::exists(status)) {
        // One rename within the parent; a failure leaves the old folder where it is.
        std::error_code ignored;
        if (std::filesystem::exists(old, ignored)) std::filesystem::rename(old, fresh, ignored);
    }
    return fresh;
}

std::optional<std::filesystem::path> user_data_base() {
    // The XDG rules ignore a relative XDG_DATA_HOME.
    if (auto xdg = env_path("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return *xdg;
    std::optional<std::filesystem::path> home = env_path("HOME");
    if (!home) {
        struct passwd entry;
        struct passwd* found = nullptr;
        char buffer[4096];
        // The entry's strings lie in `buffer`, so the folder is copied into a path before the
        // buffer goes out of scope.
        if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && *found->pw_dir != '\0') {
            home = std::filesystem::path(found->pw_dir);
        }
    }
    if (!home) return std::nullopt;
    return *home / ".local" / "share";
}

std::filesystem::path app_home_dir() {
    if (auto home = home_from_env()) return *home;
    if (auto dir = home_under(user_data_base())) return *dir;
    return std::filesystem::path(".");
}

std::filesystem::path config_path() {
    return app_home_dir() / "config.toml";
}

namespace {

// The variables that decide the data folder, as the last worked-out text saw them.
constexpr const char* kFolderVariables[] = {"MOXALT_HOME", "XDG_DATA_HOME", "HOME"};

struct PathText {
    std::array<std::optional<std::string>, std::size(kFolderVariables)> seen;
    std::string text;

    // Compares the environment with the recorded values. Unset and empty count as different: a
    // variable recorded as unset that is now "" gives false.
    bool seen_now() const {
        for (std::size_t i = 0; i < seen.size(); ++i) {
            const char* value = std::getenv(kFolderVariables[i]);
            if (value == nullptr ? seen[i].has_value() : !seen[i] || *seen[i] != value) return false;
        }
        return true;
    }
};

}  // namespace

std::string config_path_text() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return config_path().string();
    static std::mutex lock;
    static std::optional<PathText> last;
    {
        std::lock_guard held(lock);
        if (last && last->seen_now()) return last->text;
    }
    // Worked out without holding the lock, so a slow disk does not hold up other callers. Two
    // threads may both do the work; the one that stores last wins.
    PathText fresh;
    for (std::size_t i = 0; i < fresh.seen.size(); ++i)
        if (const char* value = std::getenv(kFolderVariables[i])) fresh.seen[i] = value;
    fresh.text = config_path().string();
    std::string text = fresh.text;
    std::lock_guard held(lock);
    last = std::move(fresh);
    return text;
}

std::filesystem::path library_db_path() {
    return app_home_dir() / "library.sqlite";
}

// `name` should be a bare file name: by the path rules an absolute one would replace the folder as
// well.
std::filesystem::path config_sibling(std::string_view name) {
    return config_path().replace_filename(std::filesystem::path(name));
}

}  // namespace brelin
