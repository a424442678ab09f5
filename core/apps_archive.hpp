#pragma once
// What an apps archive is made of: the entry names of the archives the program writes, and how an entry of
// any ZIP archive is taken when apps are imported from it. Pure functions; thread-safe.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace brelin {

// Limits of importing apps from an archive.
inline constexpr std::uint64_t kMaxAppsArchiveBytes = 524'288'000;  // the archive file (500 MiB)
inline constexpr std::uint64_t kMaxArchivePageBytes = 20'971'520;   // one page, decompressed (20 MiB)
// All the pages of one archive together, decompressed (2 GiB): without it an archive of the size above could
// add a terabyte to the library.
inline constexpr std::uint64_t kMaxArchivePagesBytes = 2'147'483'648;

// The fallback stem of an entry whose title leaves no usable characters.
inline constexpr std::string_view kArchiveNameFallback = "Brelin app";

// The entry name of an app in an archive: the title's file-name stem (fallback "Brelin app") + ".html", or
// "<stem> (2).html", "<stem> (3).html", … while the name is in `used`. Names are compared in lower case, so
// that no two entries overwrite each other where case is ignored; the chosen name's lower-case form goes into
// `used`, the name itself keeps its case.
std::string unique_html_name(std::set<std::string>& used, std::string_view title);

// How an import takes an archive entry, by its name alone.
enum class ArchiveEntryKind {
    folder,   // a folder entry ("…/" or "…\"): passed over
    unsafe,   // a NUL, a root or drive at the start, or ".." above the archive's root: counted as skipped
    ignored,  // hidden ("." at the start of a part), "__MACOSX", or not an .html/.htm file: passed over
    page,     // an HTML page to read
};

struct ArchiveEntryName {
    ArchiveEntryKind kind = ArchiveEntryKind::ignored;
    // For a page: its file name without the last extension ("Quiz" of "games/Quiz.html").
    std::string stem;
};

// "/" and "\" both separate parts; entries in sub-folders are taken like those at the root.
ArchiveEntryName classify_archive_entry(std::string_view name);

}  // namespace brelin
