#pragma once
// Files of the program's own: a file-descriptor owner, the bounded read of a whole regular file, and the one
// atomic write (a temporary file in the same folder, a chosen mode and durability, a rename).
//
// A FIFO, device, socket or folder where a file is expected is refused without being read and without
// waiting for a writer. Thread-safe: nothing here keeps state between calls.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// Owns one open file descriptor (or socket) and closes it once.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    // Gives up ownership without closing.
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and holds `fd`.
    void reset(int fd = -1) noexcept;
    // Closes now: 0, or the errno of close (a delayed write error can show up only there).
    int close() noexcept;

  private:
    int fd_ = -1;
};

// All of `bytes` written to `fd`, retried after a signal or a short write: 0 when done, else the errno of
// the write that failed (EIO when a write took nothing).
int write_all_fd(int fd, std::string_view bytes);

// The system's text for an errno value ("No space left on device").
std::string errno_text(int error);

// Why a file could not be read, written or kept.
struct FileError {
    enum class Kind { missing, not_regular, too_large, system };
    Kind kind = Kind::system;
    int code = 0;           // the errno (ENOENT for missing)
    std::size_t limit = 0;  // the size bound that was passed (too_large)

    static FileError from_errno(int error);
    // "No such file or directory", "not a regular file", "larger than 16 MiB", or the system's text.
    std::string text() const;
    bool operator==(const FileError&) const = default;
};

enum class FollowLinks { yes, no };

// The whole content of the regular file at `path`, when it holds at most `max_bytes`. Anything else at the
// path (FIFO, device, socket, folder) is refused as not_regular without being opened for a read that could
// wait; a symbolic link there is followed, or refused as not_regular with FollowLinks::no. Files whose size
// the system does not know ahead (/proc) are read to their end within the same bound.
std::expected<std::string, FileError> read_regular_file(const std::filesystem::path& path,
                                                        std::size_t max_bytes,
                                                        FollowLinks follow = FollowLinks::yes);
// The regular file at `path` opened for reading, by the same rules (nothing else at the path is opened for a
// read that could wait), for a caller that reads it piece by piece.
std::expected<UniqueFd, FileError> open_regular_file(const std::filesystem::path& path,
                                                     FollowLinks follow = FollowLinks::yes);
// The same for a file already open at `fd`, read from where it stands: anything but a regular file is
// refused as not_regular, and one larger than `max_bytes` (before or while it is read) as too_large.
std::expected<std::string, FileError> read_open_regular_file(int fd, std::size_t max_bytes);

// How much of a replaced file is known to be on disk when the write returns.
enum class Durability {
    rename_only,    // a crash soon after may leave the old content or an empty file
    file,           // the new content is on disk before it takes the old one's place
    file_and_name,  // and the folder entry too: the replacement itself survives a crash
};

struct AtomicWrite {
    // The permissions of a new file (less the process's umask).
    unsigned mode = 0600;
    // A regular file already at the destination gives its own permissions instead (exactly, umask aside).
    bool keep_mode = false;
    // A symbolic link at `path` stays, and the file it leads to is replaced (its mode is what keep_mode
    // keeps); without this the link itself is replaced by a regular file, whose mode is never taken from the
    // link's target.
    bool through_symlink = false;
    Durability durability = Durability::file;
};

// Replaces the file at `path` with `bytes` in one step: readers see the old content or the new, never a
// part. Writes a fresh temporary file in the destination's folder (never following a link to create it) and
// renames it into place; the folder must exist. On failure nothing at `path` changes and no temporary file
// is left.
std::expected<void, FileError> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                                 const AtomicWrite& how = {});

// A new hidden name in the folder of `path` for a file that will take its place (".<name>.<random>.tmp").
std::filesystem::path temp_path_beside(const std::filesystem::path& path);
// The file name that temp_path_beside gave `name` (a file name alone) for, also when `name` is that of a
// file SQLite keeps beside a database of such a name ("-journal", "-wal", "-shm"); none for other names.
// What a sweep of leftovers goes by.
std::optional<std::string_view> temp_name_target(std::string_view name);
// Whether temp_name_target(name) is the file name of `path`.
bool is_temp_name_beside(std::string_view name, const std::filesystem::path& path);

// Puts the finished file `temp` (written by anyone, in the same folder) in the place of `path` with the given
// durability. `temp` is left where it is on failure.
std::expected<void, FileError> move_into_place(const std::filesystem::path& temp,
                                               const std::filesystem::path& path, Durability durability);

// The file a chain of symbolic links at `path` ends at (`path` itself when it is no link). The end need not
// exist. A relative link is read from the folder of the link. Fails with ELOOP past 40 links.
std::expected<std::filesystem::path, FileError> resolve_symlinks(const std::filesystem::path& path);

// Keeps the file at `path` under the first free name of "<path><suffix>", "<path><suffix>.1", ... without
// ever replacing one kept before. The kept name is a second link to the same file where the file system
// allows it (`path` then stays, `linked` is true) and the file itself, moved, where it does not.
struct KeptAside {
    std::filesystem::path path;
    bool linked = false;
};
std::expected<KeptAside, FileError> keep_aside(const std::filesystem::path& path, std::string_view suffix);

// Creates an empty file at `path` with `mode` (less the umask) unless something is there already (a link
// there is not followed); true when made. For files that another library fills with the mode it finds:
// SQLite gives a database's -wal, -shm and journal files the database file's own mode.
std::expected<bool, FileError> create_file_if_missing(const std::filesystem::path& path, unsigned mode);

// Copies the file at `from` into a new file `to` made with `mode` (less the umask) from its first byte, so a
// copy of the person's data is never readable by others while it is written. `to` must not exist (a link
// there is not followed); a partly written copy is removed.
std::expected<void, FileError> copy_to_new_file(const std::filesystem::path& from,
                                                const std::filesystem::path& to, unsigned mode);

// Creates `folder` and every missing folder above it, each new one with mode 0700 (less the umask); folders
// that exist keep their mode. Succeeds when `folder` exists as a folder.
std::expected<void, FileError> create_private_folders(const std::filesystem::path& folder);

}  // namespace brelin
