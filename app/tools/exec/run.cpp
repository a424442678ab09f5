#include "app/tools/exec/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "app/credentials.hpp"
#include "base/file.hpp"
#include "base/unicode.hpp"
#include "base/utf8_cut.hpp"
#include "core/prompts/environment.hpp"
#include "core/user_paths.hpp"

extern char** environ;

namespace brelin {
namespace {

// The process groups of commands still running, so that the program's end can take them down too.
struct RunningGroups {
    std::mutex mutex;
    std::set<pid_t> groups;
};
RunningGroups& running_groups() {
    static RunningGroups* groups = new RunningGroups;  // lives to the very end of the process
    return *groups;
}

// How many bytes a sequence led by `lead` needs; 0 for a byte that leads none.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may stand at position `index` (1..3) of a sequence led by `lead`.
bool continues(unsigned char lead, std::size_t index, unsigned char byte) {
    if (index == 1) {
        if (lead == 0xE0) return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED) return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0) return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4) return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

// Where the bytes' unfinished last sequence starts (its end has not arrived yet); the size when the bytes end
// on a whole character or on bytes that can never become one.
std::size_t unfinished_start(std::string_view bytes) {
    const std::size_t n = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto lead = static_cast<unsigned char>(bytes[n - back]);
        if ((lead & 0xC0) == 0x80) continue;
        const std::size_t need = sequence_length(lead);
        if (need <= back) return n;
        for (std::size_t i = 1; i < back; ++i)
            if (!continues(lead, i, static_cast<unsigned char>(bytes[n - back + i]))) return n;
        return n - back;
    }
    return n;
}

std::string system_text(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

// The running child: killed with its whole group and reaped when the call ends in any way before its exit.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {
        std::lock_guard lock(running_groups().mutex);
        running_groups().groups.insert(pid_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        // The group outlives its leader: children the command started in the background are killed too.
        ::kill(-pid_, SIGKILL);
        if (!reaped_) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        std::lock_guard lock(running_groups().mutex);
        running_groups().groups.erase(pid_);
    }
    pid_t pid() const { return pid_; }
    // The exit code once the child has ended; none while it runs.
    std::optional<int> try_reap() {
        int status = 0;
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got != pid_) return std::nullopt;
        reaped_ = true;
        if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        return WEXITSTATUS(status);
    }

  private:
    pid_t pid_;
    bool reaped_ = false;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

struct Spawned {
    pid_t pid = -1;
    UniqueFd out;
    UniqueFd err;
};

// The kernel's own form of sigaction: glibc's refuses its two internal signals, which posix_spawn even
// leaves ignored in the child.
struct KernelSigaction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

// The program's environment without the variables it reads secrets from: an approved `printenv` must not
// hand a key to the model.
std::vector<std::string> command_environment() {
    std::vector<std::string> lines;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        const std::string_view name = line.substr(0, line.find('='));
        if (!is_secret_variable(name)) lines.emplace_back(line);
    }
    return lines;
}

std::expected<Spawned, int> spawn_bash(const std::string& command, const std::filesystem::path& cwd) {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return std::unexpected(errno);
    auto out = make_pipe();
    if (!out) return std::unexpected(out.error());
    auto err = make_pipe();
    if (!err) return std::unexpected(err.error());
    // The child reports a failure before exec through it; it closes at exec.
    auto report = make_pipe();
    if (!report) return std::unexpected(report.error());

    // Everything the child needs is made before the fork: it may only make async-signal-safe calls.
    std::string program = "/bin/bash";
    std::string dash_c = "-c";
    std::array<char*, 4> argv{program.data(), dash_c.data(), const_cast<char*>(command.c_str()), nullptr};
    std::vector<std::string> environment = command_environment();
    std::vector<char*> envp;
    for (std::string& line : environment) envp.push_back(line.data());
    envp.push_back(nullptr);
    const char* folder = cwd.c_str();
    const int in_fd = null_in.get(), out_fd = out->write.get(), err_fd = err->write.get();
    const int report_fd = report->write.get();

    const pid_t pid = ::fork();
    if (pid < 0) return std::unexpected(errno);
    if (pid == 0) {
        auto fail = [report_fd](int error) {
            [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
            ::_exit(127);
        };
        ::setpgid(0, 0);
        // Default dispositions and an empty mask: the program ignores SIGPIPE (for its sockets) and blocks
        // signals on some threads, and a command must inherit neither.
        KernelSigaction default_action{SIG_DFL, 0, nullptr, 0};
        for (int sig = 1; sig <= 64; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                ::syscall(SYS_rt_sigaction, sig, &default_action, nullptr, 8);
        unsigned long no_signals = 0;
        ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &no_signals, nullptr, 8);
        if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) fail(errno);
        if (::chdir(folder) != 0) fail(errno);
        // Only 0 to 2 reach the command: descriptors the program's libraries opened without close-on-exec
        // too.
        if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
            for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::execve(program.c_str(), argv.data(), envp.data());
        fail(errno);
    }
    // Also here, so that the group exists before anyone signals it.
    ::setpgid(pid, pid);
    report->write.reset();
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report->read.get(), &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof error)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return std::unexpected(error);
    }
    return Spawned{pid, std::move(out->read), std::move(err->read)};
}

using Stream = asio::posix::stream_descriptor;

asio::awaitable<void> drain(Stream& stream, StreamedText& into) {
    std::string buffer(65536, '\0');
    for (;;) {
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) into.feed(std::string_view(buffer.data(), n));
        if (error) co_return;  // end of file, or the pipe gone
    }
}

// Waits for the child's exit: the pidfd becomes readable then. Without pidfds (an old kernel) it looks every
// 10 ms.
asio::awaitable<int> wait_exit(Child& child) {
    auto executor = co_await asio::this_coro::executor;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
    if (pidfd >= 0) {
        Stream watch(executor, pidfd);
        for (;;) {
            if (auto code = child.try_reap()) co_return *code;
            co_await watch.async_wait(Stream::wait_read, asio::use_awaitable);
        }
    }
    asio::steady_timer timer(executor);
    for (;;) {
        if (auto code = child.try_reap()) co_return *code;
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

struct Finished {
    int code = 0;
};

asio::awaitable<Finished> run_to_end(Child& child, Stream& out, Stream& err, StreamedText& out_text,
                                     StreamedText& err_text) {
    using namespace asio::experimental::awaitable_operators;
    const int code = co_await (drain(out, out_text) && drain(err, err_text) && wait_exit(child));
    co_return Finished{code};
}

}  // namespace

void StreamedText::keep(std::string_view decoded) {
    total_ += decoded.size();
    const std::size_t room = cap_ + 4 > kept_.size() ? cap_ + 4 - kept_.size() : 0;
    kept_.append(decoded.substr(0, std::min(room, decoded.size())));
}

void StreamedText::feed(std::string_view bytes) {
    std::string joined;
    if (!carry_.empty()) {
        // The sequence cut at the last piece's end goes on with this piece's first bytes.
        joined = std::move(carry_);
        carry_.clear();
        joined.append(bytes);
        bytes = joined;
    }
    const std::size_t cut = unfinished_start(bytes);
    keep(utf8_lossy(bytes.substr(0, cut)));
    carry_ = std::string(bytes.substr(cut));
}

std::string StreamedText::text() {
    if (!carry_.empty()) {
        keep(utf8_lossy(carry_));
        carry_.clear();
    }
    if (total_ <= cap_) return kept_;
    const std::size_t cut = utf8_cut(kept_, cap_);
    return fmt::format("{}\n…[truncated {} bytes]", std::string_view(kept_).substr(0, cut), total_ - cut);
}

asio::awaitable<std::expected<Json, std::string>> run_command(std::string command,
                                                              std::optional<std::filesystem::path> cwd,
                                                              CommandLimits limits) {
    const std::filesystem::path folder = cwd ? *cwd : std::filesystem::path(prompts::profile_dir_or_dot());
    auto spawned = spawn_bash(command, folder);
    if (!spawned) co_return std::unexpected(system_text(spawned.error()));
    Child child(spawned->pid);
    auto executor = co_await asio::this_coro::executor;
    Stream out(executor, spawned->out.release());
    Stream err(executor, spawned->err.release());
    StreamedText out_text(limits.output_cap);
    StreamedText err_text(limits.output_cap);

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, limits.time_limit);
    auto outcome =
        co_await (run_to_end(child, out, err, out_text, err_text) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count();
        co_return std::unexpected(fmt::format("Command timed out after {}s.", seconds));
    }
    Json answer = Json::object();
    answer["exit_code"] = std::get<0>(outcome).code;
    answer["stderr"] = err_text.text();
    answer["stdout"] = out_text.text();
    co_return answer;
}

void kill_running_commands() {
    std::lock_guard lock(running_groups().mutex);
    for (pid_t group : running_groups().groups) ::kill(-group, SIGKILL);
}

}  // namespace brelin
