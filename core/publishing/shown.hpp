#pragma once
// What an app's page was seen to show (stored files, files of shared folders, pictures from the web), kept
// per app in the library's metadata under "app-shown:<id>" and tied to the exact page version that showed
// them, so that publishing that page carries those files too. Pure: reading, writing and adding to a record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelin::publish {

struct ShownFile {
    std::int64_t id = 0;
    bool operator==(const ShownFile&) const = default;
};
struct ShownFolder {
    std::string folder;
    std::string path;
    bool operator==(const ShownFolder&) const = default;
};
struct ShownWeb {
    std::string url;
    bool operator==(const ShownWeb&) const = default;
};
using Shown = std::variant<ShownFile, ShownFolder, ShownWeb>;

inline constexpr std::size_t kMaxShown = 500;

struct ShownRecord {
    std::string version;  // the content key of the page the entries belong to; empty when it holds nothing
    std::vector<Shown> shown;  // in the order first seen, no two equal
    bool operator==(const ShownRecord&) const = default;
};

// The metadata key of an app's record: "app-shown:" and the id in decimal.
std::string shown_key(std::int64_t app_id);

// FNV-1a 64 of the page as 16 lower-case hexadecimal digits, "-", and its length: "e71fa2190541574b-3".
std::string content_key(std::string_view page);

// Whether a media type, trimmed and lower-cased, begins with "image/"; an absent one is not.
bool is_image_mime(std::optional<std::string_view> mime);

// The stored text of a record, or none when the key is unset. Anything unreadable is the empty record.
ShownRecord read_shown_record(std::optional<std::string_view> stored);

// The compact text that is stored: {"version":…,"shown":[{"kind":"file","id":…}, …]}.
std::string shown_record_text(const ShownRecord& record);

// The entries of the record when it belongs to exactly this page, else none.
std::vector<Shown> shown_for_page(const ShownRecord& record, std::string_view page);

// Adds what a page of content key `version` showed: a record of another version starts again; an entry
// already there, or a full list, leaves it alone. Answers whether the record changed (and must be written).
bool add_shown(ShownRecord& record, std::string_view version, Shown entry);

}  // namespace brelin::publish
