/*
 * Runs a bash command and answers with its exit code and both output texts, or with an error when
 * it cannot start or exceeds its time. run_command starts the child, then races run_to_end against
 * a timer; run_to_end reads both pipes and waits for the exit side by side. Each pipe feeds its
 * own StreamedText, which decodes UTF-8 across read boundaries and bounds what it keeps. The texts
 * are taken only after both pipes have ended, since taking one also flushes its unfinished bytes.
 */
#include "app/tools/exec/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "base/utf8_cut.hpp"
#include "core/child_process.hpp"
#include "core/prompts/environment.hpp"
#include "core/user_paths.hpp"

namespace brelin {
namespace {

// How many bytes a sequence led by `lead` needs; 0 for a byte that leads none.
std::size_t sequence_length(unsigned char lead) {
    // 0xC0 and 0xC1 could only lead overlong forms, and 0xF5 upwards would pass U+10FFFF. ASCII
    // also gets 0, which unfinished_start reads as nothing more to wait for.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may stand at position `index` (1..3) of a sequence led by `lead`.
bool continues(unsigned char lead, std::size_t index, unsigned char byte) {
    // Only the second byte has narrower ranges: they shut out overlong forms (0xE0, 0xF0),
    // surrogates (0xED) and values above U+10FFFF (0xF4).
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
    // Three steps back are enough, as the longest sequence has four bytes. For "a" E2 82, step 1
    // skips the continuation byte 82; step 2 finds E2, which needs 3 bytes and has 2, so the
    // answer is 1.
    for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
        const auto lead = static_cast<unsigned char>(bytes[n - back]);
        if ((lead & 0xC0) == 0x80) continue;
        const std::size_t need = sequence_length(lead);
        if (need <= back) return n;
        // A broken start such as E0 80 is not held back: no later byte can complete it, so it is
        // decoded at once.
        for (std::size_t i = 1; i < back; ++i)
            if (!continues(lead, i, static_cast<unsigned char>(bytes[n - back + i]))) return n;
        return n - back;
    }
    return n;
}

std::string system_text(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

// Owns the child and our reading ends of its two pipes.
struct Spawned {
    ChildProcess child;
    UniqueFd out;
    UniqueFd err;
};

// Standard input on /dev/null, output and errors on pipes of ours.
std::expected<Spawned, int> spawn_bash(const std::string& command, const std::filesystem::path& cwd) {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in) return std::unexpected(errno);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errno);
    // Each descriptor gets its owner at once, so a later failure closes what was opened. The
    // writing ends close when this function returns; if we kept them open, the reads would never
    // meet end of file.
    UniqueFd out_ours(out[0]), out_theirs(out[1]);
    if (::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errno);
    UniqueFd err_ours(err[0]), err_theirs(err[1]);
    ChildSpec spec;
    spec.program = "/bin/bash";
    spec.args = {"-c", command};
    spec.environment = current_environment();
    spec.folder = cwd;
    spec.streams = {null_in.get(), out_theirs.get(), err_theirs.get()};
    auto child = TRY(ChildProcess::start(std::move(spec)));
    return Spawned{std::move(child), std::move(out_ours), std::move(err_ours)};
}

// The exit code as the answer gives it: a command ended by signal N answers 128 + N.
int exit_code(int status) {
    // Signal 9 gives 137. The signal case comes first because WEXITSTATUS has a meaning only for a
    // normal exit.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

using Stream = asio::posix::stream_descriptor;

asio::awaitable<void> drain(Stream& stream, StreamedText& into) {
    std::string buffer(65536, '\0');
    for (;;) {
        // as_tuple returns the error as a value, so end of file finishes this reader normally
        // instead of throwing and cancelling the work awaited beside it.
        auto [error, n] = co_await stream.async_read_some(asio::buffer(buffer),
                                                          asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) into.feed(std::string_view(buffer.data(), n));
        if (error) co_return;  // end of file, or the pipe gone
    }
}

// Waits for the child's exit: the pidfd becomes readable then. Without pidfds (an old kernel) it looks every
// 10 ms.
asio::awaitable<int> wait_exit(ChildProcess& child) {
    auto executor = co_await asio::this_coro::executor;
    // The stream closes the descriptor it is given, so it gets a duplicate and the child keeps its
    // own. If duplicating fails, the timer loop below takes over.
    const int pidfd = child.exit_fd() >= 0 ? ::fcntl(child.exit_fd(), F_DUPFD_CLOEXEC, 3) : -1;
    if (pidfd >= 0) {
        Stream watch(executor, pidfd);
        for (;;) {
            // Asked before each wait, so an exit that has already happened is seen at once, and a
            // wakeup comes back here to collect the status.
            if (auto status = child.try_wait()) co_return exit_code(*status);
            co_await watch.async_wait(Stream::wait_read, asio::use_awaitable);
        }
    }
    asio::steady_timer timer(executor);
    for (;;) {
        if (auto status = child.try_wait()) co_return exit_code(*status);
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
}

struct Finished {
    int code = 0;
};

asio::awaitable<Finished> run_to_end(ChildProcess& child, Stream& out, Stream& err, StreamedText& out_text,
                                     StreamedText& err_text) {
    using namespace asio::experimental::awaitable_operators;
    // All three must finish: after the exit, output may still sit in the pipes. A background
    // process that inherited them therefore delays the answer until it closes them or the time
    // limit strikes.
    const int code = co_await (drain(out, out_text) && drain(err, err_text) && wait_exit(child));
    co_return Finished{code};
}

}  // namespace

void StreamedText::keep(std::string_view decoded) {
    total_ += decoded.size();
    // Everything is counted but at most cap_ + 4 bytes are stored, so endless output does not grow
    // memory. With a cap of 10, 12 bytes kept and 5 arriving, room is 2. The comparison guards the
    // unsigned subtraction.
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
        // The view now points into joined, which must live until the new carry is copied out
        // below. If E2 82 arrived before and AC now, the three decode together as one character.
        bytes = joined;
    }
    const std::size_t cut = unfinished_start(bytes);
    keep(utf8_lossy(bytes.substr(0, cut)));
    carry_ = std::string(bytes.substr(cut));
}

std::string StreamedText::text() {
    // No more bytes will come, so a sequence still unfinished is decoded as it stands, with
    // replacement.
    if (!carry_.empty()) {
        keep(utf8_lossy(carry_));
        carry_.clear();
    }
    if (total_ <= cap_) return kept_;
    const std::size_t cut = utf8_cut(kept_, cap_);
    // The count is in decoded bytes, which can exceed the raw ones because a replacement character
    // takes three. With 17 in total and a cut at 10 it reports 7.
    return fmt::format("{}\n…[truncated {} bytes]", std::string_view(kept_).substr(0, cut), total_ - cut);
}

asio::awaitable<std::expected<Json, std::string>> run_command(std::string command,
                                                              std::optional<std::filesystem::path> cwd,
                                                              CommandLimits limits) {
    const std::filesystem::path folder = cwd ? *cwd : std::filesystem::path(prompts::profile_dir_or_dot());
    auto spawned = spawn_bash(command, folder);
    if (!spawned) co_return std::unexpected(system_text(spawned.error()));
    ChildProcess& child = spawned->child;
    auto executor = co_await asio::this_coro::executor;
    // release hands the descriptor over, leaving the stream as its only owner.
    Stream out(executor, spawned->out.release());
    Stream err(executor, spawned->err.release());
    StreamedText out_text(limits.output_cap);
    StreamedText err_text(limits.output_cap);

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(executor, limits.time_limit);
    auto outcome =
        co_await (run_to_end(child, out, err, out_text, err_text) || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer ended first; the texts read so far are dropped. Whole seconds are
    // reported, so a limit of 1500 ms reads as 1s.
    if (outcome.index() == 1) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits.time_limit).count();
        co_return std::unexpected(fmt::format("Command timed out after {}s.", seconds));
    }
    // A nonzero exit code is still an answer, not an error.
    Json answer = Json::object();
    answer["exit_code"] = std::get<0>(outcome).code;
    answer["stderr"] = err_text.text();
    answer["stdout"] = out_text.text();
    co_return answer;
}

}  // namespace brelin
