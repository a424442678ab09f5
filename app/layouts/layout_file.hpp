#pragma once
// A layout of windows as a text: window 0 (the app), the extra windows with their pages, the layout tree and
// the column count of the screen's grid. The same text is a file in the layouts folder, a file the person
// exports or imports, and what a deleted layout leaves for its Undo.
//
// The file is one JSON object: "brelin_layout" (the format version, 2; the older key "moxalt_layout" and
// versions 0 and 1 are read alike), "name", "saved" (a "YYYY-MM-DD" day), "columns", "tree" and "windows"
// (window 0's tile first, each {"title", "html"}); "widths" and "heights" of the older plain-grid files are
// read, never written. Plain computation: nothing here touches a file or a task. Thread-safe.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "store/windows.hpp"

namespace brelin {

// The largest layout text that is read: 20 MiB.
inline constexpr std::size_t kMaxLayoutBytes = 20 * 1024 * 1024;

// The texts a layout text can be refused with.
extern const std::string_view kLayoutTooLarge;  // "The file is larger than 20 MB."
extern const std::string_view kNotALayoutFile;  // "This is not a Brelin layout file."

// A layout in memory: its name (a file-name stem once read), the day it was saved (as written, may be
// empty), window 0's title and page, and the screen to be.
struct Layout {
    std::string name;
    std::string saved;
    std::string title;
    std::string html;
    Windows windows;
};

// Reads and checks a layout text. Every extra window is a shell window; the older placeholder page of an
// empty window becomes the current one. Errors: kLayoutTooLarge, kNotALayoutFile, "This layout was made by a
// newer Brelin (layout version <n>). Update Brelin to open it.", "The layout has no windows." and "A layout
// holds at most 100 windows.".
std::expected<Layout, std::string> read_layout_text(std::string_view text);

// The text of a layout's file in the current format, indented two spaces, without a final newline.
std::string layout_file_text(const Layout& layout);

}  // namespace brelin
