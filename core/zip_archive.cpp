#include "core/zip_archive.hpp"

#include <zip.h>

#include <ctime>

namespace brelin {

struct ZipArchive::Impl {
    zip_t* archive = nullptr;
};

namespace {

std::string error_text(zip_error_t* error) {
    const char* text = zip_error_strerror(error);
    return text ? text : "the archive could not be read";
}

// libzip turns the DOS date and time into seconds in the local time zone; the fields are taken back out and
// read as UTC, so the time does not depend on where the computer is.
std::optional<std::int64_t> dos_time_as_utc(time_t local) {
    if (local <= 0) return std::nullopt;
    std::tm fields{};
    if (localtime_r(&local, &fields) == nullptr) return std::nullopt;
    const time_t utc = timegm(&fields);
    if (utc < 0) return std::nullopt;
    return static_cast<std::int64_t>(utc);
}

}  // namespace

ZipArchive::ZipArchive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ZipArchive::~ZipArchive() {
    if (impl_ && impl_->archive) zip_discard(impl_->archive);
}

std::expected<std::unique_ptr<ZipArchive>, std::string> ZipArchive::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        std::string text = error_text(&error);
        zip_error_fini(&error);
        return std::unexpected(text);
    }
    zip_error_fini(&error);
    auto impl = std::make_unique<Impl>();
    impl->archive = archive;
    return std::unique_ptr<ZipArchive>(new ZipArchive(std::move(impl)));
}

std::uint64_t ZipArchive::count() const {
    const zip_int64_t n = zip_get_num_entries(impl_->archive, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::expected<ZipArchive::Entry, std::string> ZipArchive::entry(std::uint64_t index) const {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(impl_->archive, index, ZIP_FL_ENC_RAW, &stat) != 0)
        return std::unexpected(error_text(zip_get_error(impl_->archive)));
    Entry entry;
    if (stat.valid & ZIP_STAT_NAME) entry.raw_name = stat.name;
    if (stat.valid & ZIP_STAT_SIZE) entry.size = stat.size;
    if (stat.valid & ZIP_STAT_MTIME) entry.modified_at = dos_time_as_utc(stat.mtime);
    return entry;
}

std::optional<std::uint64_t> ZipArchive::find(std::string_view name) const {
    const zip_int64_t index = zip_name_locate(impl_->archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::nullopt;
    return static_cast<std::uint64_t>(index);
}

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

}  // namespace brelin
