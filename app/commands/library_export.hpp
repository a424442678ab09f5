#pragma once
// Apps and the library in and out in bulk (the commands are registered by register_library_export_commands).
// What the archive import does is also here, for the benchmarks: it runs without a dialog.
//
// Thread-safe; blocking (Store calls and file reads).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/apps_archive.hpp"

namespace brelin {

struct AppState;

// What an archive import did: pages added as new apps, pages the library held already, and pages that could
// not be used.
struct ZipImportCounts {
    std::int64_t added = 0;
    std::int64_t present = 0;
    std::int64_t skipped = 0;
    bool operator==(const ZipImportCounts&) const = default;
};

// Writes an exported file (an app file, a page, an archive) beside its place and renames it into place, so a
// failed export leaves no part of a file and keeps an earlier one whole: "Could not export: " and the reason.
std::expected<void, std::string> write_exported_file(const std::filesystem::path& path,
                                                     std::string_view bytes);

// Adds every HTML page of the archive at `path` that the library does not hold yet; links and pages larger
// than their entries claim are skipped. Errors: the system's text, "That file is too large (<size> bytes).",
// "Could not open the file: …", "This is not a zip file, or it is damaged.", "That zip file has no apps in
// it.", "The pages in that zip file come to more than <max_pages_bytes> bytes." (before anything is added),
// the archive reader's text for an entry it cannot open, or the Store's text (apps added before an error
// stay).
std::expected<ZipImportCounts, std::string> import_apps_archive(
    AppState& state, const std::filesystem::path& path,
    std::uint64_t max_pages_bytes = kMaxArchivePagesBytes);

}  // namespace brelin
