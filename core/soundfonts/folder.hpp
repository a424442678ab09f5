#pragma once
// The soundfonts folder ("soundfonts" in the data folder): installed fonts as "<id>.sf", the list of fonts
// the person added ("added.json", kept by the rules of every added list: core/speech/added_list.hpp), the
// look-up of a font by id, the font in use, the running downloads and the list the page receives.
//
// Thread-safe.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/speech/download_registry.hpp"

namespace brelin::soundfonts {

// "soundfonts" in the data folder.
std::filesystem::path soundfonts_dir();
// <id>.sf, <id>.tmp and <id>.part in the folder. Callers pass valid ids only.
std::filesystem::path soundfont_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path temporary_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path part_path(const std::filesystem::path& dir, std::string_view id);

// True for the built-in font; false for an invalid id; else whether "<id>.sf" is a regular file.
bool soundfont_installed(const std::filesystem::path& dir, std::string_view id);

struct FoundSoundfont {
    Entry entry;
    SoundfontKind kind = SoundfontKind::added;
};
// The built-in font, else the first catalogue row, else the first "added.json" entry with the id.
std::optional<FoundSoundfont> lookup_soundfont(const std::filesystem::path& dir, std::string_view id);
// The same; "No SoundFont by that name." when there is none.
std::expected<FoundSoundfont, std::string> find_soundfont(const std::filesystem::path& dir,
                                                          std::string_view id);

// The configured id when it is installed and known; otherwise the built-in font's id.
std::string current_soundfont_id(const std::filesystem::path& dir,
                                 const std::optional<std::string>& configured);

// "added.json": its valid entries in file order (empty when missing or unreadable), replaced whole, changed
// under the folder's lock, entries removed by id. Errors are "Could not save: …".
std::vector<Entry> read_added_soundfonts(const std::filesystem::path& dir);
std::expected<void, std::string> write_added_soundfonts(const std::filesystem::path& dir,
                                                        const std::vector<Entry>& entries);
std::expected<void, std::string> change_added_soundfonts(
    const std::filesystem::path& dir,
    const std::function<std::expected<void, std::string>(std::vector<Entry>&)>& change);
std::expected<void, std::string> remove_added_soundfont(const std::filesystem::path& dir,
                                                        std::string_view id);
// The text of "added.json": a two-space indented array, keys in field order.
std::string added_soundfonts_text(const std::vector<Entry>& entries);
// "added.json" read into entries (nothing filtered), or why not.
std::expected<std::vector<Entry>, std::string> parse_added_soundfonts(std::string_view json_text);

// Removes "<id>.sf": nothing to do for an invalid id, the built-in font or a missing file; "Could not
// delete: …" on another failure.
std::expected<void, std::string> delete_soundfont_file(const std::filesystem::path& dir, std::string_view id);

// The downloads of fonts now running: id to cancel flag.
speech::DownloadRegistry& soundfont_downloads();

// The list the page receives: {"fonts": [entry keys, "kind", "downloaded", "current"], "downloading": [ids]}
// with the built-in font first, then the catalogue, then "added.json"; downloading ids in byte order.
OrderedJson soundfont_list_view(const std::filesystem::path& dir,
                                const std::optional<std::string>& configured);

}  // namespace brelin::soundfonts
