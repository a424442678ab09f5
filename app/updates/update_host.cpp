#include "app/updates/update_host.hpp"

#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/secret_variables.hpp"
#include "core/child_process.hpp"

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
    // A session of its own: the installer outlives this process, which exits at once.
    // It is this program, updated: it gets back the secrets this process took from its environment at start.
    ChildSpec spec{program, args, environment_with(taken_secret_variables())};
    spec.group = ChildGroup::session;
    if (auto started = start_child(spec); !started) return std::unexpected(errno_text(started.error()));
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

UpdateHost& update_host(const AppServices& services) {
    static UpdateHost own;  // holds no state: the build's settings and the process steps
    return services.update_host ? *services.update_host : own;
}

std::expected<int, std::string> run_and_wait(const std::vector<std::string>& argv_texts) {
    if (argv_texts.empty()) return std::unexpected(errno_text(EINVAL));
    ChildSpec spec{resolve_program(argv_texts.front()),
                   {argv_texts.begin() + 1, argv_texts.end()},
                   current_environment()};
    spec.group = ChildGroup::inherit;
    auto started = start_child(spec);
    if (!started) return std::unexpected(errno_text(started.error()));
    const pid_t child = *started;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return std::unexpected(errno_text(errno));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace brelin
