/*
 * Reads and writes zip archives through libzip. For reading, an archive is opened over bytes in
 * memory or over a file descriptor, its entries are addressed by index, and their contents come
 * out either in one string up to a limit or piece by piece through a reader that holds its own
 * libzip handle. For writing, a list of entries becomes an archive in memory or, as soon as one
 * entry names a file, directly on disk; both ways share the step that adds the entries. Failures
 * come back as text, copied out of libzip's error object before the handle that holds it is
 * released.
 */
#include "core/zip_archive.hpp"

#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/private_files.hpp"
#include "base/try.hpp"

namespace brelin {

struct ZipArchive::Impl {
    zip_t* archive = nullptr;
};

namespace {

// The text belongs to the error object, so the copy has to be made before zip_error_fini or before
// the handle is closed.
std::string error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "the archive could not be read";
}

// libzip turns the DOS date and time into seconds in the local time zone; the fields are taken back out and
// read as UTC, so the time does not depend on where the computer is.
std::optional<std::int64_t> dos_time_as_utc(time_t local) {
    if (local <= 0) return std::nullopt;
    // With an entry marked 12:00 on a computer two hours ahead of UTC, libzip reports the instant
    // 10:00 UTC; localtime_r gives back the fields 12:00, and timegm reads them as 12:00 UTC.
    std::tm fields{};
    if (localtime_r(&local, &fields) == nullptr) return std::nullopt;
    const time_t utc = timegm(&fields);
    // A small positive time can still land before 1970 here: 3600 in a zone five hours behind UTC
    // has the fields 20:00 on 31 December 1969.
    if (utc < 0) return std::nullopt;
    return static_cast<std::int64_t>(utc);
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipArchive::~ZipArchive() {
    // zip_discard closes without writing anything and frees the source, which for an archive
    // opened from a file also closes the stream.
    if (impl_ && impl_->archive) zip_discard(impl_->archive);
}

namespace {

// An archive read over the source that `make` creates (null, with the error set, when it cannot); the
// archive owns the source from here.
template <typename Make>
std::expected<zip_t*, std::string> open_read_only(Make make) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = make(&error);
    zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
    // libzip takes the source over only when the open succeeds, so after a failed open it is still
    // ours to free.
    if (source && !archive) zip_source_free(source);
    std::string text = archive ? std::string() : error_text(&error);
    zip_error_fini(&error);
    if (!archive) return std::unexpected(text);
    return archive;
}

}  // namespace

// The bytes are not copied: libzip reads from the caller's memory for as long as the archive is
// open, so they must outlive the returned object.
std::expected<std::unique_ptr<ZipArchive>, std::string> ZipArchive::open(std::string_view bytes) {
    auto archive = open_read_only([bytes](zip_error_t* error) {
        return zip_source_buffer_create(bytes.data(), bytes.size(), 0, error);
    });
    if (!archive) return std::unexpected(archive.error());
    auto impl = std::make_unique<Impl>();
    impl->archive = *archive;
    return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

std::expected<std::unique_ptr<ZipArchive>, std::string> ZipArchive::open_file(UniqueFd file) {
    FILE* stream = ::fdopen(file.get(), "rb");
    if (stream == nullptr) return std::unexpected(errno_text(errno));
    // Only a successful fdopen takes over the descriptor. Giving it up here keeps it from being
    // closed twice, and on the failure path above it still belongs to `file`.
    file.release();
    // The source owns the stream once it is made, and closes it with the archive.
    auto archive = open_read_only([stream](zip_error_t* error) {
        zip_source_t* source = zip_source_filep_create(stream, 0, -1, error);
        // Without a source nothing else owns the stream, so it has to be closed here.
        if (source == nullptr) std::fclose(stream);
        return source;
    });
    if (!archive) return std::unexpected(archive.error());
    auto impl = std::make_unique<Impl>();
    impl->archive = *archive;
    return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

std::uint64_t ZipArchive::count() const {
    const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipArchive::Entry, std::string> ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The raw flag gives the name's bytes as stored, with no conversion of encoding. `find` uses
    // the same flag, so a raw name from here can be looked up again.
    if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
        return std::unexpected(error_text(zip_get_error(impl_->archive)));
    Entry entry;
    // libzip marks which fields it could fill in; the others keep the defaults of Entry.
    if (stat.valid & ZIP_STAT_NAME) entry.raw_name = stat.name;
    if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
    if (stat.valid & ZIP_STAT_MTIME) entry.modified_at = dos_time_as_utc(stat.mtime);
    return entry;
}

std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const {
    // The copy supplies the terminating null that libzip needs and a string_view does not promise.
    const zip_int64_t index = zip_name_locate(impl_->archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

// Opening an entry already fails for things such as an unsupported compression method or a missing
// password. No contents are read, so damaged data shows up only in a later read.
std::expected<void, std::string> ZipArchive::check_readable(std::uint64_t index) const {
    zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
    if (file == nullptr) return std::unexpected(error_text(zip_get_error(impl_->archive)));
    zip_fclose(file);
    return {};
}

// The result may be one byte longer than `max_bytes`, which is how a caller can tell that the
// entry is too large. With a limit of 10 and an entry of 50 bytes, the first read asks for 11, and
// the loop ends with 11 bytes held.
std::expected<std::string, std::string> ZipArchive::read(std::uint64_t index, std::uint64_t max_bytes) const {
    zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
    if (file == nullptr) return std::unexpected(error_text(zip_get_error(impl_->archive)));
    std::string bytes;
    char buffer[65536];
    while (bytes.size() <= max_bytes) {
        const std::uint64_t want = std::min<std::uint64_t>(sizeof buffer, max_bytes + 1 - bytes.size());
        const zip_int64_t got = zip_fread(file, buffer, want);
        if (got < 0) {
            std::string text = error_text(zip_file_get_error(file));
            zip_fclose(file);
            return std::unexpected(text);
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    zip_fclose(file);
    return bytes;
}

bool ZipArchive::is_symlink(std::uint64_t index) const {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    // The high 16 bits hold a Unix mode only if the entry was made on Unix, so the system is
    // checked too. Attributes of 0120777 << 16 give 0120000 under the mask, a symlink; attributes
    // that cannot be read count as no symlink.
    if (zip_file_get_external_attributes(impl_->archive, index, 0, &system, &attributes) != 0) return false;
    constexpr zip_uint32_t kTypeMask = 0170000;
    constexpr zip_uint32_t kSymlink = 0120000;
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kTypeMask) == kSymlink;
}

ZipArchive::EntryReader::~EntryReader() {
    zip_fclose(static_cast<zip_file_t*>(file_));
}

// Each call goes on where the last one stopped, and 0 marks the end of the entry. The data comes
// through the archive the reader was opened from, so that archive must stay open meanwhile.
std::expected<std::size_t, std::string> ZipArchive::EntryReader::read(char* buffer, std::size_t size) {
    auto* file = static_cast<zip_file_t*>(file_);
    const zip_int64_t got = zip_fread(file, buffer, size);
    if (got < 0) return std::unexpected(error_text(zip_file_get_error(file)));
    return static_cast<std::size_t>(got);
}

std::expected<std::unique_ptr<ZipArchive::EntryReader>, std::string> ZipArchive::open_entry(
    std::uint64_t index) const {
    zip_file_t* file = zip_fopen_index(impl_->archive, index, 0);
    if (file == nullptr) return std::unexpected(error_text(zip_get_error(impl_->archive)));
    return std::unique_ptr<EntryReader>(new EntryReader(file));
}

namespace {

// 1980-01-01 00:00 as a DOS date and time: the lowest an entry can hold. Set as DOS fields, since
// zip_file_set_mtime would read a time through the local time zone.
constexpr zip_uint16_t kDosDate1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint16_t kDosMidnight = 0;

// A regular file of mode 0644, as the entries' Unix attributes.
constexpr zip_uint32_t kRegularFile0644 = 0100644u << 16;

// The entries in order, each with its source, Deflate, the 1980 date and the file mode. The sources are read
// when the archive is closed: a file's in pieces, never whole.
std::expected<void, std::string> add_entries(zip_t* archive, const std::vector<ZipFileEntry>& entries) {
    for (const ZipFileEntry& entry : entries) {
        // An empty `from_file` selects the bytes held in the entry. They are not copied, so
        // `entries` must stay alive and unchanged until zip_close has returned.
        zip_source_t* data = entry.from_file.empty()
                                 ? zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0)
                                 : zip_source_file(archive, entry.from_file.c_str(), 0, -1);
        if (data == nullptr) return std::unexpected(error_text(zip_get_error(archive)));
        const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        // The archive owns the source only once the entry is added. A name already in the archive
        // fails here, since overwriting was not asked for.
        if (index < 0) {
            zip_source_free(data);
            return std::unexpected(error_text(zip_get_error(archive)));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        // A failure from here on frees nothing, because the source now goes with the archive,
        // which the caller discards.
        if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive, at, kDosMidnight, kDosDate1980, 0) != 0 ||
            zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, kRegularFile0644) != 0)
            return std::unexpected(error_text(zip_get_error(archive)));
    }
    return {};
}

// The archive written straight to disk, for entries read from files: made in a new private folder beside
// `path` (so nobody else reads or swaps it meanwhile), given `mode`, put on disk and renamed into place.
std::expected<void, std::string> zip_on_disk(const std::filesystem::path& path,
                                             const std::vector<ZipFileEntry>& entries, unsigned mode) {
    std::filesystem::path parent = path.parent_path();
    // A bare name such as "out.zip" has no parent path, so the folder is made in the current
    // directory, with a name starting ".out.zip.".
    if (parent.empty()) parent = ".";
    auto folder = PrivateFolder::make(parent, "." + path.filename().string() + ".");
    if (!folder) return std::unexpected(folder.error().text());
    const std::filesystem::path temp = folder->path() / "archive.zip";
    int code = 0;
    zip_t* archive = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
    if (archive == nullptr) {
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    if (auto added = add_entries(archive, entries); !added) {
        zip_discard(archive);
        return std::unexpected(added.error());
    }
    // The entries' files are read and compressed here, so a read error in one of them surfaces
    // now. A failed close leaves the archive open, hence the discard, after the error text is
    // taken.
    if (zip_close(archive) != 0) {
        std::string text = error_text(zip_get_error(archive));
        zip_discard(archive);
        return std::unexpected(text);
    }
    // The mode is set before the move, so the file never appears under its final name with other
    // permissions.
    if (::chmod(temp.c_str(), static_cast<mode_t>(mode & 07777)) != 0)
        return std::unexpected(errno_text(errno));
    if (auto moved = move_into_place(temp, path, Durability::file); !moved)
        return std::unexpected(moved.error().text());
    return {};
}

// The archive's bytes, made in memory.
std::expected<std::string, std::string> zip_in_memory(const std::vector<ZipFileEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (out == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_t* archive = zip_open_from_source(out, ZIP_TRUNCATE, &error);
    if (archive == nullptr) {
        zip_source_free(out);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_error_fini(&error);
    // The buffer source outlives the archive: its bytes are read after zip_close.
    zip_source_keep(out);
    // For failures up to and including zip_close: the archive and the extra reference to `out` are
    // both let go. Once zip_close succeeds the archive is gone, so the later paths free only
    // `out`.
    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
        zip_discard(archive);
        zip_source_free(out);
        return std::unexpected(std::move(text));
    };
    if (auto added = add_entries(archive, entries); !added) return fail(added.error());
    if (zip_close(archive) != 0) return fail(error_text(zip_get_error(archive)));

    std::string bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(out, &stat) != 0 || zip_source_open(out) != 0) {
        std::string text = error_text(zip_source_error(out));
        zip_source_free(out);
        return std::unexpected(text);
    }
    bytes.resize(static_cast<std::size_t>(stat.size));
    std::size_t filled = 0;
    // Starting at 1 lets the loop begin; a read may return less than asked for, so it goes on
    // until the buffer is full, the source ends or an error comes.
    zip_int64_t got = 1;
    while (filled < bytes.size() && got > 0) {
        got = zip_source_read(out, bytes.data() + filled, bytes.size() - filled);
        if (got > 0) filled += static_cast<std::size_t>(got);
    }
    std::string text = got < 0 ? error_text(zip_source_error(out)) : std::string();
    zip_source_close(out);
    zip_source_free(out);
    if (got < 0) return std::unexpected(text);
    // Cuts off the unfilled tail if the source ended before the size it had reported.
    bytes.resize(filled);
    return bytes;
}

}  // namespace

std::expected<void, std::string> write_zip_file(const std::filesystem::path& path,
                                                const std::vector<ZipFileEntry>& entries, unsigned mode) {
    // A single entry with a file sends the whole list to disk, including the entries that carry
    // their own bytes, so large files are never gathered in memory.
    for (const ZipFileEntry& entry : entries)
        if (!entry.from_file.empty()) return zip_on_disk(path, entries, mode);
    auto bytes = TRY(zip_in_memory(entries));
    AtomicWrite how;
    how.mode = mode;
    how.keep_mode = true;
    how.through_symlink = true;
    if (auto written = write_file_atomic(path, bytes, how); !written)
        return std::unexpected(written.error().text());
    return {};
}

}  // namespace brelin
