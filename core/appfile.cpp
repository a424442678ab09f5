/*
 * Writes an app as one HTML file and takes such a file apart again. app_file_text puts a JSON
 * header comment before the page, and parse_app_file splits the two and removes the kit.
 * read_app_file wraps that parser with the size limit, the repair of bad UTF-8 and the check for
 * an empty page. Finding the header's end depends on header_json, which leaves no two dashes side
 * by side in the JSON. The file-name and link-page helpers stand apart from this path.
 */
#include "core/appfile.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "core/html_escape.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

constexpr std::string_view kHeaderEnd = " -->";
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Removes every leading CR and LF, not just the line feed the writer adds, so blank lines at the
// start of a page do not survive writing and reading.
std::string_view drop_line_breaks(std::string_view text) {
    const std::size_t start = text.find_first_not_of("\r\n");
    return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The header JSON with every "--" (scanned from the left, without overlap) as "-\u002d".
std::string header_json(const Meta& meta) {
    // The ordered type keeps the members in the order they are added: title, prompt, saved.
    OrderedJson header = OrderedJson::object();
    header["title"] = meta.title;
    header["prompt"] = meta.prompt;
    if (!meta.saved.empty()) header["saved"] = meta.saved;
    const std::string json = to_json_text(header);
    std::string out;
    out.reserve(json.size() + 8);
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '-' && i + 1 < json.size() && json[i + 1] == '-') {
            out += "-\\u002d";
            ++i;
        } else {
            out.push_back(json[i]);
        }
    }
    return out;
}

std::optional<Meta> read_header(std::string_view json) {
    auto value = parse_json(json);
    if (!value || !value->is_object()) return std::nullopt;
    Meta meta;
    auto title = value->find("title");
    if (title == value->end() || !title->is_string()) return std::nullopt;
    meta.title = title->get<std::string>();
    // Either member may be absent and then stays empty. If it is present but not a string, even
    // null, the whole header is rejected, including a title that was already read.
    for (auto [key, member] : {std::pair{"prompt", &meta.prompt}, std::pair{"saved", &meta.saved}}) {
        auto it = value->find(key);
        if (it == value->end()) continue;
        if (!it->is_string()) return std::nullopt;
        *member = it->get<std::string>();
    }
    return meta;
}

}  // namespace

std::string app_file_text(const Meta& meta, std::string_view page) {
    // The trimmed copy serves only to find an old header. A page without one keeps its leading
    // white space.
    const std::string_view trimmed = trim_white_start(page);
    if (trimmed.starts_with(kAppFilePrefix)) {
        // An old header that never closes is left in place, and the new header goes in front of
        // it.
        const std::size_t end = trimmed.find(kHeaderEnd, kAppFilePrefix.size());
        if (end != std::string_view::npos) page = drop_line_breaks(trimmed.substr(end + kHeaderEnd.size()));
    }
    const std::string header = header_json(meta);
    std::string out;
    out.reserve(kAppFilePrefix.size() + header.size() + kHeaderEnd.size() + 1 + page.size());
    out += kAppFilePrefix;
    out += header;
    out += kHeaderEnd;
    out += '\n';
    out += page;
    return out;
}

std::string without_kit(std::string_view page) {
    const std::size_t start = page.find(kKitStart);
    if (start == std::string_view::npos) return std::string(page);
    // The end mark is searched for only after the start mark, so a stray one earlier in the page
    // is ignored. A start mark without an end leaves the page unchanged.
    const std::size_t end = page.find(kKitEnd, start + kKitStart.size());
    if (end == std::string_view::npos) return std::string(page);
    std::string out(page.substr(0, start));
    out.append(page.substr(end + kKitEnd.size()));
    return out;
}

ParsedAppFile parse_app_file(std::string_view text) {
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    // Byte-order marks have to go first, since one at the front would keep the prefix test below
    // from matching.
    text = trim_white_start(text);
    if (text.starts_with(kAppFilePrefix)) {
        const std::size_t end = text.find(kHeaderEnd, kAppFilePrefix.size());
        if (end != std::string_view::npos) {
            return ParsedAppFile{read_header(text.substr(kAppFilePrefix.size(), end - kAppFilePrefix.size())),
                                 without_kit(drop_line_breaks(text.substr(end + kHeaderEnd.size())))};
        }
    }
    // This is also reached when the prefix is there but " -->" is not; the opening of the comment
    // then stays in the page.
    return ParsedAppFile{std::nullopt, without_kit(text)};
}

// Works on code points rather than bytes, so the length cut cannot split a character; a stem of 60
// characters may therefore take more than 60 bytes.
std::string file_name_stem(std::string_view text, std::string_view fallback) {
    constexpr std::size_t kMaxChars = 60;
    std::u32string mapped;
    for (const char32_t c : utf8_decode(text)) {
        const bool ascii_kept = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                                (c >= U'0' && c <= U'9') || c == U' ' || c == U'-' || c == U'_';
        // Characters are replaced, not dropped, so "a/b" becomes "a b" and words stay apart. Dots
        // go too: "v1.2" becomes "v1 2".
        mapped.push_back(ascii_kept || (c >= 0x80 && is_alphanumeric(c)) ? c : U' ');
    }
    std::u32string joined;
    for (const char32_t c : mapped) {
        // Skips leading spaces and repeats: "  a / b " gives "a b " here, and the step after the
        // loop removes the last space.
        if (c == U' ' && (joined.empty() || joined.back() == U' ')) continue;
        joined.push_back(c);
    }
    if (!joined.empty() && joined.back() == U' ') joined.pop_back();
    if (joined.size() > kMaxChars) {
        joined.resize(kMaxChars);
        // The cut can fall right after a space. Removing one is enough because runs were already
        // joined.
        if (joined.back() == U' ') joined.pop_back();
    }
    if (joined.empty()) return std::string(fallback);
    std::string out;
    for (const char32_t c : joined) utf8_append(out, c);
    return out;
}

std::string app_html_file_name(std::string_view title) {
    return file_name_stem(title, "Brelin app") + ".html";
}

std::string link_page_html(std::string_view title, std::string_view address) {
    // The address is used both inside a quoted attribute and as visible text, so the escaped form
    // goes in both places.
    const std::string t = escape_html(title), a = escape_html(address);
    return "<!doctype html>\n<html><head><title>" + t +
           "</title></head><body><div style=\"text-align:center;display:flex;flex-direction:column;gap:12px;"
           "align-items:center\"><div style=\"font-size:24px;font-weight:600\">" +
           t + "</div><a href=\"" + a + "\" style=\"color:var(--vq-accent);word-break:break-all\">" + a +
           "</a></div></body></html>\n";
}

std::expected<AppFileRead, std::string> read_app_file(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(errno_text(errno));
    auto too_large = [](std::uint64_t size) {
        return fmt::format("That file is too large ({} bytes).", size);
    };
    // A file of exactly 20971520 bytes is accepted, and one byte more is refused.
    if (static_cast<std::uint64_t>(info.st_size) > kMaxAppFileBytes)
        return std::unexpected(too_large(static_cast<std::uint64_t>(info.st_size)));
    // The read is bounded too: a file that grew after the size check is refused, never read whole.
    auto bytes = read_regular_file(path, kMaxAppFileBytes);
    if (!bytes) {
        if (bytes.error().kind == FileError::Kind::too_large) {
            struct stat now {};
            // The file is measured again for the message only. It may have shrunk or vanished
            // since the read, so the reported size is raised to at least 20971521 and never looks
            // like one within the limit.
            const std::uint64_t size =
                ::stat(path.c_str(), &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : 0;
            return std::unexpected(too_large(std::max<std::uint64_t>(size, kMaxAppFileBytes + 1)));
        }
        return std::unexpected("Could not read the file: " + bytes.error().text());
    }
    std::string text = std::move(*bytes);
    // The repair has to come before parsing, which expects UTF-8. It can make the text longer than
    // the file, as U+FFFD takes three bytes.
    if (!valid_utf8(text)) text = utf8_lossy(text);
    ParsedAppFile parsed = parse_app_file(text);
    // The parsed page is tested, not the raw text, so a file holding only a header or only the kit
    // counts as empty too.
    if (trim_white(parsed.page).empty()) return std::unexpected(std::string("That file is empty."));
    AppFileRead out;
    if (parsed.meta) out.meta = std::move(*parsed.meta);
    out.page = std::move(parsed.page);
    out.stem = path.stem().string();
    return out;
}

}  // namespace brelin
