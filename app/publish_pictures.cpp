/*
 * Loads library pictures for publishing from their "file:" keys. `load_publish_pictures` takes
 * each key through `file_key_id`, looks up the record and checks its kind with
 * `is_publishable_picture`; only then does it read the data and pass it through
 * `publishable_stored_bytes`. Nothing is kept between calls, and one failing key discards the
 * whole list.
 */
#include "app/publish_pictures.hpp"

#include <charconv>
#include <memory>

#include "core/heic.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The quality of a converted HEIC picture on a published page.
constexpr int kPublishedJpegQuality = 85;

}  // namespace

std::string file_picture_key(std::int64_t id) {
    return "file:" + std::to_string(id);
}

// `from_chars` takes a minus sign but no plus, so the plus is removed by hand and a minus refused
// after it: "file:+12" gives 12, "file:-5" and "file:+-5" give none. Text left over ("file:12x")
// or a number beyond 64 bits gives none too.
std::optional<std::int64_t> file_key_id(std::string_view key) {
    if (!key.starts_with("file:")) return std::nullopt;
    key.remove_prefix(5);
    if (key.starts_with('+')) key.remove_prefix(1);
    if (key.empty() || key.front() == '-') return std::nullopt;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (error != std::errc() || end != key.data() + key.size()) return std::nullopt;
    return id;
}

bool is_publishable_picture(const VFile& file) {
    return file.mime == "image/png" || file.mime == "image/gif" || file.mime == "image/jpeg" ||
           file.mime == "image/webp" || publish::is_heic_file(file.name, file.mime);
}

std::expected<std::string, std::string> publishable_stored_bytes(const VFile& file, std::string bytes) {
    if (!publish::is_heic_file(file.name, file.mime)) return bytes;
    return decode_heic(bytes, true, kPublishedJpegQuality);
}

std::expected<std::vector<publish::LoadedPicture>, std::string> load_publish_pictures(
    Store& store, const std::vector<std::string>& keys) {
    std::vector<publish::LoadedPicture> loaded;
    for (const std::string& key : keys) {
        // FIXME: shared-folder and web pictures are offered by the status but not loaded yet; until their
        // loader (with its public-address check) lands they are refused here rather than sent half-checked.
        if (key.starts_with("folder:") || key.starts_with("web:"))
            return std::unexpected(std::string(
                "Pictures from shared folders and the web cannot be published yet. Untick them."));
        auto id = file_key_id(key);
        if (!id) return std::unexpected(std::string(kPictureGoneText));
        // A file deleted since it was chosen and one of another kind get the same message.
        std::optional<VFile> file = store.vfile_get(*id);
        if (!file || !is_publishable_picture(*file)) return std::unexpected(std::string(kPictureGoneText));
        std::optional<std::string> data = store.vfile_data(*id);
        if (!data) return std::unexpected(std::string(kPictureGoneText));
        auto bytes = publishable_stored_bytes(*file, std::move(*data));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        publish::PictureSource source;
        source.kind = publish::PictureKind::File;
        source.id = file->id;
        source.name = file->name;
        source.mime = file->mime;
        // The source keeps the stored name and media type even when the bytes were converted to
        // JPEG.
        loaded.push_back(publish::LoadedPicture{
            std::move(source), std::make_shared<const std::string>(std::move(*bytes)), file->created_at});
    }
    return loaded;
}

}  // namespace brelin
