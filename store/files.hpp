#pragma once
// Stored files ("virtual files") and their folders: the records, their JSON form, file kinds and the rule
// for the names of stored files and folders.

#include <cstdint>
#include <map>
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

// A record with whether this call made it (false: it was already there).
template <typename T>
struct MaybeCreated {
    T record;
    bool created = false;
};

// What a caller gives to store a file besides its bytes.
struct NewVFile {
    std::string name;
    std::optional<std::int64_t> folder_id;  // none for the root
    std::string mime;
    std::string description;
    std::vector<std::string> tags;
    std::string source;
    std::optional<std::string> source_path;
    std::optional<std::int64_t> original_modified_at;
};

// A request for one page of stored files.
struct VFileQuery {
    std::optional<std::int64_t> folder;  // none for the root; not used while searching
    std::string q;                       // words to search for in every folder
    std::string sort;                    // "type", "size", "folder", "modified", anything else by name
    bool desc = false;
    std::optional<std::int64_t> limit;  // 1000 when none, at most 1000, 1 for 0
    std::int64_t offset = 0;
};

// File kinds and upload rules shared by the stored-file commands and the model's file tools.

// The media type of a file by its extension (any case): a short general table, else
// "application/octet-stream".
std::string mime_for_path(std::string_view path);

// The media type stored with a file: office, OpenDocument text, audio, picture and data extensions of the
// library's own table first, then mime_for_path.
std::string mime_for_name(std::string_view name);

inline constexpr std::string_view kUploadKindText =
    "Only images, text (txt, md, csv) and Excel files can be added.";

// None when the person may add a file of that name from the computer (pictures, plain text, Markdown, CSV
// and Excel files); otherwise kUploadKindText.
std::optional<std::string> check_upload_kind(std::string_view name);

// None when `size` is at most `limit`; otherwise "File is too large (26.5 MB); the limit is 25 MB.".
std::optional<std::string> size_limit_error(std::uint64_t size, std::uint64_t limit);

// A byte count as megabytes with one decimal, a trailing ".0" dropped: "25 MB", "1.5 MB".
std::string megabytes_text(std::uint64_t bytes);

// A stored file for the model's file tools: vfile_to_json with "folder_id" replaced by "folder", the path of
// its folder from `folder_paths` (empty at the root or for a folder the map does not know).
nlohmann::json vfile_tool_json(const VFile& file, const std::map<std::int64_t, std::string>& folder_paths);

}  // namespace brelin
