#pragma once
// Where the web views keep what pages store (local storage, IndexedDB, the shared-data copy of the graph):
// folders of the data folder, so that the data goes where the rest of the person's data goes and each data
// folder has its own. Earlier builds left it in WebKit's default place, named after the program under the
// XDG data folder; the first start of a default data folder moves it over once.
//
// No GTK here; the platform layer hands the folders to WebKit. Thread-safe: plain file-system work.

#include <expected>
#include <filesystem>
#include <string>

namespace brelin {

struct WebsiteDataFolders {
    std::filesystem::path data;   // what pages keep: "web" in the data folder
    std::filesystem::path cache;  // what can be fetched again: "web-cache" in the data folder
};

WebsiteDataFolders website_data_folders(const std::filesystem::path& home);

// Moves the folder `old_place` to `new_place` when only the old one is there: one rename, or, across file
// systems, a copy that takes its place only once whole, then the old folder removed. True when it moved;
// false when there was nothing to move or the new place is in use already (both are left as they are).
// On failure the old folder is left whole and nothing is at `new_place`.
std::expected<bool, std::string> move_website_data(const std::filesystem::path& old_place,
                                                   const std::filesystem::path& new_place);

}  // namespace brelin
