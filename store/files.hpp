#pragma once
// Stored files ("virtual files") and their folders: the records, their JSON form, file kinds and the rule
// for the names of stored files and folders.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct VFile {
    std::int64_t id = 0;
    std::string name;
    std::optional<std::int64_t> folder_id;  // none for the root
    std::string mime;
    std::string kind;  // file_kind of mime and name; derived, not stored
    std::int64_t size = 0;
    std::string sha256;
    std::string description;
    std::vector<std::string> tags;
    std::string source;
    std::optional<std::string> source_path;
    std::optional<std::int64_t> original_modified_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> last_opened_at;
    std::int64_t open_count = 0;

    friend bool operator==(const VFile&, const VFile&) = default;
};

struct VFolder {
    std::int64_t id = 0;
    std::optional<std::int64_t> parent_id;  // none for a folder in the root
    std::string name;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    friend bool operator==(const VFolder&, const VFolder&) = default;
};

// One page of a stored-file listing.
struct VFilePage {
    std::vector<VFile> files;
    std::optional<std::int64_t> next;  // present only when below `total`
    std::int64_t total = 0;
};

// The pieces between commas, empty pieces dropped, nothing trimmed.
std::vector<std::string> split_tags(std::string_view tags);

// "image", "audio", "video", "archive", "document", "text" or "other": by the media type's major type,
// else by the name's extension.
std::string file_kind(std::string_view mime, std::string_view name);

// The text shown when a name of a stored file or folder is refused.
inline constexpr std::string_view kBadVNameText =
    "A name cannot be empty, `.` or `..`, or contain `/` or `\\`.";

// None when the name may be used; otherwise kBadVNameText.
std::optional<std::string> check_vname(std::string_view name);

// The lower-cased extension of the last component of a name or path; empty when it has none.
std::string extension_lower(std::string_view name);

// All 16 fields as a JSON object (keys written in ascending order).
nlohmann::json vfile_to_json(const VFile& file);
// The same fields in their declared order.
nlohmann::ordered_json vfile_to_ordered_json(const VFile& file);
nlohmann::ordered_json vfolder_to_json(const VFolder& folder);
nlohmann::ordered_json vfile_page_to_json(const VFilePage& page);

}  // namespace brelin
