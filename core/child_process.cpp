#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace brelin {

namespace {

// The groups of children alive now, for the quit step.
struct LiveGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
};

LiveGroups& live_groups() {
    static LiveGroups* groups = new LiveGroups;  // outlives every holder, also at exit
    return *groups;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view line(*entry);
        std::string_view name = line.substr(0, line.find('='));
        bool replaced = false;
        for (const auto& pair : pairs)
            if (pair.first == name) replaced = true;
        if (!replaced) out.emplace_back(line);
    }
    for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

std::filesystem::path resolve_program(const std::string& command) {
    if (command.find('/') != std::string::npos) return command;
    const char* path = std::getenv("PATH");
    if (path == nullptr) return command;
    std::string_view folders(path);
    while (true) {
        const std::size_t end = folders.find(':');
        const std::string_view folder = folders.substr(0, end);
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / command;
            struct stat info {};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (end == std::string_view::npos) break;
        folders.remove_prefix(end + 1);
    }
    return command;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const ChildSpec& spec) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd in_theirs(in[0]), in_ours(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd out_ours(out[0]), out_theirs(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd err_ours(err[0]), err_theirs(err[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_theirs.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_theirs.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_theirs.get(), 2);
    // Only the three pipes go along, whatever descriptor someone opened without close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!spec.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.folder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigdefault(&attributes, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);

    const std::string program = spec.program.string();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : spec.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = child_environment(spec.env);
    std::vector<char*> envp;
    for (std::string& line : env) envp.push_back(line.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return std::unexpected(errno_text(spawned));

    ChildProcess child;
    child.pid_ = pid;
    {
        std::lock_guard lock(live_groups().mutex);
        live_groups().groups.insert(pid);
    }
    child.pidfd_.reset(open_pidfd(pid));
    for (UniqueFd* fd : {&in_ours, &out_ours, &err_ours}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
    child.input = std::move(in_ours);
    child.output = std::move(out_ours);
    child.errors = std::move(err_ours);
    return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : input(std::move(other.input)),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill();
        input = std::move(other.input);
        output = std::move(other.output);
        errors = std::move(other.errors);
        pid_ = std::exchange(other.pid_, -1);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill();
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // SIGKILL ends it promptly; reaping here leaves no zombie behind.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    {
        std::lock_guard lock(live_groups().mutex);
        live_groups().groups.erase(pid_);
    }
    pid_ = -1;
    pidfd_.reset();
}

void kill_all_child_groups() {
    std::lock_guard lock(live_groups().mutex);
    for (pid_t group : live_groups().groups) ::kill(-group, SIGKILL);
}

}  // namespace brelin
