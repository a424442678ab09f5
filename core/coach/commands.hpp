#pragma once
// The logic behind the page's two coach commands: `coach_match` (which questions a request should get: the
// prompt clarifier's view when one is there and switched on, else the local match) and `coach_compose` (the
// picked choices turned into the request that is sent). The IPC handlers read the arguments, check the
// session and gather the settings; everything after that lives here and is tested without a display.
//
// Thread-safe; each call stands alone.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/coach/rules.hpp"

namespace brelin {
class ClarifierClient;
class DebugSink;
class PrivacyService;
namespace http {
class Client;
}
}  // namespace brelin

namespace brelin::coach {

// How long `coach_match` lets the clarifier take: 600 ms unless the page asks, never more than 1500 ms.
std::chrono::milliseconds coach_wait(std::optional<std::uint64_t> wait_ms);

// What `coach_match` needs of the application.
struct CoachMatchSetup {
    // The `coach_clarifier` switch of the settings.
    bool coach_clarifier = false;
    // The clarifier in force, or none.
    std::shared_ptr<ClarifierClient> clarifier;
    std::shared_ptr<http::Client> http;
    // Privacy, which scrubs the request before it goes to a remote clarifier; null: applies nowhere.
    std::shared_ptr<PrivacyService> privacy;
    // Where the "coach" and "clarifier" events go; null: nowhere.
    std::shared_ptr<DebugSink> debug;
};

// The suggestion for a request, or none; sends the "coach" event to the setup's sink (except when scrubbing
// for privacy fails, where the local match answers silently and nothing is sent).
asio::awaitable<std::optional<Suggestion>> coach_match(std::string request, std::string lang,
                                                       std::chrono::milliseconds wait, CoachMatchSetup setup);

// A pick of the person: question id, choice id.
using Pick = std::pair<std::string, std::string>;

// The request, trimmed, followed by the sentences the picks add (a full stop first when the request ends in
// a letter or digit).
std::string coach_compose(std::string_view request, const Suggestion& suggestion,
                          std::span<const Pick> picked);

}  // namespace brelin::coach
