/*
 * Answers questions about a folder of fonts: where a font's files lie, whether it is installed,
 * which record describes it and which font is in use. File states are looked up afresh on each
 * call, and every access to the added list goes through a newly built AddedList. Records come from
 * three sources, searched in a fixed order, and soundfont_list_view joins them with file and
 * download state for the page.
 */
#include "core/soundfonts/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/paths.hpp"
#include "core/speech/added_list.hpp"

namespace brelin::soundfonts {
namespace {

namespace fs = std::filesystem;

// Binds the shared list rules to fonts: how the text is parsed and written, and which entries
// count as valid. The id test matters because an id later becomes a file name, and
// parse_added_soundfonts itself lets a bad one through.
speech::AddedList<Entry> added_list(const fs::path& dir) {
    return speech::AddedList<Entry>(
        dir, parse_added_soundfonts, added_soundfonts_text,
        [](const Entry& entry) { return valid_soundfont_id(entry.id); }, "soundfonts");
}

// The id is joined unchecked, and a path's "/" operator drops `dir` when the right side is
// absolute, so the id must have passed valid_soundfont_id first.
fs::path file_in(const fs::path& dir, std::string_view id, std::string_view ending) {
    return dir / (std::string(id) + std::string(ending));
}

}  // namespace

fs::path soundfonts_dir() {
    return app_home_dir() / "soundfonts";
}

fs::path soundfont_path(const fs::path& dir, std::string_view id) {
    return file_in(dir, id, ".sf");
}

fs::path temporary_path(const fs::path& dir, std::string_view id) {
    return file_in(dir, id, ".tmp");
}

fs::path part_path(const fs::path& dir, std::string_view id) {
    return file_in(dir, id, ".part");
}

bool soundfont_installed(const fs::path& dir, std::string_view id) {
    if (id == kBuiltinId) return true;
    if (!valid_soundfont_id(id)) return false;
    // stat follows symbolic links, so a link to a regular file counts as installed; a folder of
    // that name does not.
    struct stat info {};
    return ::stat(soundfont_path(dir, id).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::optional<FoundSoundfont> lookup_soundfont(const fs::path& dir, std::string_view id) {
    if (id == kBuiltinId) return FoundSoundfont{builtin_soundfont(), SoundfontKind::builtin};
    // The catalogue is searched before the added list, so an added entry that shares a catalogue
    // id is never returned.
    for (const Entry& entry : soundfont_catalogue()) {
        if (entry.id == id) return FoundSoundfont{entry, SoundfontKind::curated};
    }
    for (Entry& entry : read_added_soundfonts(dir)) {
        if (entry.id == id) return FoundSoundfont{std::move(entry), SoundfontKind::added};
    }
    return std::nullopt;
}

std::expected<FoundSoundfont, std::string> find_soundfont(const fs::path& dir, std::string_view id) {
    auto found = lookup_soundfont(dir, id);
    if (!found) return std::unexpected(std::string("No SoundFont by that name."));
    return std::move(*found);
}

std::string current_soundfont_id(const fs::path& dir, const std::optional<std::string>& configured) {
    // Both tests are needed: a file can outlive its added entry, and an entry can exist before its
    // file. With "my-font" configured and my-font.sf present but no record of it, the answer is
    // "super-small".
    if (configured && soundfont_installed(dir, *configured) && lookup_soundfont(dir, *configured))
        return *configured;
    return std::string(kBuiltinId);
}

std::vector<Entry> read_added_soundfonts(const fs::path& dir) {
    return added_list(dir).read();
}

std::expected<void, std::string> write_added_soundfonts(const fs::path& dir,
                                                        const std::vector<Entry>& entries) {
    return added_list(dir).write(entries);
}

std::expected<void, std::string> change_added_soundfonts(
    const fs::path& dir, const std::function<std::expected<void, std::string>(std::vector<Entry>&)>& change) {
    return added_list(dir).change(change);
}

std::expected<void, std::string> remove_added_soundfont(const fs::path& dir, std::string_view id) {
    return added_list(dir).remove_if([id](const Entry& entry) { return entry.id == id; });
}

std::string added_soundfonts_text(const std::vector<Entry>& entries) {
    OrderedJson list = OrderedJson::array();
    for (const Entry& entry : entries) list.push_back(entry_json(entry));
    return to_json_pretty(list);
}

std::expected<std::vector<Entry>, std::string> parse_added_soundfonts(std::string_view json_text) {
    return speech::parse_added_array(json_text, entry_from_json);
}

std::expected<void, std::string> delete_soundfont_file(const fs::path& dir, std::string_view id) {
    // Tested before any path is built; these ids count as success because they have no file here
    // to remove.
    if (!valid_soundfont_id(id) || id == kBuiltinId) return {};
    std::error_code ec;
    fs::remove(soundfont_path(dir, id), ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected("Could not delete: " + ec.message());
    return {};
}

speech::DownloadRegistry& soundfont_downloads() {
    // Created on the first call and shared by the whole process, so whoever starts, cancels or
    // lists downloads sees the same set.
    static speech::DownloadRegistry registry;
    return registry;
}

OrderedJson soundfont_list_view(const fs::path& dir, const std::optional<std::string>& configured) {
    std::vector<std::string> downloading = soundfont_downloads().ids();
    std::sort(downloading.begin(), downloading.end());
    // Worked out once, so every row is compared with the same id even if the folder changes
    // meanwhile.
    const std::string current = current_soundfont_id(dir, configured);

    OrderedJson fonts = OrderedJson::array();
    auto add = [&](const Entry& entry, SoundfontKind kind) {
        OrderedJson item = entry_json(entry);
        item["kind"] = kind_word(kind);
        item["downloaded"] = soundfont_installed(dir, entry.id);
        item["current"] = entry.id == current;
        fonts.push_back(std::move(item));
    };
    add(builtin_soundfont(), SoundfontKind::builtin);
    for (const Entry& entry : soundfont_catalogue()) add(entry, SoundfontKind::curated);
    for (const Entry& entry : read_added_soundfonts(dir)) add(entry, SoundfontKind::added);

    OrderedJson list = OrderedJson::object();
    list["fonts"] = std::move(fonts);
    list["downloading"] = std::move(downloading);
    return list;
}

}  // namespace brelin::soundfonts
