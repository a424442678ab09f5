#pragma once
// Adding many stored files at once: paths of the computer, a folder tree of the computer, and a zip archive
// unpacked into a folder tree of the library. One bad file never stops the others; each failure becomes
// "<name>: <reason>" in the report. What was stored before a failure stays stored.
//
// Blocking (file reading, unzipping, picture work, Store calls): run on the pool for blocking work.
// Thread-safe; nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

class Store;
struct AppState;

// The largest stored file: the server's when the library lives on one, else 25 MiB.
std::uint64_t upload_limit(const AppState& state);

// The largest zip the page sends, and the back end takes.
inline constexpr std::uint64_t kMaxZipBytes = 1'073'741'824;

// How much of a command's raw body the transport reads (it takes one byte more, which the command's own size
// check then answers): extract_text 64 MiB, vfile_drop the larger of the upload limit and 256 MiB,
// vfile_drop_zip 1024 MiB; none for other commands.
std::optional<std::uint64_t> raw_body_cap(std::string_view command, const AppState& state);

struct AddReport {
    std::int64_t added = 0;
    std::int64_t duplicates = 0;
    std::vector<std::string> failed;
    std::optional<std::int64_t> skipped;  // zip and folder imports only
    std::optional<std::int64_t> folder;   // the folder made (or found) for them
};
// `added`, `duplicates`, `failed`, then `skipped` and `folder` where present.
nlohmann::ordered_json add_report_to_json(const AddReport& report);

// Adds files of the computer into one folder (none: the root), in the order given.
AddReport add_local_files(Store& store, std::uint64_t limit, const std::vector<std::filesystem::path>& paths,
                          std::optional<std::int64_t> folder);

// The bounds of one zip or folder import.
struct ImportLimits {
    std::int64_t max_files = 5000;            // files attempted; the rest are skipped
    std::int64_t max_folders = 5000;          // folders made; a file that needs one more is skipped
    std::uint64_t max_total = 4'294'967'296;  // unpacked bytes of one zip
};

// Unpacks a zip archive's allowed files into a folder named after the archive, made under `folder`. Errors
// (the whole command's answer): "This is not a zip file, or it is damaged.", a Store failure making folders.
std::expected<AddReport, std::string> add_zip(Store& store, std::uint64_t limit, std::string_view bytes,
                                              std::string_view archive_name,
                                              std::optional<std::int64_t> folder,
                                              const ImportLimits& limits = {});

// Imports a folder of the computer as a folder tree under `folder`. Links are never followed. Errors:
// "Could not read <path>: <reason>", a Store failure making folders.
std::expected<AddReport, std::string> import_folder_tree(Store& store, std::uint64_t limit,
                                                         const std::filesystem::path& chosen,
                                                         std::optional<std::int64_t> folder,
                                                         const ImportLimits& limits = {});

// The folder name for an archive: its name up to the last dot, trimmed; "Unzipped" when that is empty.
std::string zip_folder_name(std::string_view archive_name);

}  // namespace brelin
