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
// What an export of a large library holds: 10,000 apps whose pages come to 512 MiB (about 50 KB each). An
// archive past either is refused before anything is added; without them a zip of a few megabytes could add
// gigabytes (each page is stored twice, as the app and as its first version) or a hundred thousand apps.
inline constexpr std::uint64_t kMaxArchivePagesBytes = 536'870'912;
inline constexpr std::uint64_t kMaxArchivePages = 10'000;
// An import that will add more than this many pages or bytes is asked about first.
inline constexpr std::uint64_t kAskAboveArchivePages = 300;
inline constexpr std::uint64_t kAskAboveArchiveBytes = 209'715'200;  // 200 MiB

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
