/*
 * Reads, replaces, copies and sets aside files through POSIX calls, turning a failed call's errno
 * into a FileError. A whole-file read goes through open_regular_file, which checks the path before
 * and after opening, then read_open_regular_file, which bounds the bytes. An atomic write fills a
 * temporary name beside the destination, and only a finished file is renamed over the old one.
 * Descriptors live in UniqueFd, so early returns close them. An errno has to be taken before any
 * later call, such as a close or unlink, can overwrite it.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>
#include <vector>

#include "base/ids.hpp"
#include "base/try.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxLinks = 40;         // what the kernel itself follows before ELOOP
constexpr int kMaxKeptCopies = 1000;  // "<name>.bad" to "<name>.bad.999"

std::unexpected<FileError> failure(int error) {
    return std::unexpected(FileError::from_errno(error));
}

// For refusals decided here rather than by a system call: the code stays 0, and the limit counts
// only for too_large.
std::unexpected<FileError> failure(FileError::Kind kind, std::size_t limit = 0) {
    return std::unexpected(FileError{kind, 0, limit});
}

// The folder of `path` as something open() takes ("." for a bare name).
fs::path folder_of(const fs::path& path) {
    fs::path folder = path.parent_path();
    return folder.empty() ? fs::path(".") : folder;
}

// Some file systems cannot sync a folder; the file is what matters, so a failure here is not one of the
// write.
void sync_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) (void)::fsync(fd.get());
}

// The rename and what durability asks after it; `temp` is on disk already when the durability asks for it.
std::expected<void, FileError> rename_into_place(const fs::path& temp, const fs::path& path,
                                                 Durability durability) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return failure(errno);
    // The folder is synced after the rename, since before it there is no new entry to put on disk.
    if (durability == Durability::file_and_name) sync_folder(folder_of(path));
    return {};
}

// Picks the largest unit that divides the size evenly, so the text is exact: 16777216 gives "16
// MiB", 2048 gives "2 KiB", but 1536 stays "1536 bytes".
std::string size_text(std::size_t bytes) {
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

}  // namespace

void UniqueFd::reset(int fd) noexcept {
    // Given the number already held, this must not close it, or the object would go on holding a
    // closed descriptor.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() noexcept {
    if (fd_ < 0) return 0;
    // Linux releases the descriptor even when close fails, so it is never closed twice.
    const int rc = ::close(release());
    return rc == 0 ? 0 : errno;
}

// Each pass drops what the system took: if 4 of 10 bytes go out, the next write starts at the
// fifth. Empty input makes no call and gives 0. After a failure the bytes already taken stay
// written.
int write_all_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        // Without this a write that takes nothing would repeat forever.
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string errno_text(int error) {
    return std::error_code(error, std::generic_category()).message();
}

FileError FileError::from_errno(int error) {
    // A missing file gets its own kind so that callers can tell it from a real failure; the errno
    // is kept in both cases.
    return FileError{error == ENOENT ? Kind::missing : Kind::system, error, 0};
}

std::string FileError::text() const {
    switch (kind) {
        case Kind::missing:
            return errno_text(ENOENT);
        case Kind::not_regular:
            return "not a regular file";
        case Kind::too_large:
            return "larger than " + size_text(limit);
        case Kind::system:
            break;
    }
    return errno_text(code);
}

std::expected<UniqueFd, FileError> open_regular_file(const fs::path& path, FollowLinks follow) {
    // Look before opening: opening a FIFO for reading waits for a writer, and opening a device can act.
    struct stat info {};
    const int looked =
        follow == FollowLinks::yes ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (looked != 0) return failure(errno);
    if (!S_ISREG(info.st_mode)) return failure(FileError::Kind::not_regular);

    // Something else may take the name in between: never wait on it, never follow a link when told not to,
    // and look again at what was opened.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (follow == FollowLinks::no) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    // With O_NOFOLLOW, a link that took the name after the lstat makes open fail with ELOOP. It is
    // reported as the same kind that the lstat check gives a link.
    if (!fd) return errno == ELOOP ? failure(FileError::Kind::not_regular) : failure(errno);
    if (::fstat(fd.get(), &info) != 0) return failure(errno);
    if (!S_ISREG(info.st_mode)) return failure(FileError::Kind::not_regular);
    return fd;
}

std::expected<std::string, FileError> read_regular_file(const fs::path& path, std::size_t max_bytes,
                                                        FollowLinks follow) {
    auto fd = open_regular_file(path, follow);
    if (!fd) return std::unexpected(fd.error());
    return read_open_regular_file(fd->get(), max_bytes);
}

std::expected<std::string, FileError> read_open_regular_file(int fd, std::size_t max_bytes) {
    struct stat info {};
    // The size is that of the whole file, so one over the bound is refused even when `fd` already
    // stands near its end.
    if (::fstat(fd, &info) != 0) return failure(errno);
    if (!S_ISREG(info.st_mode)) return failure(FileError::Kind::not_regular);
    if (static_cast<std::uint64_t>(info.st_size) > max_bytes)
        return failure(FileError::Kind::too_large, max_bytes);

    std::string out;
    // Only a hint for the allocation: the loop below goes on until read returns 0, whatever size
    // was reported.
    out.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno);
        }
        // The file may have grown since fstat, and /proc files say 0.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes)
            return failure(FileError::Kind::too_large, max_bytes);
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

namespace {
// The maker and the parser of temporary names share these two values. Changing either leaves files
// named the earlier way unrecognized by temp_name_target. Six bytes make 12 hexadecimal digits.
constexpr std::size_t kTempRandomBytes = 6;
constexpr std::string_view kTempSuffix = ".tmp";
}  // namespace

// The name has to be in the same folder because rename cannot cross file systems. For
// "d/notes.txt" it is like "d/.notes.txt.0123456789ab.tmp".
fs::path temp_path_beside(const fs::path& path) {
    return path.parent_path() /
           ("." + path.filename().string() + "." + random_hex(kTempRandomBytes) + std::string(kTempSuffix));
}

// Takes the name apart from its right end, so dots inside the target's own name do no harm. The
// result is a view into `name` and lives no longer than its characters.
std::optional<std::string_view> temp_name_target(std::string_view name) {
    for (std::string_view companion : {"-journal", "-wal", "-shm"}) {
        if (name.ends_with(companion)) {
            name.remove_suffix(companion.size());
            break;
        }
    }
    if (!name.ends_with(kTempSuffix)) return std::nullopt;
    name.remove_suffix(kTempSuffix.size());
    const std::size_t digits = 2 * kTempRandomBytes;
    // The 3 stands for the leading dot, at least one character of the target and the dot before
    // the digits, so 15 characters are the least. The check also keeps the subtraction below from
    // wrapping.
    if (name.size() < digits + 3 || !name.starts_with('.')) return std::nullopt;
    const std::string_view random = name.substr(name.size() - digits);
    if (!std::all_of(random.begin(), random.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    name.remove_suffix(digits);
    if (!name.ends_with('.')) return std::nullopt;
    // ".a.0123456789ab.tmp" has become ".a." by now; dropping the dot at each end leaves "a".
    return name.substr(1, name.size() - 2);
}

// Only file names are compared, so the caller has to take `name` from the folder of `path`.
bool is_temp_name_beside(std::string_view name, const fs::path& path) {
    const auto target = temp_name_target(name);
    return target && *target == path.filename().string();
}

std::expected<void, FileError> move_into_place(const fs::path& temp, const fs::path& path,
                                               Durability durability) {
    if (durability != Durability::rename_only) {
        // fsync flushes the file itself, not just what this descriptor wrote, so opening for
        // reading is enough even though someone else wrote the bytes.
        UniqueFd fd(::open(temp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return failure(errno);
        if (::fsync(fd.get()) != 0) return failure(errno);
    }
    return rename_into_place(temp, path, durability);
}

std::expected<void, FileError> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                 const AtomicWrite& how) {
    const fs::path target = how.through_symlink ? TRY(resolve_symlinks(path)) : path;
    // lstat: the mode kept is the file's own, never that of whatever a link at the name leads to.
    struct stat old_info {};
    // When nothing is there, or something other than a regular file, `keep` is false and the new
    // file has how.mode.
    const bool keep = how.keep_mode && ::lstat(target.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode);

    // Made from the resolved target, not from `path`: a link may lead to another folder, and the
    // temporary file must be beside the file it replaces.
    const fs::path temp = temp_path_beside(target);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(how.mode & 07777)));
    if (!fd) return failure(errno);
    // The error comes in as an argument, so errno is read before the close and the unlink can
    // change it.
    const auto fail = [&](int error) {
        fd.reset();
        ::unlink(temp.c_str());
        return failure(error);
    };
    // fchmod ignores the umask: with umask 022, an old mode of 0664 would come back as 0644 from
    // open alone. It runs before the first byte, so the content is never held under a wider mode
    // than the old file's.
    if (keep && ::fchmod(fd.get(), old_info.st_mode & 07777) != 0) return fail(errno);
    if (const int error = write_all_fd(fd.get(), bytes); error != 0) return fail(error);
    // Without this a crash soon after the rename can leave an empty file where the old content was.
    if (how.durability != Durability::rename_only && ::fdatasync(fd.get()) != 0) return fail(errno);
    // Closed before the rename, so a delayed write error is found while the old content is still
    // in place.
    if (const int error = fd.close(); error != 0) return fail(error);
    if (auto moved = rename_into_place(temp, target, how.durability); !moved) {
        ::unlink(temp.c_str());
        return moved;
    }
    return {};
}

std::expected<fs::path, FileError> resolve_symlinks(const fs::path& path) {
    fs::path current = path;
    // Runs up to 41 times: 40 links can be followed and the last pass looks at what the fortieth
    // leads to. A loop of links ends here as well.
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0) {
            if (errno == ENOENT) return current;  // a link to a file not made yet: the file to make
            return failure(errno);
        }
        if (!S_ISLNK(info.st_mode)) return current;
        std::error_code error;
        fs::path target = fs::read_symlink(current, error);
        if (error) return failure(error.value());
        // From "/a/link" the target "b/c" gives "/a/b/c". Any ".." is left for the kernel, because
        // folding it as text could go wrong across a linked folder.
        current = target.is_absolute() ? target : current.parent_path() / target;
    }
    return failure(ELOOP);
}

// Tries "x.bad", then "x.bad.1" and so on up to ".999", going to the next number only when a name
// is taken; with all 1000 taken it fails with EEXIST.
std::expected<KeptAside, FileError> keep_aside(const fs::path& path, std::string_view suffix) {
    for (int n = 0; n < kMaxKeptCopies; ++n) {
        fs::path candidate = path;
        candidate += std::string(suffix) + (n == 0 ? std::string() : "." + std::to_string(n));
        // link() and RENAME_NOREPLACE never replace a name that exists, so a copy kept earlier stays.
        if (::link(path.c_str(), candidate.c_str()) == 0) return KeptAside{candidate, true};
        int error = errno;
        if (error == EEXIST) continue;
        // The file to keep is gone, so neither a move nor another name could help.
        if (error == ENOENT) return failure(error);
        // No second link here (a folder, or a file system without hard links): move the file itself.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
            return KeptAside{candidate, false};
        error = errno;
        if (error == EEXIST) continue;
        // EINVAL and ENOSYS mean that the no-replace flag is not supported here; other errors are
        // failures of the move itself.
        if (error != EINVAL && error != ENOSYS) return failure(error);
        // The file system cannot refuse to replace: look first.
        struct stat info {};
        if (::lstat(candidate.c_str(), &info) == 0) continue;
        if (::rename(path.c_str(), candidate.c_str()) == 0) return KeptAside{candidate, false};
        return failure(errno);
    }
    return failure(EEXIST);
}

// O_EXCL makes the check and the creation one step, so of several callers at once only one gets
// true. The descriptor closes on return.
std::expected<bool, FileError> create_file_if_missing(const fs::path& path, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                       static_cast<mode_t>(mode & 07777)));
    if (fd) return true;
    if (errno == EEXIST) return false;
    return failure(errno);
}

std::expected<void, FileError> copy_to_new_file(const fs::path& from, const fs::path& to, unsigned mode) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return failure(errno);
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                        static_cast<mode_t>(mode & 07777)));
    // Returns before any unlink, so a file that was already at `to` is left alone.
    if (!out) return failure(errno);
    int err = 0;
    std::string buffer(1 << 20, '\0');
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        err = write_all_fd(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        if (err != 0) break;
    }
    // The first error is the one reported; an error of close counts only when the copy had gone
    // well.
    if (const int closed = out.close(); closed != 0 && err == 0) err = closed;
    if (err != 0) {
        ::unlink(to.c_str());
        return failure(err);
    }
    return {};
}

std::expected<void, FileError> create_private_folders(const fs::path& folder) {
    fs::path wanted = folder.lexically_normal();
    if (!wanted.has_filename() && wanted.has_parent_path()) wanted = wanted.parent_path();  // "a/b/"
    std::vector<fs::path> missing;
    // Climbs to the nearest folder that exists, collecting the missing ones deepest first. For
    // "/h/a/b" with only "/h" present it gathers "/h/a/b" and "/h/a", which the loop below makes
    // in reverse. A relative path ends when its parent is empty.
    for (fs::path at = wanted; !at.empty();) {
        struct stat info {};
        if (::stat(at.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return failure(errno);
        missing.push_back(at);
        fs::path parent = at.parent_path();
        // The root is its own parent, and without this the climb would not end.
        if (parent == at) break;
        at = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Another process may make the same folder meanwhile, so EEXIST is no failure; the stat at
        // the end settles whether `wanted` is a folder.
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return failure(errno);
    }
    struct stat info {};
    if (::stat(wanted.c_str(), &info) != 0) return failure(errno);
    if (!S_ISDIR(info.st_mode)) return failure(ENOTDIR);
    return {};
}

}  // namespace brelin
