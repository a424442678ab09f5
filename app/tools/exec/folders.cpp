/*
 * Lists, searches, reads, writes and deletes inside shared folders, taking care that a symbolic
 * link does not lead the work outside. The operations that answer JSON for a path check it first;
 * read, write and delete then resolve the real location, compare it with the folder's real root
 * and open it through helpers that refuse links. Writing and deleting finish on the parent
 * folder's descriptor plus a bare file name, so swapping a folder higher up no longer redirects
 * them. read_folder_file takes a stricter route and answers typed errors instead of text.
 */
#include "app/tools/exec/folders.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/tools/exec/fs.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/folders.hpp"
#include "core/user_paths.hpp"
#include "store/files.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutside = "That path leads outside the shared folder.";

std::string outside() {
    return std::string(kOutside);
}

// Compares whole path components, not characters: /srv/a holds /srv/a/b and itself, but not
// /srv/ab. The test is purely lexical, so links or ".." in either path must be resolved beforehand
// for the answer to mean anything on disk.
bool within(const fs::path& root, const fs::path& path) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// The canonical form of `path`, which must lie inside the folder's canonical root.
std::expected<fs::path, std::string> canonical_inside(const FolderPath& target, const fs::path& path) {
    std::error_code error;
    // The root is made canonical too, because it may itself be reached through a link; comparing a
    // resolved path with an unresolved root would refuse every file in such a folder.
    const fs::path root = fs::canonical(target.root, error);
    if (error)
        return std::unexpected(
            fmt::format("The folder `{}` is not available: {}", target.folder, os_error_text(error)));
    // Canonicalising needs the path to exist, so a missing file ends here with the system's text.
    // That is why open_parent passes in an existing ancestor and not the file about to be made.
    fs::path real = fs::canonical(path, error);
    if (error) return std::unexpected(os_error_text(error));
    if (!within(root, real)) return std::unexpected(outside());
    return real;
}

// Opens an absolute path, refusing any link met on the way with ELOOP; other failures give their errno.
std::expected<UniqueFd, int> open_no_links(const fs::path& path, int flags, mode_t mode = 0) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 answers EINVAL for a mode given without O_CREAT, where plain open would ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    // This covers each component of the path, while O_NOFOLLOW alone would guard just the last
    // one.
    how.resolve = RESOLVE_NO_SYMLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Any other errno, ELOOP included, is the real answer about the path. Only these two mean the
    // call itself may be unavailable and the walk below is worth trying.
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(errno);

    // No openat2 (an older kernel, or a sandbox that refuses it): walk from "/" refusing each link.
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at) return std::unexpected(errno);
    std::vector<std::string> parts;
    for (const fs::path& part : path.relative_path()) parts.push_back(part.string());
    // One component is opened per step, relative to the one before. For /srv/docs/a.txt, "srv" and
    // "docs" are opened as O_PATH folders, which needs no read permission on them, and "a.txt"
    // gets the caller's flags.
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        const int step_flags = last ? flags : O_PATH | O_DIRECTORY;
        const int next = ::openat(at.get(), parts[i].c_str(), step_flags | O_NOFOLLOW | O_CLOEXEC, mode);
        if (next < 0) {
            // Saved first, since the fstatat below may overwrite errno.
            const int error = errno;
            struct stat info {};
            // With O_DIRECTORY and O_NOFOLLOW together, a link can fail with ENOTDIR instead of
            // ELOOP. Looking at the entry itself tells a link from an ordinary file in the middle
            // of the path, so callers can rely on ELOOP meaning a link.
            if (error == ELOOP || (::fstatat(at.get(), parts[i].c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                                   S_ISLNK(info.st_mode)))
                return std::unexpected(ELOOP);
            return std::unexpected(error);
        }
        at.reset(next);
    }
    // The path "/" has no components, so the loop did nothing and `at` is still an O_PATH
    // descriptor, which cannot be read from. The root is opened again with the flags asked for.
    if (parts.empty()) {
        const int fd_root = ::open("/", flags | O_CLOEXEC, mode);
        if (fd_root < 0) return std::unexpected(errno);
        return UniqueFd(fd_root);
    }
    return at;
}

// Opens a canonical path (one without links), refusing any link met on the way: one that was swapped in
// after the path was made canonical answers the outside text.
std::expected<UniqueFd, std::string> open_without_links(const fs::path& canonical, int flags,
                                                        mode_t mode = 0) {
    auto fd = open_no_links(canonical, flags, mode);
    if (fd) return std::move(*fd);
    if (fd.error() == ELOOP) return std::unexpected(outside());
    return std::unexpected(errno_answer(fd.error()));
}

// Goes into (making it when missing) the folder `name` below `parent`, never through a link.
std::expected<UniqueFd, std::string> enter_folder(int parent, const std::string& name) {
    // EEXIST is no failure: the folder may have been made by someone else in the meantime. Whether
    // the entry really is a folder, and not a link or a file, is settled by the open that follows.
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
        return std::unexpected(errno_answer(errno));
    const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    const int error = errno;
    struct stat info {};
    if (error == ELOOP ||
        (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)))
        return std::unexpected(outside());
    return std::unexpected(errno_answer(error));
}

// The folder that will hold the target's file, made with the folders it lacks, opened without links.
std::expected<UniqueFd, std::string> open_parent(const FolderPath& target, bool make_missing) {
    // Climbs from the wanted parent to the nearest entry that exists, then makes the rest on the
    // way down. With only /r present and /r/a/b/c.txt wanted, `missing` becomes "b", "a", and the
    // reverse loop enters "a" and then "b".
    const fs::path parent = target.path.parent_path();
    fs::path existing = parent;
    std::vector<std::string> missing;
    if (make_missing) {
        std::error_code error;
        // symlink_status does not follow links, so a dangling link counts as existing and stops
        // the climb; canonical_inside then fails on it instead of a folder being made in its
        // place.
        while (!fs::exists(fs::symlink_status(existing, error))) {
            // The climb ends at the shared folder itself. A root that has gone missing is reported
            // as not available by canonical_inside and is not made anew.
            if (!within(target.root, existing) || existing == target.root) break;
            missing.push_back(existing.filename().string());
            existing = existing.parent_path();
        }
    }
    // Containment is settled on the existing ancestor before the first mkdirat, so a refused path
    // leaves no folders behind.
    auto real = TRY(canonical_inside(target, existing));
    auto at = TRY(open_without_links(real, O_PATH | O_DIRECTORY));
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        auto next = TRY(enter_folder(at.get(), *name));
        at = std::move(next);
    }
    return at;
}

}  // namespace

Json list_shared_folders(const sysop::ListFolders& op) {
    Json list = Json::array();
    for (const Folder& folder : op.folders) {
        Json item = Json::object();
        item["name"] = folder.name;
        item["path"] = folder.path;
        list.push_back(std::move(item));
    }
    Json answer = Json::object();
    answer["folders"] = std::move(list);
    return answer;
}

std::expected<Json, std::string> folder_list(const sysop::FolderList& op) {
    TRY(check_inside_shared_folder(op.target));
    return list_shared_folder(op.target, op.extensions, op.limit);
}

std::expected<Json, std::string> folder_search(const sysop::FolderSearch& op) {
    TRY(check_inside_shared_folder(op.target));
    return search_shared_folder(op.target, op.query, op.extensions, op.include_dirs, op.limit);
}

std::expected<Json, std::string> folder_read(const sysop::FolderRead& op, std::size_t limit) {
    const FolderPath& target = op.target;
    TRY(check_inside_shared_folder(target));
    auto real = TRY(canonical_inside(target, target.path));
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting, and O_NOCTTY keeps a
    // terminal from becoming the process's own. Neither is accepted as a file: read_open_file
    // checks the type on the descriptor.
    auto fd = TRY(open_without_links(real, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    auto bytes = TRY(read_open_file(fd.get(), limit, kNotAFileText));
    // Taken from the path as asked for, not from `real`, so a link named a.pdf gets its type from
    // its own name and not from its target's.
    const std::string relative = relative_folder_path(target.root, target.path);
    Json answer = Json::object();
    answer["content"] = op.base64 ? base64_text(bytes) : utf8_lossy(bytes);
    answer["folder"] = target.folder;
    answer["mime"] = mime_for_path(relative);
    answer["path"] = shared_folder_display_path(target);
    answer["size"] = bytes.size();
    return answer;
}

// Unlike folder_read, this resolves only the root and appends the rest unresolved, so a link below
// the root is refused even when its target lies inside the folder.
std::expected<FolderFileBytes, FileError> read_folder_file(const FolderPath& target, std::size_t limit) {
    std::error_code error;
    const fs::path root = fs::canonical(target.root, error);
    if (error) return std::unexpected(FileError::from_errno(error.value()));
    // The folder's own path may lead through links, as the person set it up; below it nothing may.
    const std::string relative = relative_folder_path(target.root, target.path);
    // An empty relative path means the root itself; appending it would leave a trailing slash on
    // the path.
    auto fd = open_no_links(relative.empty() ? root : root / relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) {
        if (fd.error() == ELOOP) return std::unexpected(FileError{FileError::Kind::not_regular, ELOOP, 0});
        return std::unexpected(FileError::from_errno(fd.error()));
    }
    struct stat info {};
    // The time is taken before the bytes are read, so a file changed during the read is reported
    // with its earlier time, not the later one.
    if (::fstat(fd->get(), &info) != 0) return std::unexpected(FileError::from_errno(errno));
    auto bytes = read_open_regular_file(fd->get(), limit);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return FolderFileBytes{std::move(*bytes), std::max<std::int64_t>(info.st_mtim.tv_sec, 0)};
}

std::expected<Json, std::string> folder_write(const sysop::FolderWrite& op) {
    const FolderPath& target = op.target;
    std::string bytes;
    if (op.base64) {
        // Decoding comes before any work on the disk, so bad Base64 leaves no newly made folders
        // behind.
        auto decoded = decode_base64_content(op.content);
        if (!decoded) return std::unexpected("Content is not valid base64: " + decoded.error());
        bytes = std::move(*decoded);
    } else {
        bytes = op.content;
    }
    TRY(check_inside_shared_folder(target));
    const std::string name = target.path.filename().string();
    // A path ending in a slash has an empty filename and names a folder, as the root does; both
    // get the system's text for a folder.
    if (name.empty() || target.path == target.root) return std::unexpected(errno_answer(EISDIR));
    auto folder = TRY(open_parent(target, true));
    // Create-new: an existing file (or a link in its place) is never opened, truncated or replaced.
    UniqueFd file(
        ::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file) {
        if (errno == EEXIST)
            return std::unexpected(
                fmt::format("{} already exists. Choose another name; existing files are never overwritten.",
                            shared_folder_display_path(target)));
        return std::unexpected(errno_answer(errno));
    }
    int error = write_all_fd(file.get(), bytes);
    // Closing is part of the write, because some file systems report a failed write only then. It
    // is skipped when writing already failed, which keeps the first error for the answer.
    if (error == 0) error = file.close();
    if (error != 0) {
        // The file is ours (O_EXCL made it): an incomplete one does not stay behind.
        file.reset();
        ::unlinkat(folder.get(), name.c_str(), 0);
        return std::unexpected(errno_answer(error));
    }
    Json answer = Json::object();
    answer["bytes"] = bytes.size();
    answer["path"] = shared_folder_display_path(target);
    return answer;
}

std::expected<Json, std::string> folder_delete(const sysop::FolderDelete& op) {
    const FolderPath& target = op.target;
    TRY(check_inside_shared_folder(target));
    const std::string name = target.path.filename().string();
    if (name.empty() || target.path == target.root)
        return std::unexpected(std::string("Only files can be deleted, not folders."));
    // Deleting must not create anything, so missing folders are left missing and the answer is the
    // system's error for the parent.
    auto folder = TRY(open_parent(target, false));
    struct stat info {};
    if (::fstatat(folder.get(), name.c_str(), &info, 0) != 0) return std::unexpected(errno_answer(errno));
    if (S_ISDIR(info.st_mode)) return std::unexpected(std::string("Only files can be deleted, not folders."));
    // From the folder's own descriptor: a link is removed as the link, and nothing outside is reached.
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) return std::unexpected(errno_answer(errno));
    Json answer = Json::object();
    answer["deleted"] = shared_folder_display_path(target);
    return answer;
}

}  // namespace brelin
