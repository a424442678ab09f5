#pragma once
// The transfer of a model file from its link into its part file, resuming where an earlier transfer
// stopped when the server answers the Range request for exactly that byte.
//
// The transfer runs on the awaiting coroutine's executor and writes each piece as it arrives (never the
// whole file in memory). Setting the cancel flag ends it within a second, also while it waits for the
// answer or for the next piece; the part file then stays for a later resume.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/speech/download_registry.hpp"
#include "core/speech/model_dirs.hpp"

namespace brelin::http {
class Client;
class Response;
}

namespace brelin::speech {

// What to do with a server's answer to the download request.
enum class WriteMode {
    Append,     // it continues the part file at the offset
    FromStart,  // it is the whole file: write the part file afresh
    Complete,   // the part file already holds the whole file
    Restart,    // it does not fit what is on disk: remove the part file and ask again from the start
};

// The decision on an answer, from the entry's size, the offset asked for, the status and the Content-Range
// header (none when absent); an error text for an unusable answer.
std::expected<WriteMode, std::string> range_answer_mode(std::uint64_t size, std::uint64_t offset, int status,
                                                        std::optional<std::string_view> content_range);

// The byte to resume from: the part file's length when it is shorter than the entry's known size; otherwise
// the part file is removed and the answer is 0.
std::uint64_t resume_offset(const ModelDir& dir, const Entry& entry);

// Progress of a transfer: the bytes in the part file and the whole file's size (0 when not known).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Fills the entry's part file with the whole file from its url. Success means the part file is complete.
asio::awaitable<std::expected<void, std::string>> transfer_model(std::shared_ptr<http::Client> client,
                                                                 ModelDir dir, Entry entry, CancelFlag cancel,
                                                                 TransferProgress progress);

// Ends once the flag is set (looked at every 100 ms): raced against a transfer, it ends one that waits for
// its answer or its next piece too.
asio::awaitable<void> wait_for_cancel(CancelFlag cancel);

// The length of the body when the server announced it exactly; 0 otherwise.
std::uint64_t announced_length(const http::Response& response);

// "Could not download the speech model: " and why.
std::string download_failed(std::string_view why);

// Error texts of transfers and checks.
inline constexpr std::string_view kNotExpectedFile =
    "The downloaded file is not the one expected; it may have changed at its source.";
inline constexpr std::string_view kModelTooLarge = "This speech model is larger than 4 GB.";
inline constexpr std::string_view kDownloadCancelled = "Download cancelled.";

}  // namespace brelin::speech
