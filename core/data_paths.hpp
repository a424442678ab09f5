#pragma once
// The two path roots of the person's data files: the home folder, against which "~" and relative paths of
// databases and connector paths are read, and the databases folder in the data folder. One process-wide value
// behind a read-write lock, replaced whole by `set_path_roots`. Thread-safe.

#include <filesystem>
#include <string_view>

namespace brelin {

struct PathRoots {
    std::filesystem::path home;       // the person's profile folder ("." when there is none)
    std::filesystem::path databases;  // "databases" in the data folder; empty until the roots are set
};

// Computes both roots afresh and stores them. Called at start and before database work; never fails.
void set_path_roots();

// A copy of the roots. Before the first `set_path_roots`: HOME (or ".") and an empty databases folder.
PathRoots data_paths();

// A path as the person typed it, trimmed: "~" alone is the home root, "~/" and "~\" start under it, an
// absolute path stays, and any other path lies under the home root.
std::filesystem::path expand_home(std::string_view path);

}  // namespace brelin
