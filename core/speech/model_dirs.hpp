#pragma once
// The two model folders ("speech" and "voices" in the data folder), the file names inside them, the list of
// models the person added ("added.json") and the operations every speech area uses on them.
//
// Thread-safe. Each change of a folder's "added.json" (read, change, write) runs under one process-wide lock
// of that folder and replaces the file in one step, so two commands never lose each other's entry. A list
// that exists but does not read is kept as "added.json.bad" before the next write, never silently replaced.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.hpp"
#include "core/json.hpp"
#include "core/speech/catalog.hpp"

namespace brelin::speech {

struct ModelDir {
    std::filesystem::path path;
    ModelKind kind = ModelKind::speech;
};

// "speech" and "voices" in the data folder.
ModelDir speech_dir();
ModelDir voices_dir();

// 1 to 64 characters of a-z, 0-9 and "-": tested before an id becomes a path.
bool valid_model_id(std::string_view id);

// <id>.bin in the speech folder, the folder <id> in the voices folder.
std::filesystem::path model_path(const ModelDir& dir, std::string_view id);
// <id>.bin.part: the unfinished download of either kind.
std::filesystem::path part_path(const ModelDir& dir, std::string_view id);
// <id>.onnx.json: a voice's settings file placed beside its model file while it is added.
std::filesystem::path onnx_json_path(const ModelDir& dir, std::string_view id);

// The length of the part file, 0 when it is missing or cannot be examined.
std::uint64_t partial_size(const ModelDir& dir, std::string_view id);
// Removes the part file, ignoring every failure.
void remove_part_file(const ModelDir& dir, std::string_view id);

// The entry with this id: the built-in catalogue of the folder's kind first, then "added.json".
std::optional<Entry> find_entry(const ModelDir& dir, std::string_view id);
// A valid id with an entry whose model_path exists (file or folder).
bool is_installed(const ModelDir& dir, std::string_view id);

// The entries of "added.json" in file order, less those with an invalid id or a built-in id; empty when the
// file is missing or does not read.
std::vector<Entry> read_added(const ModelDir& dir);

// The entry as a JSON object, its keys in field order.
OrderedJson entry_json(const Entry& entry);

// "added.json" read into entries (nothing filtered), or why not.
std::expected<std::vector<Entry>, std::string> parse_added(std::string_view json_text);
// The entries as "added.json" holds them: a two-space indented array, keys in field order.
std::string added_json_text(const std::vector<Entry>& entries);

// Replaces "added.json" with the list; "Could not save: …" on failure.
std::expected<void, std::string> write_added(const ModelDir& dir, const std::vector<Entry>& entries);
// Reads the list, lets `change` edit it and writes it back, all under the folder's lock. `change` answering
// an error writes nothing and answers that error.
std::expected<void, std::string> change_added(
    const ModelDir& dir, const std::function<std::expected<void, std::string>(std::vector<Entry>&)>& change);

// Removes the model's "added.json" entry, then its model_path, part file and settings file. An invalid id is
// passed over. "Could not delete: …" when a file cannot be removed.
std::expected<void, std::string> delete_model(const ModelDir& dir, std::string_view id);

// The bytes of every file under the folder; a symbolic link counts as itself, never its target. 0 for what
// cannot be listed.
std::uint64_t dir_tree_size(const std::filesystem::path& folder);

// Creates the folder and opens the part file for writing: appended to (it must exist) or made afresh.
std::expected<UniqueFd, std::string> open_part_file(const ModelDir& dir, std::string_view id, bool resume);

// An entry that must exist after a model was put in place.
std::expected<Entry, std::string> entry_or_not_installed(std::optional<Entry> entry);

// The entry of an id in the speech folder, else the voices folder.
std::expected<Entry, std::string> find_model(std::string_view id);
bool is_voice_model(std::string_view id);

// The configured id when it is installed; no fallback to another model.
std::optional<Entry> current_model(const ModelDir& dir, const std::optional<std::string>& configured);

// "listen" and "speak".
std::expected<ModelDir, std::string> model_dir_for_kind(std::string_view kind);

// Creates the folder and its parents (new ones private); "Could not save: …".
std::expected<void, std::string> create_model_folder(const std::filesystem::path& folder);

// "Could not save: ", "Could not read the file: ", "Could not delete: " with the system's text.
std::string could_not_save(std::string_view why);
std::string could_not_read(std::string_view why);

}  // namespace brelin::speech
