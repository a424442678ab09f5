#pragma once
// Themes: a look for the host page and its apps (two palettes of nine colours, three font stacks, a radius,
// a shadow, an optional corner logo). Reading a theme the model made, the logo check, the swatch picture, the
// slug of a name that ids are made from, and the person's list as the library metadata keeps it.
//
// Pure functions; thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin::theme {

// The library metadata key of the person's own themes.
inline constexpr std::string_view kCustomThemesKey = "custom_themes";
// The largest logo, in bytes.
inline constexpr std::size_t kMaxLogoBytes = 512'000;

// The slug of a name: lower case; a-z and 0-9 kept; every run of other characters one "-"; "-" trimmed at
// both ends. May be empty.
std::string name_slug(std::string_view name);
// "custom-" + the slug, "custom-theme" when the slug is empty.
std::string custom_theme_id(std::string_view name);

// A CSS font-family list a page may take as it is: letters and digits of any script, space, double quote,
// apostrophe, comma, hyphen, full stop and underscore; nothing else.
bool plain_font_family(std::string_view text);

// The normalised theme (without `id`) of the model's input, or the first problem's text.
std::expected<Json, std::string> theme_from_json(const Json& input);

// The logo's data URL, or why it cannot be one.
std::expected<std::string, std::string> check_theme_logo(std::string_view bytes);

// The 84 by 36 SVG picture of two palettes, as a Base64 data URL.
std::string theme_swatch(const Json& light, const Json& dark);

// The person's themes from the stored value: a value that is no JSON array reads as empty; entries whose id
// is not a text beginning "custom-" are dropped.
std::vector<Json> custom_themes_from_text(std::string_view stored);
// Whether an entry's id is a text with that beginning.
bool id_begins(const Json& entry, std::string_view prefix);

// `list` with every entry of `theme`'s id replaced by `theme` at the end, which keeps `public` true when a
// replaced entry had it.
void replace_or_append(std::vector<Json>& list, Json theme);

}  // namespace brelin::theme

namespace brelin::theme {

// The check a theme object passes before the page turns it into CSS, and before the library adopts the page's
// copies: an id of the form `prefix` + [a-z0-9-]+, a name, two palettes of nine colours of the form
// #[0-9a-fA-F]{3,8}, font stacks without { } < > ; @ or backslash, a finite radius, a finite or absent
// logo_opacity, and a logo that is absent or a Base64 data URL of an allowed picture within the size limit.
bool passes_page_check(const Json& theme, std::string_view prefix);

}  // namespace brelin::theme
