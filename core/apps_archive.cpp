/*
 * Picks distinct names for pages going into an archive and sorts the names found in one into
 * pages, folders, ignored and unsafe entries. The two functions share no state: the caller owns
 * the set of used names, which holds them in lower case. When classifying, the path check runs
 * before the tests for hidden names and extensions, so a path leading outside is reported as
 * unsafe whatever its extension.
 */
#include "core/apps_archive.hpp"

#include <vector>

#include "base/unicode.hpp"
#include "core/appfile.hpp"

namespace brelin {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Runs one step past the end to close the last part, so there is at least one. Empty parts are
// kept: "a//b" gives "a", "" and "b".
std::vector<std::string_view> path_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            parts.push_back(name.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

bool starts_with_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

// A name that could land outside the folder it is unpacked into.
bool unsafe_path(std::string_view name, const std::vector<std::string_view>& parts) {
    if (name.find('\0') != std::string_view::npos) return true;
    if (is_separator(name.front()) || starts_with_drive(name)) return true;
    // The depth is followed from left to right: "a/../b" goes 1, 0, 1 and passes, while
    // "a/../../b" reaches -1 and is refused even though it goes down again.
    long depth = 0;
    for (std::string_view part : parts) {
        if (part == "..") {
            if (--depth < 0) return true;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
    }
    return false;
}

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

std::string lower_name(std::string_view name) {
    if (auto lower = unicode_lower(name)) return *lower;
    return ascii_lower(name);
}

}  // namespace

std::string unique_html_name(std::set<std::string>& used, std::string_view title) {
    const std::string stem = file_name_stem(title, kArchiveNameFallback);
    std::string name = stem + ".html";
    // Names are compared in lower case, so "quiz" after "Quiz" becomes "quiz (2).html".
    for (int n = 2; used.contains(lower_name(name)); ++n) name = stem + " (" + std::to_string(n) + ").html";
    used.insert(lower_name(name));
    return name;
}

ArchiveEntryName classify_archive_entry(std::string_view name) {
    if (name.empty()) return {ArchiveEntryKind::ignored, {}};
    if (is_separator(name.back())) return {ArchiveEntryKind::folder, {}};
    const std::vector<std::string_view> parts = path_parts(name);
    if (unsafe_path(name, parts)) return {ArchiveEntryKind::unsafe, {}};
    // This also catches "." and ".." parts, so "a/../b.html" passes the path check but is still
    // ignored.
    for (std::string_view part : parts)
        if (part.starts_with('.') || part == "__MACOSX") return {ArchiveEntryKind::ignored, {}};
    const std::string_view last = parts.back();
    // The last dot counts: "quiz.v2.html" is a page titled "quiz.v2". The title cannot be empty,
    // since a name like ".html" was ignored above.
    const std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos) return {ArchiveEntryKind::ignored, {}};
    const std::string extension = ascii_lower(last.substr(dot + 1));
    if (extension != "html" && extension != "htm") return {ArchiveEntryKind::ignored, {}};
    return {ArchiveEntryKind::page, utf8_lossy(last.substr(0, dot))};
}

}  // namespace brelin
