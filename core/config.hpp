#pragma once
// The person's settings: the record of "config.toml" in the data folder, how it is read and written, and
// where the library lives.
//
// Reading never fails: a missing file gives the defaults, and so does a file that does not read (anything
// but a regular file of at most 16 MiB is not read at all), is nested too deep, does not parse or holds one
// value of the wrong type (nothing else of it is used); the first such failure of a file in a process gives
// one "moxalt: " line. Such a file is not lost: the next save first keeps it as "config.toml.bad" (then
// ".bad.1", ".bad.2", ... so no earlier copy is replaced). Writing rewrites the whole file from the record,
// with a fixed key order, through the atomic write of base/file.hpp: a new file is 0600 in a folder made
// 0700, an existing one keeps its mode, and a symbolic link at "config.toml" stays and has its target
// replaced. The file holds no secret.
//
// `Config` is a plain value. load_config and save_config take no lock of their own and may run on any thread;
// the one shared copy sits behind the lock of AppState.config, held across save_config so saves never race.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// The maker's server address built into the program (a build setting, empty by default).
extern const std::string_view DEFAULT_SERVER_URL;

// One model provider's settings, the table [providers.<id>]. Every key is optional.
struct ProviderSettings {
    std::optional<std::string> name;
    std::optional<std::string> base_url;
    std::optional<std::string> model;
    std::optional<std::uint64_t> max_steps;
    // Context window in tokens per model name.
    std::map<std::string, std::uint64_t> context_windows;

    bool operator==(const ProviderSettings&) const = default;
};

// The person's own prompt clarifier, the table [clarifier]. All three keys are required.
struct ClarifierSettings {
    std::string name;
    std::string endpoint;
    std::string model;

    bool operator==(const ClarifierSettings&) const = default;
};

enum class StorageMode { local, api };

// "local" or "api".
std::string_view storage_mode_text(StorageMode mode);

// Where the library lives, the table [storage].
struct Storage {
    StorageMode mode = StorageMode::api;
    // The library server; absent or blank means DEFAULT_SERVER_URL.
    std::optional<std::string> api_url;

    bool operator==(const Storage&) const = default;
};

// "high".
std::string default_effort();

// The record of "config.toml". The order of the members is the order of the keys in the file.
struct Config {
    std::optional<std::string> provider;
    bool own_login = false;
    bool own_login_any_role = false;
    std::string effort = default_effort();
    bool multitask = true;
    bool auto_fix = true;
    bool coach = true;
    bool coach_ask = false;
    bool coach_clarifier = false;
    bool stub_app_images = false;
    bool error_reports = true;
    std::uint64_t window_columns = 4;
    std::uint32_t inbox_check_minutes = 10;
    std::uint32_t web_image_kb = 75;
    std::optional<std::string> language;
    std::optional<std::string> soundfont;
    std::optional<std::string> speech_model;
    std::optional<std::string> voice_model;
    // By provider id, in byte order.
    std::map<std::string, ProviderSettings> providers;
    std::optional<ClarifierSettings> clarifier;
    std::optional<Storage> storage;

    bool operator==(const Config&) const = default;
};

// Reads config_path(); the defaults on any problem.
Config load_config();
// Reads the given file by the same rules.
Config load_config_from(const std::filesystem::path& path);

// Writes the record to config_path(). Errors begin "Could not save settings: ".
std::expected<void, std::string> save_config(const Config& config);
std::expected<void, std::string> save_config_to(const Config& config, const std::filesystem::path& path);

// The text save_config writes, or the writer's error (without the "Could not save settings: " prefix).
std::expected<std::string, std::string> config_to_toml(const Config& config);

// Reads a settings text; the error names what failed (for the log line, never shown to the page).
std::expected<Config, std::string> config_from_toml(std::string_view text);

// The program's command-line arguments without its own path, as the system passed them.
std::vector<std::string> process_arguments();

// The library location given on the command line ("--host-local" beats "--host-api"), or none. Read once
// per process from the program's arguments.
std::optional<StorageMode> storage_override();
// The same rule over a list of arguments (without the program's own path).
std::optional<StorageMode> storage_override_from(std::span<const std::string> args);

// The record's `storage` when present. Without it the library is on DEFAULT_SERVER_URL when the build names
// one, and local otherwise (no server address is configured anywhere).
Storage storage_or_default(const Config& config);
Storage storage_or_default(const Config& config, std::string_view default_server_url);

// storage_override() when present, else the mode of storage_or_default(config).
StorageMode effective_storage_mode(const Config& config);

}  // namespace brelin
