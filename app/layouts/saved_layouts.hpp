#pragma once
// The layouts folder ("layouts" in the data folder): one file per saved layout, named after the layout
// ("<stem>.brelin-layout"), the marker ".examples" once the example layouts were written, and files of the
// older extension "moxalt-layout" until they are renamed. Reading, saving, deleting and listing layouts by
// name, and the layout of empty windows that a drawn tree gives.
//
// The folder has no lock of its own: what the person does to it by hand is met as it comes. Every file is
// read through the bounded read (regular files only, at most 20 MiB and one byte) and written through the one
// atomic write (mode 0600), so a failed save keeps an earlier file whole. Blocking; thread-safe.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/layouts/layout_file.hpp"

namespace brelin {

// What a save does when the name's file exists already.
enum class OnConflict { ask, replace, keep_both };
// "ask", "replace", "keep_both"; none for anything else.
std::optional<OnConflict> on_conflict_from_name(std::string_view name);

// "layouts" in the data folder.
std::filesystem::path layouts_dir();

// The folder joined with the name's stem (fallback "Layout") and ".brelin-layout".
std::filesystem::path layout_file_path(const std::filesystem::path& folder, std::string_view name);

// Renames every "<stem>.moxalt-layout" to "<stem>.brelin-layout" unless that name is taken. Never fails.
void rename_old_layout_files(const std::filesystem::path& folder);

// "There is no saved layout called "<stem>"."
std::string no_saved_layout_text(std::string_view name);

// Saves the layout under its name's stem; `layout.name` becomes the name used. With "ask" a taken name
// answers none and writes nothing; "keep_both" takes the first free "<stem> 2", "<stem> 3", … (the stem cut
// so that the number fits the 60 characters of a stem). Errors: "Could not create the layouts folder: …",
// "Could not save the layout: …".
std::expected<std::optional<std::string>, std::string> save_layout_file(const std::filesystem::path& folder,
                                                                        Layout& layout,
                                                                        OnConflict on_conflict);

// The saved layout of that name; no_saved_layout_text when its file cannot be read, else the reader's text.
std::expected<Layout, std::string> read_saved_layout(const std::filesystem::path& folder,
                                                     std::string_view name);

// Removes the layout's file and answers the text it held, valid layout or not. no_saved_layout_text when it
// cannot be read; "Could not delete the layout: …" when it cannot be removed (it stays then).
std::expected<std::string, std::string> delete_saved_layout(const std::filesystem::path& folder,
                                                            std::string_view name);

// A layout of empty windows from a drawn tree: "A screen holds at most 100 windows." past 100 leaves, else
// the tree check's text when the leaves are not 0 to count − 1 once each.
std::expected<Layout, std::string> layout_from_tree(std::string name, std::string saved, Node tree);

// A layout text added to the folder under its own name, or the first free numbered one.
struct AddedLayout {
    std::string name;
    bool renamed = false;
};
std::expected<AddedLayout, std::string> add_layout_text(const std::filesystem::path& folder,
                                                        std::string_view text);

// One listed layout: name, window count (window 0 included), saved day and tree as read, and when its file
// was made (nanoseconds since the epoch: the birth time where the file system keeps one, else the time of
// the last change of its content).
struct LayoutSummary {
    std::string name;
    std::uint32_t windows = 1;
    std::string saved;
    Node tree;
    std::int64_t created = 0;
};

// The list's order: oldest file first; equal times by the names lower-cased (Unicode), byte by byte.
bool listed_before(const LayoutSummary& a, const LayoutSummary& b);

// Writes the example layouts once (dated `today`), renames older files, and lists every readable layout in
// listed_before order. Never fails: what cannot be read is left out, an unreadable folder lists as empty.
std::vector<LayoutSummary> list_layouts(const std::filesystem::path& folder, const std::string& today);

}  // namespace brelin
