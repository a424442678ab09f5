/*
 * Fetches a package over HTTP and feeds each piece to the file and to the hasher in the same pass,
 * so the signature is checked without reading the file again. On any error the bytes already
 * written stay in the file, and the caller must not use them unless the result is a success.
 */
#include "core/updates/update_download.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/file.hpp"
#include "core/http/address.hpp"
#include "core/http/client.hpp"

namespace brelin::updates {
namespace {

// The whole text must be digits that fit 64 bits: "4096" gives 4096, while "4096x", "-1" and an
// overflowing number give none.
std::optional<std::uint64_t> decimal(std::optional<std::string_view> text) {
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

std::string status_line(int status) {
    const std::string_view phrase = http::reason_phrase(status);
    if (phrase.empty()) return std::to_string(status) + " <unknown status code>";
    return std::to_string(status) + " " + std::string(phrase);
}

asio::awaitable<std::expected<void, std::string>> download_verified(http::Client& client, std::string url,
                                                                    int fd, const MinisignKey& key,
                                                                    const MinisignSignature& signature,
                                                                    const ProgressSink& progress) {
    http::Request request = http::Request::download(std::move(url));
    request.add_header("Accept", "application/octet-stream");
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error());
    if (response->status() < 200 || response->status() > 299)
        co_return std::unexpected("Download request failed with status: " + status_line(response->status()));
    DownloadProgress at;
    at.total = decimal(response->header("Content-Length"));
    // An announced size lets an oversized package be refused before its body is read. The header
    // may be missing or untrue, so the loop counts for itself too.
    if (at.total && *at.total > kMaxPackageBytes)
        co_return std::unexpected(std::string("The update is larger than 1 GiB."));
    MinisignHasher hasher;
    for (;;) {
        auto piece = co_await response->next_chunk();
        if (!piece) co_return std::unexpected(piece.error());
        // An empty optional inside a successful result marks the end of the body.
        if (!*piece) break;
        at.done += (*piece)->size();
        // Checked before the write, so the file never receives more than the limit; exactly 1 GiB
        // still passes.
        if (at.done > kMaxPackageBytes)
            co_return std::unexpected(std::string("The update is larger than 1 GiB."));
        if (int error = write_all_fd(fd, **piece); error != 0) co_return std::unexpected(errno_text(error));
        hasher.update(**piece);
        if (progress) progress(at);
    }
    // Flushes to the disk before the verdict, so a success also means the system reported no late
    // write error.
    if (::fsync(fd) != 0) co_return std::unexpected(errno_text(errno));
    co_return verify_minisign(key, signature, hasher.finish());
}

}  // namespace brelin::updates
