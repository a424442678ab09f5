// Every kind of child start sees only descriptors 0 to 2, default signal dispositions, an empty signal mask
// and exactly the environment it was given, whatever this process changed; failures come back as errno.
#include "core/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/ids.hpp"
#include "base/tests/ordinary_user.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// All the descriptor gives until its end (it may be non-blocking).
std::string read_to_end(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        pollfd wait{fd, POLLIN, 0};
        if (::poll(&wait, 1, 10'000) <= 0) break;
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

// What this process may have changed before it starts a child: a descriptor opened without close-on-exec,
// SIGPIPE ignored, a handler on SIGUSR1, SIGUSR2 blocked on this thread. All undone at the end.
class Tainted : public ::testing::Test {
  protected:
    void SetUp() override {
        stray_path_ = fs::temp_directory_path() / ("stray-" + new_moxalt_id());
        std::ofstream(stray_path_) << "x";
        stray_ = ::open(stray_path_.c_str(), O_RDONLY);  // no O_CLOEXEC on purpose
        ASSERT_GE(stray_, 3);
        ASSERT_EQ(::fcntl(stray_, F_GETFD) & FD_CLOEXEC, 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &pipe_before_);
        struct sigaction handle {};
        handle.sa_handler = [](int) {};
        sigaction(SIGUSR1, &handle, &usr1_before_);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR2);
        pthread_sigmask(SIG_BLOCK, &blocked, &mask_before_);
    }
    void TearDown() override {
        pthread_sigmask(SIG_SETMASK, &mask_before_, nullptr);
        sigaction(SIGUSR1, &usr1_before_, nullptr);
        sigaction(SIGPIPE, &pipe_before_, nullptr);
        if (stray_ >= 0) ::close(stray_);
        fs::remove(stray_path_);
    }

    fs::path stray_path_;
    int stray_ = -1;
    struct sigaction pipe_before_ {};
    struct sigaction usr1_before_ {};
    sigset_t mask_before_{};
};

// One way of starting a child whose standard output we read: the output and the wait status.
struct Started {
    std::string output;
    int status = -1;
};
using Starter = std::function<Started(ChildSpec)>;

// start_child with the output on a pipe, in each kind of group.
Starter bare_start(ChildGroup group) {
    return [group](ChildSpec spec) {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        UniqueFd ours(out[0]), theirs(out[1]);
        spec.streams[1] = theirs.get();
        spec.group = group;
        auto pid = start_child(spec);
        EXPECT_TRUE(pid.has_value());
        if (!pid) return Started{};
        theirs.reset();
        Started started{read_to_end(ours.get())};
        ::waitpid(*pid, &started.status, 0);
        return started;
    };
}

Started piped_start(ChildSpec spec) {
    auto child = ChildProcess::spawn(std::move(spec));
    EXPECT_TRUE(child.has_value());
    if (!child) return {};
    child->input.reset();
    Started started{read_to_end(child->output.get())};
    started.status = child->wait();
    return started;
}

const std::vector<std::pair<std::string, Starter>>& starters() {
    static const std::vector<std::pair<std::string, Starter>> all = {
        {"own group", bare_start(ChildGroup::own)},
        {"this group", bare_start(ChildGroup::inherit)},
        {"own session", bare_start(ChildGroup::session)},
        {"three pipes", piped_start},
    };
    return all;
}

TEST_F(Tainted, NoDescriptorAboveTheStandardStreamsReachesAChild) {
    for (const auto& [kind, start] : starters()) {
        // ls lists its own descriptors with where they lead; the one it opens to read the folder is its own.
        const Started started = start({"/bin/ls", {"-l", "/proc/self/fd/"}, {"LC_ALL=C"}});
        EXPECT_EQ(started.status, 0) << kind;
        EXPECT_NE(started.output.find(" 0 -> "), std::string::npos) << kind << started.output;
        EXPECT_EQ(started.output.find(stray_path_.filename().string()), std::string::npos)
            << kind << started.output;
        int listed = 0;
        for (std::size_t at = started.output.find(" -> "); at != std::string::npos;
             at = started.output.find(" -> ", at + 1))
            ++listed;
        EXPECT_EQ(listed, 4) << kind << ": 0 to 2 and ls's own folder\n" << started.output;
    }
}

TEST_F(Tainted, AChildHasDefaultSignalsAndAnEmptyMask) {
    for (const auto& [kind, start] : starters()) {
        const Started started = start({"/bin/cat", {"/proc/self/status"}, {}});
        EXPECT_EQ(started.status, 0) << kind;
        std::string masks;
        std::istringstream lines(started.output);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("SigBlk") || line.starts_with("SigIgn") || line.starts_with("SigCgt"))
                masks += line + "\n";
        // glibc's own two signals (32, 33) count too: posix_spawn would leave them ignored.
        EXPECT_EQ(masks, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nSigCgt:\t0000000000000000\n")
            << kind;
    }
    // This process is as it was.
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_TRUE(sigismember(&mask, SIGUSR2));
}

TEST_F(Tainted, AChildSeesExactlyTheEnvironmentGiven) {
    ASSERT_EQ(::setenv("BRELIN_TEST_SECRET", "hidden", 1), 0);
    for (const auto& [kind, start] : starters()) {
        EXPECT_EQ(start({"/usr/bin/env", {}, {"A=1", "B=two words"}}).output, "A=1\nB=two words\n") << kind;
        EXPECT_EQ(start({"/usr/bin/env", {}, {}}).output, "") << kind;
    }
    const std::vector<std::string> with = environment_with({{"BRELIN_TEST_SECRET", "other"}, {"NEW", "1"}});
    EXPECT_EQ(std::ranges::count(with, std::string("BRELIN_TEST_SECRET=other")), 1);
    EXPECT_EQ(std::ranges::count(with, std::string("BRELIN_TEST_SECRET=hidden")), 0);
    EXPECT_EQ(std::ranges::count(with, std::string("NEW=1")), 1);
    EXPECT_EQ(std::ranges::count(current_environment(), std::string("BRELIN_TEST_SECRET=hidden")), 1);
    ::unsetenv("BRELIN_TEST_SECRET");
}

TEST(ChildStart, FailuresAreTheSystemsError) {
    EXPECT_EQ(start_child({"/nonexistent/program", {}, {}}).error(), ENOENT);
    EXPECT_EQ(start_child({"/bin/true", {}, {}, "/nonexistent/folder"}).error(), ENOENT);
    EXPECT_EQ(ChildProcess::spawn({"/nonexistent/program", {}, {}}).error(), "No such file or directory");
    EXPECT_EQ(resolve_program("sh").filename(), "sh");
    EXPECT_TRUE(resolve_program("sh").is_absolute());
    EXPECT_EQ(resolve_program("no-such-program-here"), "no-such-program-here");
}

TEST(ChildStart, FolderAndGroups) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd ours(out[0]), theirs(out[1]);
    ChildSpec spec{"/bin/sh", {"-c", "pwd; cut -d' ' -f5,6 /proc/$$/stat"}, {"PATH=/usr/bin:/bin"}, "/"};
    spec.streams[1] = theirs.get();
    auto child = ChildProcess::start(spec);
    ASSERT_TRUE(child.has_value());
    theirs.reset();
    const std::string output = read_to_end(ours.get());
    EXPECT_EQ(child->wait(), 0);
    // Its group is its own; its session is ours.
    EXPECT_EQ(output, "/\n" + std::to_string(child->pid()) + " " + std::to_string(::getsid(0)) + "\n");
}

TEST(ChildStart, KillEndsTheWholeGroup) {
    ChildSpec spec{"/bin/sh", {"-c", "sleep 30 & echo $!; wait"}, {"PATH=/usr/bin:/bin"}};
    auto child = ChildProcess::spawn(spec);
    ASSERT_TRUE(child.has_value());
    std::string line;
    for (char c = 0; c != '\n';) {
        pollfd wait{child->output.get(), POLLIN, 0};
        ASSERT_GT(::poll(&wait, 1, 10'000), 0);
        if (::read(child->output.get(), &c, 1) == 1 && c != '\n') line += c;
    }
    const pid_t background = std::stoi(line);
    EXPECT_EQ(::kill(background, 0), 0);
    child->kill();
    // The background sleep was the shell's child: killed, then reaped by init.
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::ifstream status("/proc/" + line + "/status");
        std::string text((std::istreambuf_iterator<char>(status)), {});
        gone = text.empty() || text.find("State:\tZ") != std::string::npos;
        if (!gone) ::usleep(10'000);
    }
    EXPECT_TRUE(gone);
}

// What a child that reads this process's entries gets: "environ:<status>" and so on, after whatever it
// printed.
std::string parents_entries_as_a_child_reads_them() {
    const std::string script =
        "cat /proc/$PPID/environ; echo environ:$?; cat /proc/$PPID/maps; echo maps:$?; ls /proc/$PPID/fd;"
        " echo fd:$?";
    return bare_start(ChildGroup::own)({"/bin/sh", {"-c", script}, {"PATH=/usr/bin:/bin"}}).output;
}

TEST(ChildStart, AHiddenProcessKeepsItsEntriesFromItsChildrenButReadsItsOwn) {
    testing::as_ordinary_user([] {
        ASSERT_NE(std::getenv("PATH"), nullptr);
        const std::string path_line = std::string("PATH=") + std::getenv("PATH");
        // Before: a child of the same user reads the program's environment (PATH is in it from the start).
        const std::string open = parents_entries_as_a_child_reads_them();
        EXPECT_NE(open.find(path_line), std::string::npos) << open;
        EXPECT_NE(open.find("environ:0\n"), std::string::npos) << open;

        ASSERT_TRUE(hide_process_from_children().has_value());
        const std::string hidden = parents_entries_as_a_child_reads_them();
        EXPECT_EQ(hidden.find(path_line), std::string::npos) << hidden;
        EXPECT_NE(hidden.find("environ:1\nmaps:1\n"), std::string::npos) << hidden;
        EXPECT_EQ(hidden.find("fd:0"), std::string::npos) << hidden;
        EXPECT_TRUE(hidden.ends_with("\n")) << hidden;
        EXPECT_EQ(hidden.find("-> "), std::string::npos) << hidden;

        // This process still reads its own entries.
        std::error_code error;
        EXPECT_FALSE(fs::read_symlink("/proc/self/exe", error).empty()) << error.message();
        EXPECT_GT(std::distance(fs::directory_iterator("/proc/self/fd", error), fs::directory_iterator()), 2);
        EXPECT_FALSE(error) << error.message();
        for (const char* own : {"/proc/self/status", "/proc/self/cmdline", "/proc/self/maps"}) {
            std::ifstream in(own);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_FALSE(text.empty()) << own;
        }
    });
}

}  // namespace
}  // namespace brelin
