#pragma once
// The person's feedback (stars and a few words), posted to the maker's server's "/v1/feedback".
//
// Thread-safe. Blocks the calling thread for the exchange (at most 15 seconds).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brelin {

// At most this much of a refusing server's answer is read for the error text.
inline constexpr std::size_t kFeedbackErrorBodyBytes = 4096;

struct Feedback {
    std::uint64_t stars = 0;  // 0 to 5; 0 means none given
    std::string message;
};

// Checks the feedback, then posts {"stars", "message" (trimmed), "app_version", "os"} to `server` followed
// by "/v1/feedback", with the bearer token when `token` is not empty (sent once more without it on 401).
// Errors are the texts the page shows: "Stars are 1 to 5.", "Pick some stars or write a few words first.",
// "Could not send the feedback: …" and "Could not send the feedback (the server said 404 Not Found).".
std::expected<void, std::string> send_feedback_to(std::string_view server, std::string_view token,
                                                  const Feedback& feedback);

}  // namespace brelin
