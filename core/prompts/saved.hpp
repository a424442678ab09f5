#pragma once
// The person's own system prompts, the active prompt and the edited parts of any prompt, kept as small JSON
// files in the prompts folder ("prompts" in the data folder): "index.json" lists the own prompts and the
// active one; "<id>.json" holds the parts of a prompt whose parts are stored.
//
// Thread-safe: one process-wide lock covers each read-change-write of the folder. Files are written to a
// temporary file and renamed into place. Failure texts are whole sentences for the person.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prompts/parts.hpp"

namespace brelin::prompts {

// An own prompt.
struct Custom {
    std::string id;
    std::string name;

    bool operator==(const Custom&) const = default;
};

struct Index {
    std::optional<std::string> default_id;  // "default" in the file: the active prompt
    std::vector<Custom> prompts;            // in creation order

    bool operator==(const Index&) const = default;
};

struct SystemPromptEntry {
    std::string id;
    std::string name;
    std::size_t chars = 0;  // characters of the current text
    bool builtin = false;
    bool changed = false;  // a built-in prompt whose current text differs from the built-in one
    bool active = false;

    bool operator==(const SystemPromptEntry&) const = default;
};

using Status = std::expected<void, std::string>;

// The prompts folder in `data_dir`; migrates an old "system.md" of `data_dir` first.
std::filesystem::path prompts_dir(const std::filesystem::path& data_dir);
namespace detail {
// The same, given the text of the built-in prompt "original" the old file is compared with. Without it the
// old file stays unmoved (one "moxalt: " line).
std::filesystem::path prompts_dir_migrating(const std::filesystem::path& data_dir,
                                            std::optional<std::string_view> original);
}  // namespace detail
// The same in the program's data folder.
std::filesystem::path prompts_dir();

// A missing, unreadable or malformed index reads as empty.
Index load_prompts_index(const std::filesystem::path& folder);
// Writes the index whole; a malformed "index.json" is kept as "index.json.bad" first.
Status save_prompts_index(const std::filesystem::path& folder, const Index& index);
// The id names a built-in prompt or an own one.
Status check_system_prompt(const std::filesystem::path& folder, std::string_view id);
// Adds an own prompt (no parts). Gives its id.
std::expected<std::string, std::string> save_new_system_prompt(const std::filesystem::path& folder,
                                                               std::string_view name);
// Adds an own prompt with the seven default parts.
std::expected<std::string, std::string> new_system_prompt_with_defaults(const std::filesystem::path& folder,
                                                                        std::string_view name);
Status set_active_prompt(const std::filesystem::path& folder, std::string_view id);
// The name the settings commands know it by.
inline Status set_default_prompt(const std::filesystem::path& folder, std::string_view id) {
    return set_active_prompt(folder, id);
}
// The active prompt's id; "compact" when none (or an unknown one) is chosen.
std::string active_prompt_name(const std::filesystem::path& folder);
std::optional<std::string> prompt_display_name(const std::filesystem::path& folder, std::string_view id);
inline std::optional<std::string> system_prompt_name(const std::filesystem::path& folder,
                                                     std::string_view id) {
    return prompt_display_name(folder, id);
}
// The six built-in prompts, then the own ones in index order.
std::vector<SystemPromptEntry> system_prompt_list(const std::filesystem::path& folder);
std::optional<std::string> prompt_text_from_parts(const std::filesystem::path& folder, std::string_view id);
SystemPromptEntry system_prompt_entry(const std::filesystem::path& folder, std::string_view active_id,
                                      std::string_view id, std::string_view name,
                                      std::optional<std::string_view> builtin_text);
// Renames an own prompt: "Give the prompt a name." for a blank name, "Built-in prompts cannot be renamed."
// for any id that is not an own prompt. Two own prompts may share a name.
Status rename_saved_prompt(const std::filesystem::path& folder, std::string_view id, std::string_view name);
Status delete_saved_prompt(const std::filesystem::path& folder, std::string_view id);
// The prompt's parts, or none when there is no such prompt or it has no parts.
std::optional<std::vector<Part>> prompt_parts(const std::filesystem::path& folder, std::string_view id);
Status save_prompt_parts(const std::filesystem::path& folder, std::string_view id, std::vector<Part> parts);

// The id for a new own prompt at `clock_nanos`: "p-" and the low 48 bits in 12 hex digits, counted up past
// ids the index already holds.
std::string new_prompt_id(const Index& index, std::uint64_t clock_nanos);

// Whether an id may become a file name: a built-in id or "p-" and 12 lower-case hex digits.
bool is_storable_prompt_id(std::string_view id);

// The text for an unknown prompt: "There is no system prompt "<id>"."
std::string no_such_prompt(std::string_view id);

}  // namespace brelin::prompts
