#include "core/child_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string_view>

#include "base/secret_variables.hpp"
#include "base/try.hpp"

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

// The kernel's own form of sigaction: glibc's refuses its two internal signals.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};
constexpr unsigned long kKernelSignalSetSize = 8;
constexpr int kKernelSignals = 64;

// Only async-signal-safe calls from here to the exec: the child of a threaded process.

// Every descriptor above 2 closes at the exec: close_range where the kernel has it (5.11), else each entry
// of /proc/self/fd read with the bare system call (readdir may allocate).
void close_above_standard_streams_at_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    const int folder = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    // linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1), then the name.
    constexpr std::size_t kLengthAt = 16, kNameAt = 19;
    alignas(8) char entries[4096];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, folder, entries, sizeof entries);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            unsigned short length = 0;
            std::memcpy(&length, entries + at + kLengthAt, sizeof length);
            int fd = 0;
            bool number = true;
            for (const char* c = entries + at + kNameAt; *c != '\0'; ++c) {
                if (*c < '0' || *c > '9') number = false;
                fd = fd * 10 + (*c - '0');
            }
            if (number && fd > 2 && fd != folder) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            at += length;
        }
    }
    ::close(folder);
}

struct Prepared {
    const char* program;
    char* const* argv;
    char* const* envp;
    const char* folder;  // null: stay
    std::array<int, 3> streams;
    ChildGroup group;
    int report;  // the failure's errno goes here; it closes at the exec
};

[[noreturn]] void report_and_exit(int report, int error) {
    [[maybe_unused]] auto written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void become_child(const Prepared& p) {
    auto fail = [&p](int error) { report_and_exit(p.report, error); };
    if (p.group == ChildGroup::own && ::setpgid(0, 0) != 0) fail(errno);
    if (p.group == ChildGroup::session && ::setsid() < 0) fail(errno);
    // Signals stay blocked (the parent blocked them all around the fork) until every disposition is the
    // default: no handler of this process runs in the child.
    const KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig <= kKernelSignals; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, kKernelSignalSetSize);
    for (int target = 0; target < 3; ++target) {
        const int source = p.streams[static_cast<std::size_t>(target)];
        if (source == kInheritStream) continue;
        if (source == target ? ::fcntl(target, F_SETFD, 0) != 0 : ::dup2(source, target) < 0) fail(errno);
    }
    if (p.folder != nullptr && ::chdir(p.folder) != 0) fail(errno);
    close_above_standard_streams_at_exec();
    const unsigned long no_signals = 0;
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, kKernelSignalSetSize);
    ::execve(p.program, p.argv, p.envp);
    report_and_exit(p.report, errno);
}

}  // namespace

std::vector<std::string> current_environment() {
    std::vector<std::string> lines;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        // Taken at start; one set since (a test, a library) still never reaches a child.
        if (!is_secret_variable(line.substr(0, line.find('=')))) lines.emplace_back(line);
    }
    return lines;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> out;
    for (std::string& line : current_environment()) {
        const std::string_view name = std::string_view(line).substr(0, line.find('='));
        bool replaced = false;
        for (const auto& pair : pairs)
            if (pair.first == name) replaced = true;
        if (!replaced) out.push_back(std::move(line));
    }
    for (const auto& [name, value] : pairs) out.push_back(name + "=" + value);
    return out;
}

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

std::expected<pid_t, int> start_child(const ChildSpec& spec) {
    // The child reports a failure before its exec through this pipe; the exec closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd report_read(report[0]), report_write(report[1]);

    // Everything the child needs is made before the fork: it may not allocate.
    const std::string program = spec.program.string();
    std::vector<std::string> arg_texts{program};
    arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (std::string& text : arg_texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_texts = spec.environment;
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    const Prepared prepared{.program = program.c_str(),
                            .argv = argv.data(),
                            .envp = envp.data(),
                            .folder = spec.folder.empty() ? nullptr : spec.folder.c_str(),
                            .streams = spec.streams,
                            .group = spec.group,
                            .report = report_write.get()};

    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    if (pid == 0) become_child(prepared);
    const int fork_error = errno;
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid < 0) return std::unexpected(fork_error);
    // Also here, so that the group exists before anyone signals it.
    if (spec.group == ChildGroup::own) ::setpgid(pid, pid);
    report_write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report_read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return pid;
}

std::expected<ChildProcess, int> ChildProcess::start(ChildSpec spec) {
    spec.group = ChildGroup::own;
    const auto pid = TRY(start_child(spec));
    ChildProcess child;
    child.pid_ = pid;
    {
        std::lock_guard lock(live_groups().mutex);
        live_groups().groups.insert(pid);
    }
    child.pidfd_.reset(open_pidfd(pid));
    return child;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(ChildSpec spec) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd in_theirs(in[0]), in_ours(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd out_ours(out[0]), out_theirs(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd err_ours(err[0]), err_theirs(err[1]);
    spec.streams = {in_theirs.get(), out_theirs.get(), err_theirs.get()};
    auto child = start(std::move(spec));
    if (!child) return std::unexpected(errno_text(child.error()));
    for (UniqueFd* fd : {&in_ours, &out_ours, &err_ours}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
    child->input = std::move(in_ours);
    child->output = std::move(out_ours);
    child->errors = std::move(err_ours);
    return std::move(*child);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : input(std::move(other.input)),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, false)),
      pidfd_(std::move(other.pidfd_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        kill();
        input = std::move(other.input);
        output = std::move(other.output);
        errors = std::move(other.errors);
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, false);
        pidfd_ = std::move(other.pidfd_);
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    kill();
}

int ChildProcess::wait() {
    int status = 0;
    if (pid_ <= 0 || reaped_) return status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

std::optional<int> ChildProcess::try_wait() {
    if (pid_ <= 0 || reaped_) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    return status;
}

void ChildProcess::kill() {
    if (pid_ <= 0) return;
    // The group outlives its leader: what the child started in the background goes too.
    ::kill(-pid_, SIGKILL);
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        // SIGKILL ends it promptly; reaping here leaves no zombie behind.
        wait();
    }
    {
        std::lock_guard lock(live_groups().mutex);
        live_groups().groups.erase(pid_);
    }
    pid_ = -1;
    reaped_ = false;
    pidfd_.reset();
}

std::expected<void, int> hide_process_from_children() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return std::unexpected(errno);
    return {};
}

void kill_all_child_groups() {
    std::lock_guard lock(live_groups().mutex);
    for (pid_t group : live_groups().groups) ::kill(-group, SIGKILL);
}

}  // namespace brelin
