#include "core/prompts/saved.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/prompts/text_util.hpp"

namespace brelin::prompts {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFile = "index.json";
constexpr std::string_view kDefaultPrompt = "compact";

// One lock for every read-change-write of the prompts folder. Recursive: operations build on each other.
std::recursive_mutex& folder_lock() {
    static std::recursive_mutex lock;
    return lock;
}

// A prompt file or the index; far larger than any of them, so a file past it is not one of ours.
constexpr std::size_t kMaxPromptFileBytes = 16 * 1024 * 1024;

std::optional<std::string> read_text(const fs::path& path) {
    auto text = read_regular_file(path, kMaxPromptFileBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

Status write_whole(const fs::path& path, std::string_view text) {
    if (auto made = create_private_folders(path.parent_path()); !made)
        return std::unexpected(made.error().text());
    if (auto written = write_file_atomic(path, text); !written)
        return std::unexpected(written.error().text());
    return {};
}

// "a.md" → "a.md.migrated"; failures are ignored (the callers go on either way).
void mark_migrated(const fs::path& path) {
    std::error_code ec;
    fs::rename(path, fs::path(path.string() + ".migrated"), ec);
}

// Index as read from text; none when the text is not a well-formed index.
std::optional<Index> parse_index(std::string_view text) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    Index index;
    auto default_id = optional_string(*json, "default");
    if (!default_id) return std::nullopt;
    index.default_id = *default_id;
    if (auto it = json->find("prompts"); it != json->end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& entry : *it) {
            if (!entry.is_object()) return std::nullopt;
            auto id = get_string(entry, "id");
            auto name = get_string(entry, "name");
            if (!id || !name) return std::nullopt;
            index.prompts.push_back({*id, *name});
        }
    }
    return index;
}

std::optional<std::vector<Part>> parse_saved(std::string_view text) {
    auto json = parse_json(text);
    if (!json || !json->is_object()) return std::nullopt;
    std::vector<Part> parts;
    if (auto it = json->find("parts"); it != json->end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& entry : *it) {
            if (!entry.is_object()) return std::nullopt;
            auto block = optional_string(entry, "block");
            auto own = optional_string(entry, "text");
            if (!block || !own) return std::nullopt;
            parts.push_back({*block, *own});
        }
    }
    return parts;
}

std::string index_json(const Index& index) {
    OrderedJson json = OrderedJson::object();
    json["default"] = index.default_id ? OrderedJson(*index.default_id) : OrderedJson(nullptr);
    json["prompts"] = OrderedJson::array();
    for (const auto& custom : index.prompts) {
        OrderedJson entry = OrderedJson::object();
        entry["id"] = custom.id;
        entry["name"] = custom.name;
        json["prompts"].push_back(std::move(entry));
    }
    return to_json_pretty(json);
}

std::string saved_json(const std::vector<Part>& parts) {
    OrderedJson json = OrderedJson::object();
    json["parts"] = OrderedJson::array();
    for (const auto& part : parts) {
        OrderedJson entry = OrderedJson::object();
        if (part.block) entry["block"] = *part.block;
        if (part.text) entry["text"] = *part.text;
        json["parts"].push_back(std::move(entry));
    }
    return to_json_pretty(json);
}

fs::path prompt_file(const fs::path& folder, std::string_view id, std::string_view extension) {
    return folder / fmt::format("{}.{}", id, extension);
}

bool index_has(const Index& index, std::string_view id) {
    for (const auto& custom : index.prompts) {
        if (custom.id == id) return true;
    }
    return false;
}

std::string id_from_clock(std::uint64_t value) {
    return fmt::format("p-{:012x}", value & 0xFFFF'FFFF'FFFFull);
}

}  // namespace

std::string new_prompt_id(const Index& index, std::uint64_t clock_nanos) {
    auto id = id_from_clock(clock_nanos);
    while (index_has(index, id)) id = id_from_clock(++clock_nanos);
    return id;
}

std::string no_such_prompt(std::string_view id) {
    return fmt::format("There is no system prompt \"{}\".", id);
}

bool is_storable_prompt_id(std::string_view id) {
    if (find_builtin_prompt(id)) return true;
    if (id.size() != 14 || !id.starts_with("p-")) return false;
    for (char c : id.substr(2)) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

fs::path prompts_dir(const fs::path& data_dir) {
    return detail::prompts_dir_migrating(data_dir, builtin_prompt_text("original"));
}

fs::path detail::prompts_dir_migrating(const fs::path& data_dir, std::optional<std::string_view> original) {
    std::lock_guard guard(folder_lock());
    auto folder = data_dir / "prompts";
    auto old_file = data_dir / "system.md";
    auto text = read_text(old_file);
    if (!text) return folder;
    if (!original) {
        // Without the built-in text an unchanged copy cannot be told from the person's own prompt: keep the
        // file where it is, for a later run to move.
        log_background(
            "system.md was not moved into the prompts: a built-in prompt of recipes.toml is "
            "missing: original");
        return folder;
    }
    auto trimmed = trim_white(*text);
    if (!trimmed.empty() && trimmed != trim_white(*original)) {
        auto id = save_new_system_prompt(folder, "My prompt");
        if (!id) return folder;
        auto hints = prompt_parts(folder, *id).value_or(std::vector<Part>{});
        if (!save_prompt_parts(folder, *id, text_to_parts(*text, hints))) return folder;
        if (!set_active_prompt(folder, *id)) return folder;
    }
    mark_migrated(old_file);
    return folder;
}

fs::path prompts_dir() {
    return prompts_dir(app_home_dir());
}

Index load_prompts_index(const fs::path& folder) {
    std::lock_guard guard(folder_lock());
    auto text = read_text(folder / kIndexFile);
    if (!text) return {};
    return parse_index(*text).value_or(Index{});
}

Status save_prompts_index(const fs::path& folder, const Index& index) {
    std::lock_guard guard(folder_lock());
    auto path = folder / kIndexFile;
    // Keep a malformed index for the person to recover from, instead of losing its entries silently.
    if (auto old = read_text(path); old && !parse_index(*old)) {
        (void)keep_aside(path, ".bad");
    }
    return write_whole(path, index_json(index));
}

Status check_system_prompt(const fs::path& folder, std::string_view id) {
    std::lock_guard guard(folder_lock());
    if (find_builtin_prompt(id)) return {};
    if (is_storable_prompt_id(id) && index_has(load_prompts_index(folder), id)) return {};
    if (const auto& fault = catalogue_fault()) {
        return std::unexpected(fmt::format("The built-in prompts could not be read ({}).", *fault));
    }
    return std::unexpected(no_such_prompt(id));
}

std::expected<std::string, std::string> save_new_system_prompt(const fs::path& folder,
                                                               std::string_view name) {
    auto trimmed = trim_white(name);
    if (trimmed.empty()) return std::unexpected("Give the prompt a name.");
    std::lock_guard guard(folder_lock());
    auto index = load_prompts_index(folder);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    auto id = new_prompt_id(index, nanos < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(nanos));
    index.prompts.push_back({id, std::string(trimmed)});
    TRY(save_prompts_index(folder, index));
    return id;
}

std::expected<std::string, std::string> new_system_prompt_with_defaults(const fs::path& folder,
                                                                        std::string_view name) {
    std::lock_guard guard(folder_lock());
    auto id = save_new_system_prompt(folder, name);
    if (!id) return id;
    static const std::vector<std::string> defaults = {
        "intro",      "how-to-respond", "building-the-interface", "fixing-reported-errors",
        "your-tools", "themes",         "design-systems"};
    if (auto saved = save_prompt_parts(folder, *id, blocks_as_parts(defaults)); !saved) {
        return std::unexpected(saved.error());
    }
    return id;
}

Status set_active_prompt(const fs::path& folder, std::string_view id) {
    std::lock_guard guard(folder_lock());
    if (auto checked = check_system_prompt(folder, id); !checked) return checked;
    auto index = load_prompts_index(folder);
    index.default_id = std::string(id);
    return save_prompts_index(folder, index);
}

std::string active_prompt_name(const fs::path& folder) {
    std::lock_guard guard(folder_lock());
    auto index = load_prompts_index(folder);
    if (index.default_id && check_system_prompt(folder, *index.default_id)) return *index.default_id;
    return std::string(kDefaultPrompt);
}

std::optional<std::string> prompt_display_name(const fs::path& folder, std::string_view id) {
    if (const auto* recipe = find_builtin_prompt(id)) return recipe->name;
    for (const auto& custom : load_prompts_index(folder).prompts) {
        if (custom.id == id) return custom.name;
    }
    return std::nullopt;
}

std::vector<SystemPromptEntry> system_prompt_list(const fs::path& folder) {
    std::lock_guard guard(folder_lock());
    auto active = active_prompt_name(folder);
    std::vector<SystemPromptEntry> list;
    for (const auto& recipe : builtin_recipes()) {
        list.push_back(
            system_prompt_entry(folder, active, recipe.id, recipe.name, builtin_prompt_text(recipe.id)));
    }
    for (const auto& custom : load_prompts_index(folder).prompts) {
        list.push_back(system_prompt_entry(folder, active, custom.id, custom.name, std::nullopt));
    }
    return list;
}

std::optional<std::string> prompt_text_from_parts(const fs::path& folder, std::string_view id) {
    auto parts = prompt_parts(folder, id);
    if (!parts) return std::nullopt;
    std::string text;
    append_part_texts(*parts, text);
    return text;
}

SystemPromptEntry system_prompt_entry(const fs::path& folder, std::string_view active_id, std::string_view id,
                                      std::string_view name, std::optional<std::string_view> builtin_text) {
    auto current = prompt_text_from_parts(folder, id).value_or(std::string{});
    SystemPromptEntry entry;
    entry.id = std::string(id);
    entry.name = std::string(name);
    entry.chars = char_count(current);
    entry.builtin = find_builtin_prompt(id) != nullptr;
    entry.changed = entry.builtin && builtin_text && current != *builtin_text;
    entry.active = active_id == id;
    return entry;
}

Status rename_saved_prompt(const fs::path& folder, std::string_view id, std::string_view name) {
    auto trimmed = trim_white(name);
    if (trimmed.empty()) return std::unexpected("Give the prompt a name.");
    std::lock_guard guard(folder_lock());
    auto index = load_prompts_index(folder);
    auto it =
        std::find_if(index.prompts.begin(), index.prompts.end(), [&](const Custom& c) { return c.id == id; });
    if (it == index.prompts.end()) return std::unexpected("Built-in prompts cannot be renamed.");
    it->name = std::string(trimmed);
    return save_prompts_index(folder, index);
}

Status delete_saved_prompt(const fs::path& folder, std::string_view id) {
    std::lock_guard guard(folder_lock());
    auto index = load_prompts_index(folder);
    auto before = index.prompts.size();
    std::erase_if(index.prompts, [&](const Custom& custom) { return custom.id == id; });
    if (index.prompts.size() == before) return std::unexpected("Built-in prompts cannot be deleted.");
    if (index.default_id == id) index.default_id.reset();
    if (auto saved = save_prompts_index(folder, index); !saved) return saved;
    if (is_storable_prompt_id(id)) {
        std::error_code ec;
        fs::remove(prompt_file(folder, id, "json"), ec);
        fs::remove(prompt_file(folder, id, "md"), ec);
    }
    return {};
}

std::optional<std::vector<Part>> prompt_parts(const fs::path& folder, std::string_view id) {
    std::lock_guard guard(folder_lock());
    if (!check_system_prompt(folder, id)) return std::nullopt;
    std::optional<std::vector<Part>> fallback;
    if (const auto* recipe = find_builtin_prompt(id)) fallback = blocks_as_parts(recipe->blocks);

    if (auto text = read_text(prompt_file(folder, id, "json"))) {
        if (auto saved = parse_saved(*text)) {
            auto parts = normalise_parts(std::move(*saved));
            if (!parts.empty()) return parts;
        }
    }
    auto md_path = prompt_file(folder, id, "md");
    if (auto text = read_text(md_path); text && !trim_white(*text).empty()) {
        auto hints = fallback.value_or(std::vector<Part>{});
        auto parts = text_to_parts(*text, hints);
        if (save_prompt_parts(folder, id, parts)) {
            mark_migrated(md_path);
            return parts;
        }
    }
    return fallback;
}

Status save_prompt_parts(const fs::path& folder, std::string_view id, std::vector<Part> parts) {
    std::lock_guard guard(folder_lock());
    if (auto checked = check_system_prompt(folder, id); !checked) return checked;
    parts = normalise_parts(std::move(parts));
    std::string joined;
    append_part_texts(parts, joined);
    auto path = prompt_file(folder, id, "json");
    if (auto builtin = builtin_prompt_text(id)) {
        if (parts.empty() || trim_white(joined) == trim_white(*builtin)) {
            std::error_code ec;
            fs::remove(path, ec);
            if (ec) return std::unexpected(ec.message());
            return {};
        }
    } else if (trim_white(joined).empty()) {
        return std::unexpected("A system prompt cannot be empty.");
    }
    return write_whole(path, saved_json(parts));
}

}  // namespace brelin::prompts
