#pragma once
// The offer of a recognition model to an app that starts listening while none is ready: once no other
// download runs, the person is asked (an approval card of the app's task) whether the smallest model may be
// downloaded; on yes it is downloaded with "speech://offer" events beside the usual ones, and becomes the
// model in use.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;

// The speech status afterwards (speech_status_impl), whatever the download's outcome; an error only when the
// offered model is not in the catalogue.
asio::awaitable<std::expected<OrderedJson, std::string>> offer_speech_model(AppState& state,
                                                                            std::uint64_t task);

inline constexpr std::string_view kOfferedModel = "whisper-tiny";

}  // namespace brelin
