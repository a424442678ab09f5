#include "app/updates/update_host.hpp"

#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"

extern char** environ;

namespace brelin {
namespace {

std::string machine_name() {
    struct utsname names {};
    if (::uname(&names) != 0) return "x86_64";
    return names.machine;
}

}  // namespace

UpdateSettings built_in_update_settings() {
    UpdateSettings settings;
    settings.feed_url = BRELIN_UPDATE_FEED_URL;
    settings.public_key = BRELIN_UPDATE_PUBLIC_KEY;
    settings.store_build = BRELIN_STORE_BUILD;
    settings.kind = installer_kind();
    settings.machine = machine_name();
    return settings;
}

void UpdateHost::before_exit(AppState& state) {
    if (state.services.desktop) state.services.desktop->save_main_window_state();
}

std::expected<void, std::string> UpdateHost::start_detached(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    // Only the standard streams go along: no descriptor of this process may outlive it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failed = ::posix_spawn(&child, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return std::unexpected(errno_text(failed));
    return {};
}

void UpdateHost::exit_now() {
    std::fflush(nullptr);
    std::_Exit(0);
}

std::optional<std::filesystem::path> UpdateHost::installed_executable() const {
    auto self = resolve_symlinks("/proc/self/exe");
    if (!self) return std::nullopt;
    // A package upgrade replaced the file this process runs: the link then names the old one as deleted.
    std::string path = self->string();
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return std::filesystem::path(path);
}

namespace {

std::mutex host_mutex;
std::shared_ptr<UpdateHost> installed_host;

}  // namespace

UpdateHost& update_host() {
    static UpdateHost process_host;
    std::lock_guard lock(host_mutex);
    return installed_host ? *installed_host : process_host;
}

std::shared_ptr<UpdateHost> install_update_host(std::shared_ptr<UpdateHost> host) {
    std::lock_guard lock(host_mutex);
    std::swap(installed_host, host);
    return host;
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv_texts) {
    std::vector<std::string> texts = argv_texts;
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t child = 0;
    const int failed = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::unexpected(errno_text(failed));
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace brelin
