#pragma once
// What installing an update needs of this copy of the program: the build's updater settings (feed address,
// public key, the kind of package that delivered the copy) and the steps that touch the running process
// (saving the main window's state, starting a program in its own session, ending this one). Commands find the
// host among their services (`AppServices::update_host`): the build's own by default, and in tests a host
// that records the process steps, so no test ever replaces, starts or ends anything real.
//
// Thread-safe: the settings are values; the process steps may run on any worker.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/updates/installer_kind.hpp"

namespace brelin {

struct AppServices;
struct AppState;

struct UpdateSettings {
    std::string feed_url;    // the release manifest's address; empty: this build has no updater
    std::string public_key;  // Base64 of the minisign public key file
    bool store_build = false;
    InstallerKind kind = InstallerKind::unknown;
    std::string machine;  // "x86_64", as the manifest keys platforms ("linux-x86_64")
};

// The build's settings: the feed and key of the build, the marker in the executable, this machine.
UpdateSettings built_in_update_settings();

class UpdateHost {
  public:
    virtual ~UpdateHost() = default;
    virtual UpdateSettings settings() const { return built_in_update_settings(); }
    // The before-exit step: the main window's state is saved, nothing else of the quit step runs.
    virtual void before_exit(AppState& state);
    // Starts `program` with `args`, without a shell, in a session of its own, with only the standard streams
    // of this process. The error is the system's text.
    virtual std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args);
    // Ends this process at once with exit code 0 (a test's host records the call and returns).
    virtual void exit_now();
    // The installed program's executable, to start after a system package replaced it.
    virtual std::optional<std::filesystem::path> installed_executable() const;
};

// The host in `services`, else the build's own.
UpdateHost& update_host(const AppServices& services);

// Runs `argv` (found on PATH) without a shell and waits for it: its exit status, or the system's text when
// it could not be started.
std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv);

}  // namespace brelin
