#pragma once
// What apps ask of speech on this computer, for the IPC commands and the desktop-widget call alike: writing
// down 16 kHz samples with the current recognition model, the voices of the current voice model, and saying
// a text with one of them. Recognition and synthesis run on the blocking pool while the caller waits.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;

using SpeechAnswer = std::expected<OrderedJson, std::string>;

// {"text", "lang"} of the page's Base64 samples.
asio::awaitable<SpeechAnswer> transcribe_pcm(AppState& state, std::string pcm,
                                             std::optional<std::string> lang,
                                             std::optional<std::string> prompt);

// {"ready", "voices"}: whether a voice model is in use and its voices.
OrderedJson voices_status_impl(AppState& state);

// {"pcm", "rate"} of the text said by a voice of the current voice model (speed 1.0 when none).
asio::awaitable<SpeechAnswer> say_text(AppState& state, std::string voice, std::string text,
                                       std::optional<double> speed);

// Samples as the page reads them: two bytes each, little-endian, in Base64.
std::string pcm_base64(std::span<const std::int16_t> samples);

// A desktop widget's argument as text: none when the key is missing or its value is not a JSON string.
std::optional<std::string> widget_text(const Json& args, std::string_view key);

// A desktop widget's arguments as its call gives them: a key that is missing or not a string reads as the
// empty text (or none where the argument is optional), "speed" counts only as a number.
struct WidgetSayArgs {
    std::string voice;
    std::string text;
    std::optional<double> speed;
};
WidgetSayArgs widget_say_args(const Json& args);
struct WidgetTranscribeArgs {
    std::string pcm;
    std::optional<std::string> lang;
    std::optional<std::string> prompt;
};
WidgetTranscribeArgs widget_transcribe_args(const Json& args);

}  // namespace brelin
