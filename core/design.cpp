/*
 * Turns loosely shaped JSON into checked design systems, then stores, finds and prints them.
 * parse_design_system is the gate for the built-in catalogue and for systems added from another
 * person. The person's stored list is only filtered by id prefix, so lookups and the Markdown
 * output read fields through text_of and array_or_empty, which turn missing or wrongly typed ones
 * into empty ones. Ids derive from names, and built-in ids displace equal personal ones when the
 * lists are joined. The only shared state is the built-in list, filled on first use.
 */
#include "core/design.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/design_embedded.hpp"
#include "core/theme.hpp"

namespace brelin::design {
namespace {

// This limit and the two below are repeated as plain numbers in the refusal texts of
// parse_design_system, so change both together.
constexpr std::size_t kMaxColours = 48;
constexpr std::size_t kMaxFonts = 8;
constexpr std::size_t kMaxGuideChars = 30'000;

std::string text_of(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Trimmed, then cut to its first `count` characters.
std::string field(const Json& object, std::string_view key, std::size_t count) {
    return first_chars(trim_white(text_of(object, key)), count);
}

std::size_t char_count(std::string_view text) {
    // Counts decoded characters, not bytes: "é" takes two bytes in UTF-8 but counts once.
    return utf8_decode(text).size();
}

bool hex_value(std::string_view value) {
    // The sizes include the hash: #rgb, #rrggbb and #rrggbbaa pass, #rgba does not. Testing the
    // size first also keeps value[0] valid for an empty text.
    if (value.size() != 4 && value.size() != 7 && value.size() != 9) return false;
    if (value[0] != '#') return false;
    return std::all_of(value.begin() + 1, value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string ascii_lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const Json& array_or_empty(const Json& object, std::string_view key) {
    // Static because a reference is returned, so the empty array must outlive the call. The other
    // branch refers into `object`, which the caller must keep alive while using the result.
    static const Json kEmpty = Json::array();
    if (!object.is_object()) return kEmpty;
    auto it = object.find(key);
    return it != object.end() && it->is_array() ? *it : kEmpty;
}

std::string id_of(const Json& entry) {
    return text_of(entry, "id");
}

bool same_content(const Json& a, const Json& b) {
    // Name and id are left out, so a system renamed on adding is still recognised later. A missing
    // key reads as null, which differs from the empty text a parsed system holds. Both arguments
    // must be objects, as value() throws on other types.
    for (std::string_view key : {"about", "source", "colors", "fonts", "guide"})
        if (a.value(std::string(key), Json()) != b.value(std::string(key), Json())) return false;
    return true;
}

}  // namespace

std::string design_system_id(std::string_view name) {
    std::string slug = theme::name_slug(name);
    return "ds-" + (slug.empty() ? std::string("design") : slug);
}

std::expected<Json, std::string> parse_design_system(const Json& input) {
    const std::string name = field(input, "name", 60);
    if (name.empty()) return std::unexpected(std::string("Missing `name`."));

    Json colours = Json::array();
    for (const Json& entry : array_or_empty(input, "colors")) {
        const std::string colour_name = field(entry, "name", 40);
        if (colour_name.empty()) return std::unexpected(std::string("Every color needs a `name`."));
        // Trimmed but not cut, unlike the other fields: a cut could turn an overlong value into a
        // valid colour.
        const std::string value(trim_white(text_of(entry, "value")));
        if (!hex_value(value))
            return std::unexpected(fmt::format(
                "The color \"{}\" must be a hex value like #e61a27, got \"{}\".", colour_name, value));
        colours.push_back(
            {{"name", colour_name}, {"value", ascii_lower(value)}, {"use", field(entry, "use", 160)}});
    }
    // At least one colour is required, while fonts may be empty. The counts are checked after the
    // loop, so a faulty entry is reported before an excess of them.
    if (colours.empty()) return std::unexpected(std::string("Give at least one color in `colors`."));
    if (colours.size() > kMaxColours) return std::unexpected(std::string("Keep `colors` to 48 or fewer."));

    Json fonts = Json::array();
    for (const Json& entry : array_or_empty(input, "fonts")) {
        const std::string role = field(entry, "role", 40);
        if (role.empty()) return std::unexpected(std::string("Every font needs a `role`."));
        const std::string family = field(entry, "family", 200);
        if (family.empty() || !theme::plain_font_family(family))
            return std::unexpected(
                fmt::format("The font \"{}\" must be a plain CSS font-family list.", role));
        fonts.push_back({{"role", role}, {"family", family}, {"use", field(entry, "use", 160)}});
    }
    if (fonts.size() > kMaxFonts) return std::unexpected(std::string("Keep `fonts` to 8 or fewer."));

    // An overlong guide is refused, whereas the short fields are silently cut.
    std::string guide(trim_white(text_of(input, "guide")));
    if (char_count(guide) > kMaxGuideChars)
        return std::unexpected(std::string("`guide` is too long; keep it under 30000 characters."));

    // Built from nothing, so unknown keys and any `id` in the input are dropped.
    Json system = Json::object();
    system["id"] = design_system_id(name);
    system["name"] = name;
    system["about"] = field(input, "about", 300);
    system["source"] = field(input, "source", 500);
    system["colors"] = std::move(colours);
    system["fonts"] = std::move(fonts);
    system["guide"] = std::move(guide);
    return system;
}

std::string_view design_systems_catalogue() {
    return embedded_design_systems();
}

std::expected<std::vector<Json>, std::string> read_catalogue(std::string_view text) {
    auto value = parse_json(text);
    if (!value || !value->is_array())
        return std::unexpected(std::string("core/design-systems.json is a JSON array"));
    std::vector<Json> list;
    for (const Json& entry : *value) {
        auto system = parse_design_system(entry);
        // One faulty entry fails the whole catalogue; the entries read so far are discarded.
        if (!system) return std::unexpected("a built-in design system is valid: " + system.error());
        (*system)["builtin"] = true;
        list.push_back(std::move(*system));
    }
    return list;
}

const std::vector<Json>& builtin_design_systems() {
    // The language runs this initialiser once, even when several threads arrive together. A failed
    // read is kept as well: the list then stays empty until the program ends.
    static const std::vector<Json> list = [] {
        auto read = read_catalogue(design_systems_catalogue());
        // The catalogue is the program's own data; its tests keep it readable.
        if (!read) {
            fmt::print(stderr, "moxalt: {}\n", read.error());
            return std::vector<Json>();
        }
        return std::move(*read);
    }();
    return list;
}

bool is_builtin_design_system_id(std::string_view id) {
    // No older stored data names other ids, so only the built-in ids are reserved.
    const auto& builtins = builtin_design_systems();
    return std::any_of(builtins.begin(), builtins.end(), [&](const Json& b) { return id_of(b) == id; });
}

std::string migrate_design_system_id(std::string_view id) {
    // Each id maps to itself. choice_from_text passes the stored selection through here.
    return std::string(id);
}

std::vector<Json> user_design_systems_from_text(std::string_view stored) {
    std::vector<Json> list;
    auto value = parse_json(stored);
    if (!value || !value->is_array()) return list;
    // Only the id prefix is checked and the entry is kept as stored, so later code cannot take its
    // other fields for granted.
    for (Json& entry : *value)
        if (theme::id_begins(entry, "ds-")) list.push_back(std::move(entry));
    return list;
}

std::vector<Json> all_design_systems(const std::vector<Json>& user) {
    std::vector<Json> all;
    // Leaving out personal entries with a built-in id keeps that id pointing at the built-in
    // system. Personal entries come first, so find_for_model prefers them when a name fits both.
    for (const Json& entry : user)
        if (!is_builtin_design_system_id(id_of(entry))) all.push_back(entry);
    const auto& builtins = builtin_design_systems();
    all.insert(all.end(), builtins.begin(), builtins.end());
    return all;
}

std::optional<std::string> raw_selected(std::optional<std::string_view> stored) {
    // Absent text, broken JSON, a non-object and a `selected` that is no text all give none. That
    // includes the null which choice_text writes when nothing is selected.
    if (!stored) return std::nullopt;
    auto value = parse_json(*stored);
    if (!value || !value->is_object()) return std::nullopt;
    auto it = value->find("selected");
    if (it == value->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Choice choice_from_text(std::optional<std::string_view> stored) {
    Choice choice;
    if (auto selected = raw_selected(stored)) choice.selected = migrate_design_system_id(*selected);
    if (stored) {
        auto value = parse_json(*stored);
        // Comparing JSON values instead of converting to bool avoids an exception on a stored
        // "yes" or null: whatever is not the boolean true counts as not skipped.
        if (value && value->is_object()) choice.skipped = value->value("skipped", Json()) == true;
    }
    return choice;
}

std::string choice_text(const Choice& choice) {
    Json value = Json::object();
    value["selected"] = choice.selected ? Json(*choice.selected) : Json();
    value["skipped"] = choice.skipped;
    return to_json_text(value);
}

std::optional<Json> find_for_model(const std::vector<Json>& all, std::string_view text) {
    // If lower-casing gives no result, the trimmed text is compared as it stands.
    const std::string wanted = unicode_lower(trim_white(text)).value_or(std::string(trim_white(text)));
    const std::string id = design_system_id(wanted);
    // Each entry is tried by id and by name before the next, so an earlier match by name beats a
    // later one by id.
    for (const Json& entry : all) {
        if (id_of(entry) == id) return entry;
        const std::string name = text_of(entry, "name");
        if (unicode_lower(name).value_or(name) == wanted) return entry;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> add_public_design_system(std::vector<Json>& list, const Json& other) {
    // Normalised before the comparison: otherwise untrimmed text or upper-case hex digits would
    // make the same system look new.
    auto read = TRY(parse_design_system(other));
    for (const Json& entry : list)
        if (same_content(entry, read)) return id_of(entry);
    const std::string name = read.at("name").get<std::string>();
    // Covers built-in ids too, since all_design_systems would leave out an entry that used one.
    auto taken = [&](const std::string& id) {
        return is_builtin_design_system_id(id) ||
               std::any_of(list.begin(), list.end(), [&](const Json& e) { return id_of(e) == id; });
    };
    std::string free_name = name;
    // Tests the id rather than the name, because different names can share a slug. If "Ocean" is
    // taken, "Ocean 2" is tried, then "Ocean 3".
    for (int n = 2; taken(design_system_id(free_name)); ++n) {
        const std::string suffix = fmt::format(" {}", n);
        // Keeps the numbered name within the parser's 60 characters: " 2" leaves 58 for the name,
        // " 10" leaves 57. Each round cuts the original name, so suffixes do not pile up.
        std::string start = first_chars(name, 60 - suffix.size());
        // The cut can end on a space, which would put two before the number.
        start = std::string(trim_white(start));
        free_name = start + suffix;
    }
    // Name and id change together, so the id stays the one derived from the name.
    read["name"] = free_name;
    read["id"] = design_system_id(free_name);
    const std::string id = design_system_id(free_name);
    list.push_back(std::move(read));
    return id;
}

std::string design_system_markdown(const Json& system) {
    std::string md = fmt::format("# {} design system\n", text_of(system, "name"));
    if (std::string about = text_of(system, "about"); !about.empty()) md += fmt::format("About: {}\n", about);
    if (std::string source = text_of(system, "source"); !source.empty())
        md += fmt::format("Based on: {}\n", source);
    // This heading is written even without colours, while the fonts and guide headings appear only
    // with content.
    md += "\n## Colors\n";
    for (const Json& colour : array_or_empty(system, "colors")) {
        md += fmt::format("- {} `{}`", text_of(colour, "name"), text_of(colour, "value"));
        if (std::string use = text_of(colour, "use"); !use.empty()) md += ": " + use;
        md += '\n';
    }
    const Json& fonts = array_or_empty(system, "fonts");
    if (!fonts.empty()) {
        md += "\n## Fonts\n";
        for (const Json& font : fonts) {
            md += fmt::format("- {} `{}`", text_of(font, "role"), text_of(font, "family"));
            if (std::string use = text_of(font, "use"); !use.empty()) md += ": " + use;
            md += '\n';
        }
    }
    if (std::string guide = text_of(system, "guide"); !guide.empty()) md += "\n## Guide\n" + guide + "\n";
    return md;
}

std::string design_systems_text(const std::vector<Json>& list) {
    std::string text;
    // An entry lacking a name or description still gets its line, with that part blank.
    for (const Json& system : list)
        text += fmt::format("- {}: {}\n", text_of(system, "name"), text_of(system, "about"));
    return text;
}

}  // namespace brelin::design
