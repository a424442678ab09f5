/*
 * Reads, writes and lists files anywhere on the computer, and supplies the descriptor reading,
 * error text and Base64 helpers that other operations share. A read opens without waiting, then
 * judges type and size on the descriptor, so the checks concern the file really opened. A write
 * may first confirm that the path still leads where the person was shown, then replaces the file
 * atomically. Text headed for JSON is passed through utf8_lossy, as names and contents need not be
 * valid UTF-8.
 */
#include "app/tools/exec/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "app/tools/sysop/paths.hpp"
#include "base/file.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/user_paths.hpp"

namespace brelin {
namespace {

std::string too_large(std::uint64_t size) {
    return fmt::format("File is too large ({} bytes).", size);
}

// The padding sign "=" is left out on purpose, since its place matters and decode_base64_content
// judges it separately.
bool is_base64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::string errno_answer(int error) {
    return os_error_text(std::error_code(error, std::generic_category()));
}

std::expected<int, std::string> open_for_reading(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO with no writer, or a device, must not wait; the type is checked next.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(errno_answer(errno));
    // Asked of the open descriptor and not of the path, so a link changed after the open cannot
    // alter the answer.
    if (opened_process_entry(fd)) {
        ::close(fd);
        return std::unexpected(std::string(kProcessEntryRefusal));
    }
    // The bare descriptor now belongs to the caller, who must close it; read_computer_file wraps
    // it in a UniqueFd at once.
    return fd;
}

std::expected<std::string, std::string> read_open_file(int fd, std::size_t limit,
                                                       std::optional<std::string_view> folder_text) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return std::unexpected(errno_answer(errno));
    if (S_ISDIR(info.st_mode))
        return std::unexpected(folder_text ? std::string(*folder_text) : errno_answer(EISDIR));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAFileText));
    // Refusing by the reported size first avoids allocating for a file that cannot be accepted.
    if (static_cast<std::uint64_t>(info.st_size) > limit)
        return std::unexpected(too_large(static_cast<std::uint64_t>(info.st_size)));
    std::string bytes;
    // The spare byte lets an unchanged file finish without growing the buffer: 10 bytes get a
    // buffer of 11, the first read fills 10 and the next returns 0.
    bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit) break;
            // Reached when the file holds more than its reported size. The buffer doubles, to at
            // least 4096 bytes, but stops at limit + 1: one byte past the limit is enough to prove
            // the file too large. With a limit of 100 it grows to 101.
            bytes.resize(std::min(limit + 1, std::max<std::size_t>(got * 2, 4096)));
        }
        // pread takes its own offset, so the descriptor's position neither matters nor moves.
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_answer(errno));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > limit) {
        // It grew while read: its size now, at least what was read.
        std::uint64_t size = got;
        if (::fstat(fd, &info) == 0)
            size = std::max<std::uint64_t>(size, static_cast<std::uint64_t>(info.st_size));
        return std::unexpected(too_large(size));
    }
    bytes.resize(got);
    return bytes;
}

std::string base64_text(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::expected<std::string, std::string> decode_base64_content(std::string_view text) {
    text = trim_white(text);
    // The decoder only tells success from failure. On failure the text is scanned again, purely to
    // find a message for the first thing wrong.
    if (std::optional<std::string> bytes = base64_decode(text)) return std::move(*bytes);
    std::size_t symbols = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_base64_symbol(c)) {
            ++symbols;
            continue;
        }
        // Padding is accepted only in the last two places and after at least two symbols of a
        // group. "Q===" is thus reported as symbol 61 at offset 1, while "QQ=A" passes this scan
        // and ends as invalid padding. Offsets count from the trimmed text.
        if (c == '=' && i >= text.size() - 2 && symbols % 4 >= 2) continue;
        return std::unexpected(
            fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(c), i));
    }
    if (text.size() % 4 != 0) return std::unexpected(std::string("Invalid input length."));
    return std::unexpected(std::string("Invalid padding."));
}

std::expected<Json, std::string> read_computer_file(const std::filesystem::path& path, bool base64,
                                                    std::size_t limit) {
    auto fd = TRY(open_for_reading(path));
    UniqueFd owner(fd);
    auto bytes = TRY(read_open_file(owner.get(), limit, std::nullopt));
    Json answer = Json::object();
    answer["content"] = base64 ? base64_text(bytes) : utf8_lossy(bytes);
    answer["path"] = utf8_lossy(path.string());
    // Counts the file's raw bytes, which may differ from the length of "content" after Base64 or
    // the replacement of invalid UTF-8.
    answer["size"] = bytes.size();
    return answer;
}

std::optional<std::string> destination_changed(const std::filesystem::path& path,
                                               const std::filesystem::path& shown, std::string_view done) {
    // Resolved afresh on each call; `shown` must come from the same resolution for the comparison
    // to hold.
    const std::filesystem::path now = write_destination(path);
    if (now == shown) return std::nullopt;
    return fmt::format(
        "{} now leads to {}, not to {} as when you were asked (a link changed); nothing was {}.",
        utf8_lossy(path.string()), utf8_lossy(now.string()), utf8_lossy(shown.string()), done);
}

std::expected<Json, std::string> write_computer_file(const std::filesystem::path& path,
                                                     const std::string& content,
                                                     const std::optional<std::filesystem::path>& shown) {
    if (shown) {
        if (auto changed = destination_changed(path, *shown, "written")) return std::unexpected(*changed);
    }
    // Checked: the file shown itself, so that a link put in its place since is replaced, not followed.
    const std::filesystem::path& target = shown ? *shown : path;
    if (target.has_parent_path()) {
        std::error_code error;
        std::filesystem::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(os_error_text(error));
    }
    struct stat info {};
    // A failing stat is not an error here: usually the file does not exist yet, and any other
    // trouble shows up in the write itself.
    if (::stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) return std::unexpected(errno_answer(EISDIR));
        if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAFileText));
    }
    AtomicWrite how;
    how.mode = 0666;  // as any program of the person's makes a file: the umask decides
    how.keep_mode = true;
    how.through_symlink = !shown;
    how.durability = Durability::file;
    auto written = write_file_atomic(target, content, how);
    if (!written) {
        const FileError& error = written.error();
        // The type is judged again by the write, since the file may have changed after the stat
        // above. An error without a code becomes EIO, so the text does not describe a success.
        return std::unexpected(error.kind == FileError::Kind::not_regular
                                   ? std::string(kNotAFileText)
                                   : errno_answer(error.code ? error.code : EIO));
    }
    Json answer = Json::object();
    answer["bytes"] = content.size();
    answer["path"] = utf8_lossy(path.string());
    return answer;
}

std::expected<Json, std::string> list_computer_dir(const std::filesystem::path& path, std::size_t limit) {
    // O_DIRECTORY makes anything but a folder fail with ENOTDIR, so a FIFO cannot hold up this
    // open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    if (fd < 0) return std::unexpected(errno_answer(errno));
    if (opened_process_entry(fd)) {
        ::close(fd);
        return std::unexpected(std::string(kProcessEntryRefusal));
    }
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(errno_answer(error));
    }
    struct Entry {
        std::string name;
        bool is_dir = false;
        std::uint64_t size = 0;
    };
    std::vector<Entry> entries;
    for (;;) {
        // The limit applies in the order the directory gives its entries, before sorting. With a
        // limit of 2 and the order c, a, b, the answer holds a and c.
        if (entries.size() >= limit) break;
        // readdir returns null both at the end and on failure; only an errno cleared beforehand
        // tells them apart.
        errno = 0;
        const dirent* found = ::readdir(dir);
        if (!found) {
            if (errno != 0) {
                const int error = errno;
                ::closedir(dir);
                return std::unexpected(errno_answer(error));
            }
            break;
        }
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") continue;
        Entry entry{utf8_lossy(name)};
        struct stat info {};
        // Links are described as themselves, so a link to a folder has is_dir false. An entry that
        // cannot be examined, perhaps removed meanwhile, stays listed with is_dir false and size
        // 0.
        if (::fstatat(::dirfd(dir), found->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.is_dir = S_ISDIR(info.st_mode);
            entry.size = static_cast<std::uint64_t>(info.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // Byte order puts "Z" before "a". Different names that became equal through utf8_lossy keep
    // the order they were read in.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.name < b.name; });
    Json list = Json::array();
    for (Entry& entry : entries) {
        Json item = Json::object();
        item["is_dir"] = entry.is_dir;
        item["name"] = std::move(entry.name);
        item["size"] = entry.size;
        list.push_back(std::move(item));
    }
    Json answer = Json::object();
    answer["entries"] = std::move(list);
    answer["path"] = utf8_lossy(path.string());
    return answer;
}

}  // namespace brelin
