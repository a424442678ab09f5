/*
 * Downloads a model into a part file and resumes an earlier attempt where it can. transfer_model
 * races run_transfer against wait_for_cancel, so a cancel works even while the server says
 * nothing. run_transfer gets its start from resume_offset, asks for the rest with a Range header
 * and lets range_answer_mode decide whether the answer is appended, written from the start or
 * dropped for one fresh attempt. Success leaves the bytes in the part file; no digest is checked
 * and nothing is renamed here.
 */
#include "core/speech/transfer.hpp"

#include <fmt/format.h>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <charconv>

#include "base/unicode.hpp"
#include "core/http/client.hpp"

namespace brelin::speech {
namespace {

constexpr std::uint64_t kProgressStep = 262144;
// How often a transfer looks at its cancel flag while it waits.
constexpr std::chrono::milliseconds kCancelPoll{100};

// An unsigned decimal integer that fits 64 bits: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    // std::from_chars accepts no "+" itself. Only one is removed, so "++5" is refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Overflow sets ec, and the end check refuses trailing characters as in "12a".
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim_start(std::string_view text) {
    return trim_white_start(text);
}

// The Content-Range header as text, when every byte is visible ASCII or a tab.
std::optional<std::string_view> readable_header(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    for (char c : *value) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 32 && u <= 126))) return std::nullopt;
    }
    return value;
}


// A body cut short by the server shows as curl's partial-transfer failure.
bool connection_ended(std::string_view failure) {
    // This goes by the wording of the client's messages, so it has to follow them if they change.
    return failure.find("transfer closed") != std::string_view::npos ||
           failure.find("partial file") != std::string_view::npos;
}


// `cancel` must not be null here; transfer_model sees to that.
asio::awaitable<std::expected<void, std::string>> run_transfer(std::shared_ptr<http::Client> client,
                                                               ModelDir dir, Entry entry, CancelFlag cancel,
                                                               TransferProgress progress) {
    const SpeechLimits limits = speech_limits();
    auto report = [&](std::uint64_t done, std::uint64_t total) {
        if (progress) progress(done, total);
    };
    std::uint64_t offset = resume_offset(dir, entry);
    bool restarted = false;
    for (;;) {
        http::Request request = http::Request::download(entry.url);
        if (offset != 0) request.add_header("Range", fmt::format("bytes={}-", offset));
        auto response = co_await client->send(std::move(request));
        if (!response) co_return std::unexpected(download_failed(response.error()));

        auto mode = range_answer_mode(entry.size, offset, response->status(),
                                      readable_header(response->header("content-range")));
        if (!mode) co_return std::unexpected(mode.error());
        if (*mode == WriteMode::Restart) {
            response->cancel();
            // With offset 0 no range was asked for, so asking again would repeat the same request.
            // `restarted` keeps the loop to one fresh attempt.
            if (restarted || offset == 0) co_return std::unexpected(std::string(kNotExpectedFile));
            remove_part_file(dir, entry.id);
            offset = 0;
            restarted = true;
            continue;
        }
        if (*mode == WriteMode::Complete) co_return std::expected<void, std::string>{};
        // The answer holds the whole file even if a range was asked for, so the part file is
        // overwritten and counting starts at 0.
        if (*mode == WriteMode::FromStart) offset = 0;

        // 0 means the length is unknown. An entry without a size starts at offset 0, so the
        // announced length is that of the whole file.
        const std::uint64_t total = entry.size != 0 ? entry.size : announced_length(*response);
        std::uint64_t limit = entry.size;
        if (limit == 0) {
            if (total > limits.max_model_bytes) co_return std::unexpected(std::string(kModelTooLarge));
            // The server may announce no length, so the bytes are also counted against this limit
            // as they arrive.
            limit = limits.max_model_bytes;
        }
        auto part = open_part_file(dir, entry.id, *mode == WriteMode::Append);
        if (!part) co_return std::unexpected(part.error());

        std::uint64_t done = offset;
        std::uint64_t reported = offset;
        report(done, total);
        for (;;) {
            auto piece = co_await response->next_chunk();
            // The part file is left in place, so a later transfer of an entry with a known size
            // can resume from it.
            if (cancel->load()) co_return std::unexpected(std::string(kDownloadCancelled));
            if (!piece) {
                // Leaves the loop so that the file is still closed and the last progress reported;
                // the error then gives both counts, such as "after 60 of 100 bytes".
                if (total != 0 && done < total && connection_ended(piece.error())) break;
                co_return std::unexpected(download_failed(piece.error()));
            }
            if (!*piece) break;
            done += (*piece)->size();
            // Checked before writing: with a limit of 100, 90 bytes done and a piece of 20, the
            // sum is 110 and the part file is removed, so no later attempt resumes from it.
            if (done > limit) {
                part->reset();
                remove_part_file(dir, entry.id);
                co_return std::unexpected(std::string(entry.size == 0 ? kModelTooLarge : kNotExpectedFile));
            }
            if (const int error = write_all_fd(part->get(), **piece); error != 0)
                co_return std::unexpected(could_not_save(errno_text(error)));
            if (done - reported >= kProgressStep) {
                reported = done;
                report(done, total);
            }
        }
        // A failed write may show up only when the file is closed.
        if (const int error = part->close(); error != 0)
            co_return std::unexpected(could_not_save(errno_text(error)));
        report(done, total);
        // Without a known total, a normal end of the body counts as complete.
        if (total == 0 || done == total) co_return std::expected<void, std::string>{};
        co_return std::unexpected(
            download_failed(fmt::format("the connection ended after {} of {} bytes.", done, total)));
    }
}

}  // namespace

std::string download_failed(std::string_view why) {
    return "Could not download the speech model: " + std::string(why);
}

// A missing header and one that is no 64-bit number both give 0, which callers take as unknown.
std::uint64_t announced_length(const http::Response& response) {
    auto value = response.header("content-length");
    if (!value) return 0;
    return parse_u64(trim_ascii_white(*value)).value_or(0);
}

// Nothing wakes a waiter when the flag is set, so it is polled; a cancel is noticed after about
// 100 ms at most.
asio::awaitable<void> wait_for_cancel(CancelFlag cancel) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!cancel->load()) {
        timer.expires_after(kCancelPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// For offset 100 and size 500, a 206 with "bytes 100-499/500" gives Append, while "bytes
// 0-499/500" gives Restart. A header that can't be parsed is an error.
std::expected<WriteMode, std::string> range_answer_mode(std::uint64_t size, std::uint64_t offset, int status,
                                                        std::optional<std::string_view> content_range) {
    if (status == 200) return WriteMode::FromStart;
    // No range was asked for, so the body starts at byte 0 and the header need not be read.
    if (status == 206 && offset == 0) return WriteMode::FromStart;
    if (status == 206) {
        const auto unexpected_file = std::unexpected(std::string(kNotExpectedFile));
        std::string_view text = trim_ascii_white(content_range.value_or(""));
        if (text.size() < 5 || !text.starts_with("bytes")) return unexpected_file;
        text = trim_start(text.substr(5));
        const auto slash = text.find('/');
        if (slash == std::string_view::npos) return unexpected_file;
        const std::string_view range = text.substr(0, slash);
        const std::string_view length_text = trim_ascii_white(text.substr(slash + 1));
        const auto dash = range.find('-');
        if (dash == std::string_view::npos) return unexpected_file;
        const auto start = parse_u64(trim_ascii_white(range.substr(0, dash)));
        if (!start) return unexpected_file;
        const auto length = parse_u64(length_text);
        // A length that is no number, such as "*", is accepted; one that differs from the entry's
        // size is not.
        if (*start == offset && size != 0 && (!length || *length == size)) return WriteMode::Append;
        return WriteMode::Restart;
    }
    // Nothing lies beyond the offset: the file is complete if the offset equals its size,
    // otherwise the part file does not fit it.
    if (status == 416) return offset != 0 && offset == size ? WriteMode::Complete : WriteMode::Restart;
    return std::unexpected(download_failed(fmt::format("HTTP {}", status)));
}

// 300 bytes of 500 resume at 300. A part file of 500 bytes or more is deleted and the transfer
// starts at 0, as it does whenever the size is 0.
std::uint64_t resume_offset(const ModelDir& dir, const Entry& entry) {
    const std::uint64_t partial = partial_size(dir, entry.id);
    if (partial < entry.size) return partial;
    remove_part_file(dir, entry.id);
    return 0;
}

asio::awaitable<std::expected<void, std::string>> transfer_model(std::shared_ptr<http::Client> client,
                                                                 ModelDir dir, Entry entry, CancelFlag cancel,
                                                                 TransferProgress progress) {
    using namespace asio::experimental::awaitable_operators;
    if (!cancel) cancel = std::make_shared<std::atomic<bool>>(false);
    // Racing the flag ends a transfer stuck waiting for its answer or its next piece too.
    auto first = co_await (
        run_transfer(std::move(client), std::move(dir), std::move(entry), cancel, std::move(progress)) ||
        wait_for_cancel(cancel));
    // The variant's index tells which side finished first: 1 is the cancel flag. A failed transfer
    // also counts as finished and comes back through index 0.
    if (first.index() == 1) co_return std::unexpected(std::string(kDownloadCancelled));
    co_return std::get<0>(std::move(first));
}

}  // namespace brelin::speech
