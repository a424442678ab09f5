#pragma once
// Apps and the library in and out in bulk (the commands are registered by register_library_export_commands).
// What the archive import does is also here, for the benchmarks: it runs without a dialog.
//
// Thread-safe; blocking (Store calls and file reads).

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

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

// How an archive import runs: its bounds, whether the person agreed to a large import, where its progress
// goes and what cancels it.
struct ArchiveImport {
    std::uint64_t max_pages_bytes = kMaxArchivePagesBytes;
    std::uint64_t max_pages = kMaxArchivePages;
    bool confirmed = false;
    // Pages done of all the pages; called on the importing thread.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
    // Set from any thread; the import then takes out every app it added.
    const std::atomic<bool>* cancelled = nullptr;
};

// An import large enough to be asked about (and not yet confirmed): its pages and what they claim to unpack
// to.
struct ArchiveQuestion {
    std::uint64_t pages = 0;
    std::uint64_t bytes = 0;
    bool operator==(const ArchiveQuestion&) const = default;
};

using ArchiveImportAnswer = std::variant<ZipImportCounts, ArchiveQuestion>;

inline constexpr std::string_view kArchiveImportCancelled = "The import was cancelled; no app was added.";

// Adds every HTML page of the archive at `path` that the library does not hold yet; links and pages larger
// than their entries claim are skipped. Over kAskAboveArchivePages pages or kAskAboveArchiveBytes bytes and
// not confirmed, it answers the question and adds nothing. Errors: the system's text, "That file is too large
// (<size> bytes).", "Could not open the file: …", "This is not a zip file, or it is damaged.", "That zip file
// has no apps in it.", "That zip file holds more than <max_pages> pages." and "The pages in that zip file
// come to more than <max_pages_bytes> bytes." (both before anything is added), kArchiveImportCancelled (the
// apps added are taken out again), the archive reader's text for an entry it cannot open, or the Store's text
// (apps added before an error stay, each with its request).
std::expected<ArchiveImportAnswer, std::string> import_apps_archive(AppState& state,
                                                                    const std::filesystem::path& path,
                                                                    const ArchiveImport& how = {});

}  // namespace brelin
