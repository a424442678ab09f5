// run_command on real bash: answers, limits, the child's clean start, and its whole process group gone after
// the time limit and a cancel; the streamed decoding against decoding the whole.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "app/tools/exec/run.hpp"
#include "base/unicode.hpp"
#include "core/async/runtime.hpp"
#include "core/tests/temp_env.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Answer = std::expected<Json, std::string>;

// Runs shell command lines through `run_command` on a live two-thread runtime and compares the
// JSON answer or error text with exact strings. The fixture gives every test a temporary folder
// with a home in it; `start` spawns the call as a task that writes its result into the caller's
// variable, and `run` waits for that task and hands the result back. Tests about leftover
// processes put a number built from this process's id into the arguments of `sleep`, then search
// /proc for it. The last test needs no process: it feeds random byte pieces to `StreamedText` and
// compares the text with decoding everything at once.
class ExecRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.path() / "home");
        env.set("HOME", (dir.path() / "home").string());
    }
    // `out` is bound by reference and written when the command ends, so it must outlive the task
    // and is read only after waiting for it.
    TaskHandle start(std::string command, Answer& out, CommandLimits limits = {},
                     std::optional<fs::path> cwd = std::nullopt) {
        // The lambda captures nothing: parameters are kept in the coroutine's frame, while
        // captures would die with the lambda object when `start` returns.
        auto work = [](std::string held, std::optional<fs::path> folder, CommandLimits bounds,
                       Answer& into) -> asio::awaitable<void> {
            into = co_await run_command(std::move(held), std::move(folder), bounds);
        };
        return runtime->spawn(work(std::move(command), std::move(cwd), limits, out));
    }
    Answer run(std::string command, CommandLimits limits = {}, std::optional<fs::path> cwd = std::nullopt) {
        // This preset error shows up in the comparison if the task ends without writing an answer.
        Answer out = std::unexpected(std::string("did not run"));
        EXPECT_TRUE(start(std::move(command), out, limits, std::move(cwd)).wait_for(20s));
        return out;
    }
    // Processes whose command line holds `marker`.
    static int processes_with(std::string_view marker) {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            // A process may exit between listing and opening, and entries such as /proc/cpuinfo
            // have no `cmdline`; the stream then reads as empty and is not counted.
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(in)), {});
            if (line.find(marker) != std::string::npos) ++found;
        }
        return found;
    }
    // Only the sleeps: the shell may exec its last command or be caught between fork and exec.
    static int sleeps_with(std::string_view marker) {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            std::string line((std::istreambuf_iterator<char>(in)), {});
            // The explicit length 6 keeps the NUL that ends the first argument, so `sleep\0600.1`
            // counts but a shell whose text mentions sleep does not.
            if (line.starts_with(std::string_view("sleep\0", 6)) && line.find(marker) != std::string::npos)
                ++found;
        }
        return found;
    }
    static bool gone_soon(std::string_view marker) {
        // Polls for about two seconds, since a killed process takes a moment to go; a zombie has
        // an empty `cmdline` and already counts as gone.
        for (int i = 0; i < 200 && processes_with(marker) > 0; ++i) std::this_thread::sleep_for(10ms);
        return processes_with(marker) == 0;
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    // Declared last so that it is destroyed first, while the temporary folder and the HOME setting
    // still exist.
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
};

TEST_F(ExecRun, AnswersExitCodeAndOutput) {
    struct Case {
        std::string command;
        std::string answer;
    } cases[] = {
        {"echo hi", R"({"exit_code":0,"stderr":"","stdout":"hi\n"})"},
        {"exit 3", R"({"exit_code":3,"stderr":"","stdout":""})"},
        {"echo oops >&2; exit 1", R"({"exit_code":1,"stderr":"oops\n","stdout":""})"},
        {"kill -9 $$", R"({"exit_code":137,"stderr":"","stdout":""})"},
        // Standard input is empty: a read ends at once.
        {"cat; echo done", R"({"exit_code":0,"stderr":"","stdout":"done\n"})"},
        {"printf 'a\\377b'",
         "{\"exit_code\":0,\"stderr\":\"\",\"stdout\":\"a\xEF\xBF\xBD"
         "b\"}"},
    };
    // A command killed by signal 9 answers 128 + 9 = 137. The byte 0377 is not UTF-8 and becomes
    // U+FFFD (EF BF BD); that literal is split because the `b` after it would be read as one more
    // hex digit.
    for (const auto& c : cases) EXPECT_EQ(run(c.command).value().dump(), c.answer) << c.command;
}

TEST_F(ExecRun, WorkingFolder) {
    EXPECT_EQ(run("pwd").value()["stdout"], (dir.path() / "home").string() + "\n");
    EXPECT_EQ(run("pwd", {}, dir.path()).value()["stdout"], dir.path().string() + "\n");
    // A working folder that cannot be entered is an error of the call itself, not an answer with
    // an exit code.
    EXPECT_EQ(run("pwd", {}, dir.path() / "missing").error(), "No such file or directory (os error 2)");
}

TEST_F(ExecRun, LongOutputIsCutWithItsNote) {
    const Json answer = run("head -c 600000 /dev/zero | tr '\\0' a").value();
    // The default cap is 512 KiB: 600000 - 524288 = 75712 bytes cut.
    EXPECT_EQ(answer["stdout"], std::string(524'288, 'a') + "\n…[truncated 75712 bytes]");
    // A cap in the middle of a character steps back to its start.
    const Json small = run("printf 'ab\\303\\251cd'", {.output_cap = 3}).value();
    // The output is 6 bytes and a cap of 3 falls inside the two-byte é, so 2 bytes stay and 6 - 2
    // = 4 are reported.
    EXPECT_EQ(small["stdout"], "ab\n…[truncated 4 bytes]");
}

TEST_F(ExecRun, ChildStartsClean) {
    // The program ignores SIGPIPE and may hold descriptors without close-on-exec: the command sees neither.
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, so the child shows it unless it is reset before
    // the command starts.
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    sigaction(SIGPIPE, &ignore, &before);
    const int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
    // Below 3 it would pass for one of the standard descriptors expected at the end.
    ASSERT_GE(stray, 3);
    const fs::path pid_file = dir.path() / "pid";
    Answer out = std::unexpected(std::string("did not run"));
    // `exec` keeps the shell's process id, so the id in the file is that of `sleep`.
    TaskHandle task = start("echo $$ > " + pid_file.string() + "; exec sleep 30", out);
    std::string pid;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(pid_file);
        if (std::getline(in, pid) && !pid.empty() &&
            processes_with("sleep\0"
                           "30") >= 0) {
            // The id is written while bash still runs; once the first argument reads `sleep`, the
            // exec is done and /proc shows the command's own state.
            std::ifstream cmdline("/proc/" + pid + "/cmdline");
            std::string line;
            if (std::getline(cmdline, line, '\0') && line == "sleep") break;
        }
        std::this_thread::sleep_for(10ms);
    }
    ::close(stray);
    sigaction(SIGPIPE, &before, nullptr);
    ASSERT_FALSE(pid.empty());
    std::ifstream status("/proc/" + pid + "/status");
    std::string line, masks;
    while (std::getline(status, line))
        if (line.starts_with("SigBlk") || line.starts_with("SigIgn")) masks += line + "\n";
    // An inherited ignored SIGPIPE, signal 13, would set bit 12 and show as 0000000000001000.
    EXPECT_EQ(masks, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // The program itself may hold a descriptor for a moment while it starts (its locale files): a stray one
    // stays.
    std::vector<std::string> fds;
    for (int i = 0; i < 100; ++i) {
        fds.clear();
        for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd"))
            fds.push_back(entry.path().filename());
        std::sort(fds.begin(), fds.end());
        if (fds.size() == 3) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
    task.cancel();
    EXPECT_TRUE(task.wait_for(10s));
}

TEST_F(ExecRun, TimeLimitKillsTheWholeGroup) {
    // For process id 4242 this is 600.42421, a valid ten-minute sleep; the last digit keeps the
    // two group tests apart.
    const std::string marker = "600." + std::to_string(::getpid()) + "1";
    const auto started = std::chrono::steady_clock::now();
    // Killing only the shell would leave the background sleep running.
    EXPECT_EQ(run("sleep " + marker + " & sleep " + marker, {.time_limit = 1s}).error(),
              "Command timed out after 1s.");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_TRUE(gone_soon(marker));
}

TEST_F(ExecRun, CancelKillsTheWholeGroup) {
    const std::string marker = "600." + std::to_string(::getpid()) + "2";
    Answer out = std::unexpected(std::string("did not run"));
    TaskHandle task = start("sleep " + marker + " & sleep " + marker, out);
    // Both sleeps, the one in the background included.
    for (int i = 0; i < 500 && sleeps_with(marker) < 2; ++i) std::this_thread::sleep_for(10ms);
    // Cancelling before both run would prove nothing about the background one.
    ASSERT_EQ(sleeps_with(marker), 2);
    task.cancel();
    ASSERT_TRUE(task.wait_for(10s));
    EXPECT_TRUE(gone_soon(marker));
}

TEST(StreamedTextTest, PiecesDecodeAsTheWhole) {
    std::mt19937 random(7);
    // Valid characters of every length, stray continuation bytes, cut sequences, surrogates, overlongs.
    const std::vector<std::string> atoms = {"a",
                                            "\xC3\xA9",
                                            "\xE2\x82\xAC",
                                            "\xF0\x9F\x98\x80",
                                            "\x80",
                                            "\xC3",
                                            "\xE2\x82",
                                            "\xF0\x9F\x98",
                                            "\xED\xA0\x80",
                                            "\xC0\xAF",
                                            "\xF4\x90\x80\x80",
                                            "\xFF",
                                            "\xE0\x80",
                                            "z"};
    for (int round = 0; round < 200; ++round) {
        std::string whole;
        const int count = 1 + static_cast<int>(random() % 60);
        for (int i = 0; i < count; ++i) whole += atoms[random() % atoms.size()];
        // The longest text is 60 atoms of at most 12 decoded bytes, 720 in all, so the cap of 1000
        // never cuts, while 5 and 40 often do.
        for (std::size_t cap : {std::size_t(5), std::size_t(40), std::size_t(1000)}) {
            StreamedText text(cap);
            std::size_t at = 0;
            while (at < whole.size()) {
                // Pieces of 1 to 5 bytes split characters at every position; `substr` shortens the
                // last one.
                const std::size_t piece = 1 + random() % 5;
                text.feed(std::string_view(whole).substr(at, piece));
                at += piece;
            }
            ASSERT_EQ(text.text(), tools::truncate_with_note(utf8_lossy(whole), cap)) << round << " " << cap;
        }
    }
}

}  // namespace
}  // namespace brelin
