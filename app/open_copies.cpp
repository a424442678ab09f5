#include "app/open_copies.hpp"

#include <string>

namespace brelin {

namespace fs = std::filesystem;

fs::path open_copies_dir() {
    std::error_code error;
    fs::path temporary = fs::temp_directory_path(error);
    if (error) temporary = "/tmp";
    return temporary / "moxalt-files";
}

void remove_open_copies(std::int64_t file_id) {
    fs::path folder = open_copies_dir() / std::to_string(file_id);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) return;
    // The copies are read-only; make every entry writable so it can go.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code ignored;
        if (!it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add,
                            ignored);
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder, error);
}

}  // namespace brelin
