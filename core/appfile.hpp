#pragma once
// App files: one app saved as a single HTML file that a browser opens as it is. The first line is the comment
// "<!-- moxalt-app {header JSON} -->", then the page byte for byte. Also the names of exported files and the
// small page that stands for a web address. Pure text processing: callers read and write the bytes, and
// decode them as UTF-8 before reading.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// The header of an app file.
struct Meta {
    std::string title;   // required when reading
    std::string prompt;  // the app's request chain; empty when absent
    std::string saved;   // "YYYY-MM-DD" (UTC) of the writing; empty when absent (then not written)
    bool operator==(const Meta&) const = default;
};

// "<!-- moxalt-app ", exactly (with its trailing space).
inline constexpr std::string_view kAppFilePrefix = "<!-- moxalt-app ";

// The file's text: the header (compact JSON with title, prompt and saved when not empty, every "--" written
// "-\u002d" so the comment cannot end early), " -->", a line feed, then the page. A page that already starts
// with an app-file header (after white space) loses it, so a file never carries two.
std::string app_file_text(const Meta& meta, std::string_view page);

// What an app file carries besides its page so that a browser opens it alone (the styles and the page kit):
// put between these two comments by the writer, taken out again by `parse_app_file`.
inline constexpr std::string_view kKitStart = "<!-- brelin-kit -->";
inline constexpr std::string_view kKitEnd = "<!-- /brelin-kit -->";

// The page without its first part from kKitStart to kKitEnd (both included); the page as it is without one.
std::string without_kit(std::string_view page);

struct ParsedAppFile {
    std::optional<Meta> meta;  // none without a readable header
    std::string page;
};

// Never fails: a text without a header is all page; a header that cannot be read is still removed. Leading
// byte-order marks and white space are dropped; the page starts after the line breaks that follow " -->".
// The kit the writer put in (`without_kit`) is taken out: the page is the app's own again.
ParsedAppFile parse_app_file(std::string_view text);

// A stem for a file name: letters, digits, spaces, "-" and "_" kept, everything else a space, runs of space
// joined, at most 60 characters; `fallback` unchanged when nothing is left.
std::string file_name_stem(std::string_view text, std::string_view fallback);

// The suggested file name of an exported app: the title's stem (fallback "Brelin app") + ".html".
std::string app_html_file_name(std::string_view title);

// A small page that shows a title and a link to a web address (both escaped).
std::string link_page_html(std::string_view title, std::string_view address);

// The largest app file that is read: 20 MiB.
inline constexpr std::size_t kMaxAppFileBytes = 20 * 1024 * 1024;

// An app file read from disk: the header's members (each empty without a readable header), the page, and the
// file name's stem (its last component without the last extension).
struct AppFileRead {
    Meta meta;
    std::string page;
    std::string stem;
};

// Reads and parses an app file (or any HTML file). Bytes that are not UTF-8 become U+FFFD. Errors: the
// system's text when the file's metadata cannot be read; "That file is too large (<size> bytes)." past
// kMaxAppFileBytes (also for a file that grows while it is read); "Could not read the file: " and the reason;
// "That file is empty." when nothing but white space (or only a header) is in it. Blocking.
std::expected<AppFileRead, std::string> read_app_file(const std::filesystem::path& path);

}  // namespace brelin
