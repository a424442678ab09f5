#pragma once
// One download of a speech-recognition model or a voice, from start to end: it enters the table of running
// downloads, makes an added voice's own files ready, transfers the file with progress events, verifies and
// installs it on the pool for blocking work, lets it become the model in use when its kind has none, and
// ends with "speech://finished". Events go to every window.
//
// Thread-safe: downloads of different models run at once; the table keeps a second one of an id out.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/speech/model_dirs.hpp"

namespace brelin {

struct AppState;

// Downloads and installs the model of `entry` (as find_model gives it). `offered`: started by the offer to a
// listening app, which also reports to the page's offer display ("speech://offer").
asio::awaitable<std::expected<void, std::string>> download_speech_model(AppState& state, speech::Entry entry,
                                                                        bool offered);

// Makes the model just installed the configured one of its kind when that kind has no current model.
std::expected<void, std::string> adopt_downloaded_model(AppState& state, std::string_view id);

// The configured id when it is the folder's current model, else the new id.
std::string current_or_new(const speech::ModelDir& dir, const std::optional<std::string>& configured,
                           std::string_view new_id);

// "speech://progress" {"id", "done", "total"}, and for an offered download "speech://offer" {"name", "done",
// "total"}.
void emit_download_progress(AppState& state, std::string_view id, std::string_view name, bool offered,
                            std::uint64_t done, std::uint64_t total);

inline constexpr std::string_view kAlreadyDownloading = "This speech model is already downloading.";

}  // namespace brelin
