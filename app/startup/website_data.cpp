#include "app/startup/website_data.hpp"

#include <cerrno>
#include <system_error>

#include "base/file.hpp"

namespace brelin {

namespace fs = std::filesystem;

WebsiteDataFolders website_data_folders(const fs::path& home) {
    return {home / "web", home / "web-cache"};
}

std::expected<bool, std::string> move_website_data(const fs::path& old_place, const fs::path& new_place) {
    std::error_code ec;
    // A link or a file at the new place counts as in use: nothing there is ever replaced.
    if (fs::exists(fs::symlink_status(new_place, ec))) return false;
    if (!fs::is_directory(fs::symlink_status(old_place, ec))) return false;
    if (auto made = create_private_folders(new_place.parent_path()); !made)
        return std::unexpected(made.error().text());
    fs::rename(old_place, new_place, ec);
    if (!ec) return true;
    if (ec.value() != EXDEV) return std::unexpected(ec.message());

    // Another file system: copy beside the new place, then put the whole copy there in one rename, so a
    // copy cut short (a crash, a full disk) is never taken for the data; it is made again next time.
    fs::path partial = new_place;
    partial += ".moving";
    fs::remove_all(partial, ec);
    fs::copy(old_place, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (!ec) fs::rename(partial, new_place, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove_all(partial, ignored);
        return std::unexpected(ec.message());
    }
    // The data is whole in its new place; an old copy left behind is only wasted space.
    fs::remove_all(old_place, ec);
    return true;
}

}  // namespace brelin
