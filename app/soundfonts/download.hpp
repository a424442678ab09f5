#pragma once
// The download of one soundfont: its file streamed from its link into "<id>.part" in the soundfonts folder
// (never held whole in memory), its first 12 bytes, size and SHA-256 watched as they arrive, a catalogue
// font compared with its row's size and digest, then installed (core/soundfonts/install.hpp) on the pool
// for blocking work. The part file is gone afterwards whatever the outcome. Setting the cancel flag ends the
// download within a second, also while it waits for its answer or its next piece.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/soundfonts/folder.hpp"

namespace brelin {
namespace http {
class Client;
}
struct AppServices;

// Progress: bytes received and the expected total (none when not known).
using SoundfontProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// Downloads and installs the font; its installed size, or the error the page is shown.
asio::awaitable<std::expected<std::uint64_t, std::string>> download_soundfont(
    const AppServices& services, std::shared_ptr<http::Client> client, std::filesystem::path dir,
    soundfonts::FoundSoundfont font, speech::CancelFlag cancel, SoundfontProgress progress);

inline constexpr std::string_view kSoundfontBusy = "This SoundFont is already downloading.";
inline constexpr std::string_view kNoDownloadLink = "This SoundFont has no download link.";
inline constexpr std::string_view kSoundfontChanged =
    "The downloaded file is not the one expected; it may have changed at its source.";

}  // namespace brelin
