#pragma once
// Putting a soundfont file in place: a SoundFont 2 or 3 or DLS file, or the first font in a zip archive,
// checked (core/soundfonts/font_check.hpp) and stored as "<id>.sf" in the folder. The font is copied to
// "<id>.tmp", checked there and renamed over "<id>.sf", so a half-written or refused font never replaces an
// installed one; every failure removes the ".tmp". Blocking: callers run it on the pool for blocking work.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brelin::soundfonts {

// The installed font's size in bytes, or why not.
std::expected<std::uint64_t, std::string> install_soundfont_file(const std::filesystem::path& dir,
                                                                 const std::filesystem::path& source,
                                                                 std::string_view id);

inline constexpr std::string_view kNoFontInZip = "There is no SoundFont in this zip file.";
inline constexpr std::string_view kTooLarge = "This SoundFont is larger than 2 GB.";
inline constexpr std::string_view kBadName = "Not a name a SoundFont can have.";

}  // namespace brelin::soundfonts
