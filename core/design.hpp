#pragma once
// Design systems: named colours with their uses, font stacks with their roles and a Markdown guide that the
// model follows when it builds apps. Reading and checking one, the built-in catalogue
// (core/design-systems.json, embedded), the person's list as the library metadata keeps it, and the Markdown
// the model reads.
//
// Pure functions; the catalogue is read once on first use by any thread. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace brelin::design {

// The library metadata keys of the person's design systems and of the choice for new apps.
inline constexpr std::string_view kDesignSystemsKey = "design_systems";
inline constexpr std::string_view kChoiceKey = "design_system_choice";

// "ds-" + the slug of the name, "ds-design" when the slug is empty.
std::string design_system_id(std::string_view name);

// The normalised design system (with `id`, without `builtin` and `public`), or the first problem's text.
std::expected<Json, std::string> parse_design_system(const Json& input);

// The built-in design systems in catalogue order, each with `builtin` true; read once.
const std::vector<Json>& builtin_design_systems();
// The catalogue's JSON text as embedded.
std::string_view design_systems_catalogue();
// Reads a catalogue text (for the embedded one and its tests).
std::expected<std::vector<Json>, std::string> read_catalogue(std::string_view text);

// True for the id of a built-in design system or an older id that one of them owns.
bool is_builtin_design_system_id(std::string_view id);
// The current id of an older built-in id; the id itself otherwise.
std::string migrate_design_system_id(std::string_view id);

// The person's list from the stored value: a value that is no JSON array reads as empty; entries whose id is
// not a text beginning "ds-" are dropped.
std::vector<Json> user_design_systems_from_text(std::string_view stored);
// The person's entries that do not use a built-in id, then the built-in ones.
std::vector<Json> all_design_systems(const std::vector<Json>& user);

struct Choice {
    std::optional<std::string> selected;
    bool skipped = false;
};
// The choice as stored (selected migrated, unchecked against the list): none selected for a value that does
// not parse.
Choice choice_from_text(std::optional<std::string_view> stored);
// The stored `selected` text before migration, for a rename that must follow it.
std::optional<std::string> raw_selected(std::optional<std::string_view> stored);
std::string choice_text(const Choice& choice);

// The first entry whose id is the id form of `text` or whose lower-cased name is the lower-cased text.
std::optional<Json> find_for_model(const std::vector<Json>& all, std::string_view text);

// Adds another person's design system to `list`: the id of an entry with the same content, else the free
// name ("<name> 2", "<name> 3", …) and id under which it is appended.
std::expected<std::string, std::string> add_public_design_system(std::vector<Json>& list, const Json& other);

std::string design_system_markdown(const Json& system);
// "- <name>: <about>" per design system.
std::string design_systems_text(const std::vector<Json>& list);

}  // namespace brelin::design
