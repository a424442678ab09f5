/*
 * Runs one helper process per call, feeds it the PDF and collects its text within limits of
 * memory, processor time, wall time and output size. extract_pdf_text sets up the channels, starts
 * the helper, sets its limits and then serves both directions from one poll loop, so a full buffer
 * on one side cannot block the other. The loop ends at the end of the output, and the exit status
 * then decides between text and failure. The configured helper is shared state behind a mutex;
 * extract_pdf_text does not read it but works with the helper it is given.
 */
#include "core/pdf_text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/file.hpp"
#include "core/child_process.hpp"

namespace brelin {

namespace {

std::mutex helper_mutex;
std::optional<PdfTextHelper> configured;

std::filesystem::path default_program() {
    std::error_code error;
    // The link names the running binary, so a helper installed in the same folder is preferred to
    // the path fixed at build time.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        const std::filesystem::path beside = self.parent_path() / "brelin-pdf-text";
        if (std::filesystem::exists(beside, error)) return beside;
    }
    return BRELIN_PDF_TEXT_HELPER;
}

}  // namespace

void set_pdf_text_helper(PdfTextHelper helper) {
    std::lock_guard lock(helper_mutex);
    configured = std::move(helper);
}

PdfTextHelper pdf_text_helper() {
    std::lock_guard lock(helper_mutex);
    // The default program is filled in on this copy only. `configured` keeps its empty path, and
    // the look-up is made again at each call.
    PdfTextHelper helper = configured.value_or(PdfTextHelper{});
    if (helper.program.empty()) helper.program = default_program();
    return helper;
}

std::expected<std::string, std::string> extract_pdf_text(std::string_view pdf, const PdfTextHelper& helper) {
    // The input goes through a socket so that a helper that died never sends this process SIGPIPE.
    int input[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0)
        return std::unexpected(errno_text(errno));
    UniqueFd input_ours(input[0]), input_theirs(input[1]);
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
    UniqueFd output_ours(output[0]), output_theirs(output[1]);

    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) return std::unexpected(errno_text(errno));
    // It reads untrusted bytes: it gets no environment at all, so nothing of ours to leak.
    ChildSpec spec;
    spec.program = helper.program;
    spec.streams = {input_theirs.get(), output_theirs.get(), null_out.get()};
    auto started = ChildProcess::start(std::move(spec));
    if (!started) return std::unexpected("the PDF reader could not start: " + errno_text(started.error()));
    ChildProcess& child = *started;
    const pid_t pid = child.pid();
    // Our copies of the helper's ends must go: while this process still held the pipe's write end,
    // read would never report the end of the output.
    input_theirs.reset();
    output_theirs.reset();
    null_out.reset();

    // The limits hold before the helper reads its first byte: it waits for the input, sent only now. The
    // helper sets the same limits on itself as well.
    const rlimit memory{helper.memory_bytes, helper.memory_bytes};
    const rlimit cpu{helper.cpu_seconds, helper.cpu_seconds};
    if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0 || ::prlimit(pid, RLIMIT_CPU, &cpu, nullptr) != 0)
        return std::unexpected("the PDF reader's limits could not be set: " + errno_text(errno));

    ::fcntl(input_ours.get(), F_SETFL, O_NONBLOCK);
    std::string text;
    std::size_t sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + helper.wall_time;
    bool reading = true;
    while (reading) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(std::string("the PDF reader took too long"));
        pollfd fds[2] = {{output_ours.get(), POLLIN, 0}, {input_ours.get(), POLLOUT, 0}};
        const nfds_t count = input_ours ? 2 : 1;
        // Waits at most a second at a time and never past the deadline: with 250 ms left it waits
        // 250 ms. The time left is worked out again on each turn.
        const int ready = ::poll(fds, count, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return std::unexpected(errno_text(errno));
        if (ready <= 0) continue;
        // An error or hang-up also leads to send, whose failure then closes our end of the input.
        if (count == 2 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t wrote =
                ::send(input_ours.get(), pdf.data() + sent, pdf.size() - sent, MSG_NOSIGNAL);
            if (wrote > 0) sent += static_cast<std::size_t>(wrote);
            // A helper that stops reading early (or died) gets no more; its exit status tells the rest.
            if (sent == pdf.size() || (wrote < 0 && errno != EAGAIN && errno != EINTR)) input_ours.reset();
        }
        // A hang-up can arrive while text is still in the pipe, so reading goes on until read
        // returns 0.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[65536];
            const ssize_t got = ::read(output_ours.get(), buffer, sizeof buffer);
            if (got < 0 && errno != EINTR && errno != EAGAIN) return std::unexpected(errno_text(errno));
            if (got == 0) reading = false;
            if (got > 0) {
                text.append(buffer, static_cast<std::size_t>(got));
                // Tested after the append, so the text held can pass the limit by up to one buffer
                // before the call fails.
                if (text.size() > helper.max_text_bytes)
                    return std::unexpected(std::string("the PDF reader gave too much text"));
            }
        }
    }
    // The helper may close its output without having read all its input. Closing ours gives it the
    // end of the input, so it does not wait for more while we wait for it.
    input_ours.reset();
    const int status = child.wait();
    // The kernel enforces the processor time limit with a signal, so a helper that used up its
    // time is reported here.
    if (WIFSIGNALED(status))
        return std::unexpected("the PDF reader ended on signal " + std::to_string(WTERMSIG(status)));
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::unexpected("the PDF reader failed with status " + std::to_string(WEXITSTATUS(status)));
    return text;
}

}  // namespace brelin
