#pragma once
// The font app pages play and where their synthesiser is: the answer of `soundfont_current` (also what a
// desktop widget's "soundfont_current" call gets), the font's version tag, the scripts' hash tags, and the
// setting that chooses the font.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;

// The configured font's id (the `soundfont` key), read under the configuration's lock.
std::optional<std::string> configured_soundfont(AppState& state);
// Sets the key to the id; the built-in font and none clear it. The configuration is saved; its error is the
// answer (the value in memory changes even then).
std::expected<void, std::string> set_configured_soundfont(AppState& state,
                                                          std::optional<std::string_view> id);

// {"id", "url", "synth", "worklet", "name", "author", "license", "license_url", "homepage"} of the font in
// use.
std::expected<OrderedJson, std::string> current_soundfont_info(AppState& state);

// "b1" for the built-in font; else "<length>-<modified seconds>" of its ".sf" file; empty when unreadable.
std::string soundfont_version_tag(const std::filesystem::path& dir, std::string_view id);
// The 16 lower-case hexadecimal digits of SipHash-1-3 (zero keys) over the bytes and one byte 0xFF.
std::string script_hash_tag(std::string_view bytes);

}  // namespace brelin
