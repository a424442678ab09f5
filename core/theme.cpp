#include "core/theme.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin::theme {
namespace {

constexpr std::array<std::string_view, 9> kPaletteKeys = {"bg",     "surface", "surface_2", "fg",    "muted",
                                                          "border", "accent",  "accent_fg", "danger"};
constexpr std::string_view kDefaultDanger = "#d92d20";
constexpr std::string_view kDefaultFont =
    R"(system-ui, -apple-system, "Segoe UI", Roboto, Arial, sans-serif)";
constexpr std::string_view kDefaultMono = "ui-monospace, Menlo, Consolas, monospace";
constexpr std::size_t kMaxFontBytes = 200;

std::string text_of(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool hex_colour(std::string_view value) {
    if (value.size() != 4 && value.size() != 7) return false;
    if (value[0] != '#') return false;
    return std::all_of(value.begin() + 1, value.end(), is_hex_digit);
}

std::expected<Json, std::string> read_palette(const Json& input, std::string_view name) {
    Json palette = Json::object();
    for (std::string_view key : kPaletteKeys) {
        auto it = input.find(key);
        if (it == input.end() || it->is_null()) {
            if (key == "danger") {
                palette[std::string(key)] = kDefaultDanger;
                continue;
            }
            return std::unexpected(fmt::format("`{}.{}` is missing.", name, key));
        }
        const std::string value(trim_white(it->is_string() ? it->get_ref<const std::string&>() : ""));
        if (!hex_colour(value))
            return std::unexpected(
                fmt::format("`{}.{}` must be a hex color like #e61a27, got \"{}\".", name, key, value));
        palette[std::string(key)] = ascii_lower(value);
    }
    return palette;
}

std::expected<std::string, std::string> read_font(const Json& input, std::string_view key,
                                                  std::string_view fallback) {
    std::string value(trim_white(text_of(input, key)));
    if (value.empty()) value = fallback;
    if (value.size() > kMaxFontBytes || !plain_font_family(value))
        return std::unexpected(fmt::format("`{}` must be a plain CSS font-family list.", key));
    return value;
}

std::int64_t read_radius(const Json& input) {
    auto it = input.find("radius");
    if (it == input.end()) return 12;
    if (it->is_number_integer()) {
        // An unsigned number beyond the signed range counts as no number at all.
        if (it->is_number_unsigned() &&
            it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return 12;
        return std::clamp<std::int64_t>(it->get<std::int64_t>(), 0, 32);
    }
    return 12;
}

double read_opacity(const Json& input) {
    auto it = input.find("logo_opacity");
    if (it == input.end() || !it->is_number()) return 0.9;
    const double value = it->get<double>();
    if (std::isnan(value)) return 0.9;
    return std::clamp(value, 0.1, 1.0);
}

std::string colour_or_grey(const Json& palette, std::string_view key) {
    if (palette.is_object()) {
        auto it = palette.find(key);
        if (it != palette.end() && it->is_string()) return it->get<std::string>();
    }
    return "#808080";
}

std::string base64_of(std::string_view bytes) {
    return base64_encode({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
    return bytes.size() >= prefix.size() && bytes.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> svg_problem(std::string_view bytes) {
    std::string text = ascii_lower(std::string(trim_white(bytes)));
    if (!(text.starts_with("<svg") || text.starts_with("<?xml")) || !text.ends_with("</svg>") ||
        text.size() < 6)
        return "The SVG logo must be one complete <svg>…</svg> element.";
    // Namespace declarations name the W3C's addresses; they load nothing.
    constexpr std::string_view kW3c = "http://www.w3.org/";
    for (std::size_t at = text.find(kW3c); at != std::string::npos; at = text.find(kW3c, at))
        text.erase(at, kW3c.size());
    for (std::string_view banned : {"<script", "<foreignobject", "<iframe", "<image",
                                    "javascript:", "http://", "https://", "@import", "<!entity", "<!doctype"})
        if (text.find(banned) != std::string::npos)
            return fmt::format("The SVG logo must be self-contained: remove `{}`.", banned);
    return std::nullopt;
}

}  // namespace

std::string name_slug(std::string_view name) {
    const std::string lower = unicode_lower(name).value_or(ascii_lower(std::string(name)));
    std::string slug;
    for (char c : lower) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            slug += c;
        else if (!slug.empty() && slug.back() != '-')
            slug += '-';
    }
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
    return slug;
}

std::string custom_theme_id(std::string_view name) {
    std::string slug = name_slug(name);
    return "custom-" + (slug.empty() ? std::string("theme") : slug);
}

bool plain_font_family(std::string_view text) {
    if (!valid_utf8(text)) return false;
    // A quote opens a family name that the same quote closes (the other kind is a letter inside it): a quote
    // left open would swallow the rest of the theme's CSS.
    char32_t open_quote = 0;
    for (char32_t c : utf8_decode(text)) {
        if (c == U'"' || c == U'\'') {
            if (open_quote == 0)
                open_quote = c;
            else if (open_quote == c)
                open_quote = 0;
            continue;
        }
        if (c < 0x80) {
            const char a = static_cast<char>(c);
            if ((a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9')) continue;
            if (std::string_view(" ,-._").find(a) != std::string_view::npos) continue;
            return false;
        }
        if (!is_alphanumeric(c)) return false;
    }
    return open_quote == 0;
}

std::expected<Json, std::string> theme_from_json(const Json& input) {
    static const Json kEmpty = Json::object();
    const Json& in = input.is_object() ? input : kEmpty;
    Json theme = Json::object();

    const std::string name = first_chars(trim_white(text_of(in, "name")), 40);
    if (name.empty()) return std::unexpected(std::string("Missing `name`."));
    theme["name"] = name;
    theme["about"] = first_chars(trim_white(text_of(in, "about")), 200);

    auto light_in = in.find("light");
    if (light_in == in.end() || !light_in->is_object())
        return std::unexpected(std::string("Missing `light` palette."));
    auto light = TRY(read_palette(*light_in, "light"));
    auto dark_in = in.find("dark");
    Json dark_value = light;
    if (dark_in != in.end() && dark_in->is_object()) {
        auto dark = TRY(read_palette(*dark_in, "dark"));
        dark_value = std::move(dark);
    }
    theme["light"] = light;
    theme["dark"] = dark_value;

    auto font = TRY(read_font(in, "font", kDefaultFont));
    auto display = TRY(read_font(in, "display_font", font));
    auto mono = TRY(read_font(in, "mono_font", kDefaultMono));
    theme["font"] = font;
    theme["display_font"] = display;
    theme["mono_font"] = mono;

    theme["radius"] = read_radius(in);

    std::string shadow = "soft";
    if (auto it = in.find("shadow"); it != in.end() && it->is_string()) shadow = it->get<std::string>();
    if (shadow != "none" && shadow != "soft" && shadow != "strong")
        return std::unexpected(fmt::format("`shadow` must be none, soft or strong, got \"{}\".", shadow));
    theme["shadow"] = shadow;

    theme["logo"] = nullptr;
    const std::string logo_svg = text_of(in, "logo_svg");
    if (std::string_view svg = trim_white(logo_svg); !svg.empty()) {
        auto logo = TRY(check_theme_logo(svg));
        theme["logo"] = logo;
    }
    theme["logo_opacity"] = read_opacity(in);
    theme["swatch"] = theme_swatch(light, dark_value);
    return theme;
}

std::expected<std::string, std::string> check_theme_logo(std::string_view bytes) {
    if (bytes.size() > kMaxLogoBytes)
        return std::unexpected(fmt::format(
            "The logo is {} KB; the limit is 500 KB. Use a smaller image or an SVG.", bytes.size() / 1024));
    std::string_view type;
    if (bytes.size() >= 8 && starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"))
        type = "image/png";
    else if (bytes.size() >= 3 && starts_with_bytes(bytes, "\xff\xd8\xff"))
        type = "image/jpeg";
    else if (bytes.size() >= 6 && (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")))
        type = "image/gif";
    else if (bytes.size() > 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP")
        type = "image/webp";
    else {
        if (!valid_utf8(bytes))
            return std::unexpected(std::string("The logo is not a PNG, JPEG, WebP, GIF or SVG image."));
        if (auto problem = svg_problem(bytes)) return std::unexpected(std::move(*problem));
        type = "image/svg+xml";
    }
    return fmt::format("data:{};base64,{}", type, base64_of(bytes));
}

std::string theme_swatch(const Json& light, const Json& dark) {
    constexpr std::array<std::string_view, 7> kStripes = {"bg", "surface", "surface_2", "muted",
                                                          "fg", "accent",  "danger"};
    std::string svg =
        R"svg(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 84 36" width="84" height="36">)svg"
        R"svg(<clipPath id="c"><rect width="84" height="36" rx="6"/></clipPath><g clip-path="url(#c)">)svg";
    int y = 0;
    for (const Json* palette : {&light, &dark}) {
        int x = 0;
        for (std::string_view key : kStripes) {
            svg += fmt::format(R"svg(<rect x="{}" y="{}" width="12" height="18" fill="{}"/>)svg", x, y,
                               colour_or_grey(*palette, key));
            x += 12;
        }
        y += 18;
    }
    svg += fmt::format(
        R"svg(</g><rect x=".5" y=".5" width="83" height="35" rx="5.5" fill="none" stroke="{}"/></svg>)svg",
        colour_or_grey(light, "border"));
    return "data:image/svg+xml;base64," + base64_of(svg);
}

bool id_begins(const Json& entry, std::string_view prefix) {
    if (!entry.is_object()) return false;
    auto it = entry.find("id");
    return it != entry.end() && it->is_string() && it->get_ref<const std::string&>().starts_with(prefix);
}

std::vector<Json> custom_themes_from_text(std::string_view stored) {
    std::vector<Json> list;
    auto value = parse_json(stored);
    if (!value || !value->is_array()) return list;
    for (Json& entry : *value)
        if (id_begins(entry, "custom-")) list.push_back(std::move(entry));
    return list;
}

void replace_or_append(std::vector<Json>& list, Json entry) {
    const Json id = entry.value("id", Json());
    bool was_public = false;
    std::erase_if(list, [&](const Json& old) {
        if (!old.is_object() || old.value("id", Json()) != id) return false;
        if (old.value("public", Json()) == true) was_public = true;
        return true;
    });
    if (was_public) entry["public"] = true;
    list.push_back(std::move(entry));
}

}  // namespace brelin::theme

namespace brelin::theme {
namespace {

bool colour_like(const Json& value) {
    if (!value.is_string()) return false;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() < 4 || text.size() > 9 || text[0] != '#') return false;
    return std::all_of(text.begin() + 1, text.end(), is_hex_digit);
}

bool logo_like(const Json& logo) {
    if (logo.is_null()) return true;
    if (!logo.is_string()) return false;
    const std::string& text = logo.get_ref<const std::string&>();
    std::string_view rest;
    for (std::string_view type : {"png", "jpeg", "gif", "webp", "svg+xml"}) {
        const std::string prefix = fmt::format("data:image/{};base64,", type);
        if (text.starts_with(prefix)) rest = std::string_view(text).substr(prefix.size());
    }
    if (rest.empty() || rest.size() > (kMaxLogoBytes + 2) / 3 * 4) return false;
    return std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
               c == '/' || c == '=';
    });
}

}  // namespace

bool passes_page_check(const Json& theme, std::string_view prefix) {
    if (!theme.is_object() || !id_begins(theme, prefix)) return false;
    const std::string& id = theme["id"].get_ref<const std::string&>();
    if (id.size() == prefix.size()) return false;
    for (char c : std::string_view(id).substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    auto name = theme.find("name");
    if (name == theme.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return false;
    for (const char* palette : {"light", "dark"}) {
        auto it = theme.find(palette);
        if (it == theme.end() || !it->is_object()) return false;
        for (std::string_view key : kPaletteKeys) {
            auto colour = it->find(key);
            if (colour == it->end() || !colour_like(*colour)) return false;
        }
    }
    for (const char* key : {"font", "display_font", "mono_font"}) {
        auto it = theme.find(key);
        if (it == theme.end() || !it->is_string()) return false;
        if (it->get_ref<const std::string&>().find_first_of("{}<>;@\\") != std::string::npos) return false;
    }
    auto radius = theme.find("radius");
    if (radius == theme.end() || !radius->is_number() || !std::isfinite(radius->get<double>())) return false;
    auto opacity = theme.find("logo_opacity");
    if (opacity != theme.end() && !opacity->is_null() &&
        (!opacity->is_number() || !std::isfinite(opacity->get<double>())))
        return false;
    auto logo = theme.find("logo");
    return logo == theme.end() || logo_like(*logo);
}

}  // namespace brelin::theme
