/*
 * Gets the folder from mkdtemp and the file from an exclusive open, and hands each back in an
 * owner that cleans up after itself; a failed call is answered with its errno.
 */
#include "base/private_files.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace brelin {

namespace fs = std::filesystem;

std::expected<PrivateFolder, FileError> PrivateFolder::make(const fs::path& parent, std::string_view prefix) {
    // mkdtemp replaces the six X's in place, so `name` holds the real path afterwards.
    std::string name = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) return std::unexpected(FileError::from_errno(errno));
    return PrivateFolder(fs::path(name));
}

PrivateFolder::~PrivateFolder() {
    // A moved-from folder has an empty path and removes nothing.
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::expected<UniqueFd, FileError> create_private_file(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(FileError::from_errno(errno));
    return fd;
}

}  // namespace brelin
