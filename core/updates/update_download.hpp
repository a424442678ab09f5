#pragma once
// Downloading an update's package into a file while its minisign hash is taken, then checking the
// signature: nothing downloaded is used before that check. The package streams piece by piece to the file
// (never held whole), each piece reported as it arrives.
//
// Thread-safe: one download per file; the transfer runs on the HTTP client's event loop.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/updates/minisign.hpp"

namespace brelin::http {
class Client;
}

namespace brelin::updates {

// The largest package taken.
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t(1) << 30;

struct DownloadProgress {
    std::uint64_t done = 0;
    std::optional<std::uint64_t> total;  // the answer's Content-Length when it is a decimal number
};
using ProgressSink = std::function<void(const DownloadProgress&)>;

// "<code> <reason phrase>" ("404 Not Found"; "<unknown status code>" for a code without a phrase).
std::string status_line(int status);

// GETs `url` (asking for "application/octet-stream") into the open file `fd`, reporting after each piece,
// then checks the file's hash against the signature and the key. Errors: "Download request failed with
// status: " and the status line for an answer outside 200 to 299; the client's text for a broken transfer;
// "The update is larger than 1 GiB."; the system's text for a failed write; the verifier's texts.
asio::awaitable<std::expected<void, std::string>> download_verified(http::Client& client, std::string url,
                                                                    int fd, const MinisignKey& key,
                                                                    const MinisignSignature& signature,
                                                                    const ProgressSink& progress);

}  // namespace brelin::updates
