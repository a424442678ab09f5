/*
 * Installs a font from a plain file or from inside a zip, so that the destination receives a font
 * only after its structure has been checked. The first bytes choose the route; both routes copy
 * into the same Temporary, counting bytes against the size limit, and end in its finish(), which
 * checks the copy and renames it into place. On a failure along the way the Temporary's destructor
 * removes the partial file.
 */
#include "core/soundfonts/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "base/try.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/font_check.hpp"
#include "core/zip_archive.hpp"

namespace brelin::soundfonts {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kCopyPiece = 1 << 20;

using Result = std::expected<std::uint64_t, std::string>;

std::string could_not_save(int error) {
    return "Could not save: " + errno_text(error);
}

std::string could_not_read(int error) {
    return "Could not read the file: " + errno_text(error);
}

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Compares the last four characters with ASCII letters lowered by hand, so "Piano.SF2" matches
// whatever the locale. The name only selects candidates; the content is tested afterwards.
bool font_member_name(std::string_view name) {
    if (name.size() < 4) return false;
    std::string ending(name.substr(name.size() - 4));
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return ending == ".sf2" || ending == ".sf3" || ending == ".dls";
}

// The ".tmp" file being written: removed when it goes out of scope unless it was renamed into place.
class Temporary {
  public:
    explicit Temporary(fs::path path) : path_(std::move(path)) {}
    ~Temporary() {
        fd_.reset();
        // `created_` keeps an install refused before create() from deleting a ".tmp" it did not
        // open; `kept_` stops an unlink once the file has moved away.
        if (created_ && !kept_) ::unlink(path_.c_str());
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;

    std::expected<void, std::string> create() {
        // Opened for reading as well as writing because finish() checks the font through this same
        // descriptor. O_TRUNC clears what an earlier interrupted install left, whose tail could
        // otherwise follow the new bytes.
        fd_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd_) return std::unexpected(could_not_save(errno));
        created_ = true;
        return {};
    }
    std::expected<void, std::string> write(std::string_view bytes) {
        if (const int error = write_all_fd(fd_.get(), bytes); error != 0)
            return std::unexpected(could_not_save(error));
        return {};
    }
    int fd() const { return fd_.get(); }
    // Checks what was written, then puts it in the destination's place (base/file: on disk, name and all).
    Result finish(std::uint64_t size, const fs::path& destination) {
        if (size > soundfont_size_limit()) return fail(kTooLarge);
        // Checks the copy, not the source, so what was examined is what gets installed. The check
        // reads with pread at given offsets, so the write position left at the end does not
        // matter.
        TRY(check_soundfont_structure(fd_.get(), size));
        fd_.reset();
        if (auto moved = move_into_place(path_, destination, Durability::file_and_name); !moved)
            return std::unexpected(could_not_save(moved.error().code));
        // Set only after the move succeeded; on the failure path above, the destructor still
        // deletes the temporary file.
        kept_ = true;
        return size;
    }

  private:
    fs::path path_;
    UniqueFd fd_;
    bool created_ = false;
    bool kept_ = false;
};

// Copies from `read` (a callable filling a buffer, answering bytes or an error) until it ends or `limit`
// bytes have gone past (then one more piece shows the font is too large).
template <typename Read>
std::expected<std::uint64_t, std::string> copy_into(Temporary& temporary, Read&& read, std::uint64_t limit) {
    std::vector<char> buffer(kCopyPiece);
    std::uint64_t copied = 0;
    while (copied <= limit) {
        // Asks for at most one byte beyond the limit. With a limit of 10, the first read wants 11;
        // if 10 arrive, the next wants 1. End of input then gives 10, which passes, while another
        // byte gives 11, which finish() refuses.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit + 1 - copied));
        auto got = TRY(read(buffer.data(), want));
        if (got == 0) break;
        TRY(temporary.write(std::string_view(buffer.data(), got)));
        copied += got;
    }
    return copied;
}

Result install_plain(UniqueFd source, Temporary& temporary, const fs::path& destination) {
    struct stat info {};
    if (::fstat(source.get(), &info) != 0) return std::unexpected(could_not_read(errno));
    const std::uint64_t limit = soundfont_size_limit();
    // Refuses early, before anything is written. The size is only a first test, since the file may
    // grow during the copy; the bytes counted by copy_into decide.
    if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > limit) return fail(kTooLarge);
    // The caller has already read the first bytes, so the copy must start over. A source that
    // cannot seek, such as a pipe, fails here before a temporary file is made.
    if (::lseek(source.get(), 0, SEEK_SET) < 0) return std::unexpected(could_not_read(errno));
    TRY(temporary.create());
    auto read = [&](char* buffer, std::size_t size) -> std::expected<std::size_t, std::string> {
        for (;;) {
            const ssize_t got = ::read(source.get(), buffer, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return std::unexpected(could_not_save(errno));
        }
    };
    auto copied = TRY(copy_into(temporary, read, limit));
    return temporary.finish(copied, destination);
}

Result install_from_zip(UniqueFd source, Temporary& temporary, const fs::path& destination) {
    if (::lseek(source.get(), 0, SEEK_SET) < 0) return std::unexpected(could_not_read(errno));
    auto archive = ZipArchive::open_file(std::move(source));
    if (!archive) return fail(kNotSoundfont);
    const std::uint64_t limit = soundfont_size_limit();
    // Takes the first member whose name and first bytes both look like a font. If that one then
    // fails the structure check, the install fails; later members are not tried.
    for (std::uint64_t index = 0; index < (*archive)->count(); ++index) {
        auto member = TRY((*archive)->entry(index));
        const std::string& name = member.raw_name;
        if (name.empty() || name.ends_with('/') || name.ends_with('\\') || (*archive)->is_symlink(index))
            continue;
        if (!font_member_name(name)) continue;
        // Tests the size the archive states; the unpacked bytes are counted again during the copy.
        if (member.size > limit) return fail(kTooLarge);
        auto reader = (*archive)->open_entry(index);
        if (!reader) return fail(kNotSoundfont);
        auto read = [&](char* buffer, std::size_t size) { return (*reader)->read(buffer, size); };
        std::string head(12, '\0');
        std::size_t filled = 0;
        // A read may return fewer bytes than asked, so it repeats until all 12 are there. A member
        // that ends sooner fails the install.
        while (filled < head.size()) {
            auto got = read(head.data() + filled, head.size() - filled);
            if (!got || *got == 0) return fail(kNotSoundfont);
            filled += *got;
        }
        if (soundfont_file_kind(head) != FileKind::soundfont) continue;
        TRY(temporary.create());
        TRY(temporary.write(head));
        // The 12 bytes already written use up part of the limit. With a limit of 100, 88 remain
        // and copy_into stops at 89 at most, making 101, which finish() refuses. The min keeps the
        // subtraction from wrapping when the limit is below 12.
        auto copied = TRY(copy_into(temporary, read, limit - std::min<std::uint64_t>(limit, head.size())));
        return temporary.finish(head.size() + copied, destination);
    }
    return fail(kNoFontInZip);
}

}  // namespace

Result install_soundfont_file(const fs::path& dir, const fs::path& source_path, std::string_view id) {
    // Tested first because the id becomes part of two paths below; the built-in font has no file
    // to replace.
    if (!valid_soundfont_id(id) || id == kBuiltinId) return fail(kBadName);
    UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source) return std::unexpected(could_not_read(errno));
    std::string head(12, '\0');
    ssize_t got;
    do {
        got = ::read(source.get(), head.data(), head.size());
    } while (got < 0 && errno == EINTR);
    if (got < 0) return std::unexpected(could_not_read(errno));
    // Drops the zero padding after a short read, so the kind is judged on bytes that were really
    // in the file; an empty file becomes FileKind::other.
    head.resize(static_cast<std::size_t>(got));

    if (auto made = create_private_folders(dir); !made)
        return std::unexpected("Could not save: " + made.error().text());
    // Creates no file yet. Living in this function, it outlasts both install routes and cleans up
    // after whichever return is taken.
    Temporary temporary(temporary_path(dir, id));
    switch (soundfont_file_kind(head)) {
        case FileKind::other:
            return fail(kNotSoundfont);
        case FileKind::soundfont:
            return install_plain(std::move(source), temporary, soundfont_path(dir, id));
        case FileKind::zip:
            return install_from_zip(std::move(source), temporary, soundfont_path(dir, id));
    }
    return fail(kNotSoundfont);
}

}  // namespace brelin::soundfonts
