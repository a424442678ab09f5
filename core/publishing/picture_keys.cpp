/*
 * Sources become key texts and key texts become sources again, with the three prefixes shared by
 * both directions, so a change of format must be made in picture_key and read_picture_key
 * together. The trip back is partial for stored files, whose key holds the id alone. The remaining
 * functions fill a source from a file record, filter records and settle which keys a call chose.
 */
#include "core/publishing/picture_keys.hpp"

#include <nlohmann/json.hpp>

#include "base/ids.hpp"
#include "core/json.hpp"

namespace brelin::publish {
namespace {

constexpr std::string_view kFilePrefix = "file:";
constexpr std::string_view kFolderPrefix = "folder:";
constexpr std::string_view kWebPrefix = "web:";

}  // namespace

PictureSource stored_picture_source(const VFile& file) {
    PictureSource source;
    source.kind = PictureKind::File;
    source.id = file.id;
    source.name = file.name;
    source.mime = file.mime;
    source.size = file.size;
    source.sha256 = file.sha256;
    source.created_at = file.created_at;
    return source;
}

std::string picture_key(const PictureSource& source) {
    switch (source.kind) {
        case PictureKind::File:
            return std::string(kFilePrefix) + std::to_string(source.id);
        case PictureKind::Folder:
            // The JSON pair keeps the boundary between the parts: folder "a/b" with path "c" and
            // folder "a" with path "b/c" get different keys.
            return std::string(kFolderPrefix) + to_json_text(Json::array({source.folder, source.path}));
        case PictureKind::Web:
            break;
    }
    return std::string(kWebPrefix) + source.url;
}

std::optional<PictureSource> read_picture_key(std::string_view key) {
    PictureSource source;
    if (key.starts_with(kFilePrefix)) {
        auto id = read_decimal_id(key.substr(kFilePrefix.size()));
        if (!id) return std::nullopt;
        source.kind = PictureKind::File;
        source.id = *id;
        return source;
    }
    if (key.starts_with(kFolderPrefix)) {
        auto pair = parse_json(key.substr(kFolderPrefix.size()));
        // The order matters: the size is tested before indexing, and both items are known to be
        // texts before get, which throws on another type.
        if (!pair || !pair->is_array() || pair->size() < 2 || !(*pair)[0].is_string() ||
            !(*pair)[1].is_string())
            return std::nullopt;
        source.kind = PictureKind::Folder;
        source.folder = (*pair)[0].get<std::string>();
        source.path = (*pair)[1].get<std::string>();
        return source;
    }
    if (key.starts_with(kWebPrefix)) {
        const std::string_view url = key.substr(kWebPrefix.size());
        if (!url.starts_with("http://") && !url.starts_with("https://")) return std::nullopt;
        source.kind = PictureKind::Web;
        source.url = std::string(url);
        return source;
    }
    return std::nullopt;
}

bool is_publishable_picture_file(const VFile& file) {
    // These comparisons are exact, so "image/PNG" fails, while the HEIC test ignores case and
    // accepts a ".heic" name with no media type.
    return file.mime == "image/png" || file.mime == "image/gif" || file.mime == "image/jpeg" ||
           file.mime == "image/webp" || is_heic_file(file.name, file.mime);
}

std::vector<std::string> chosen_picture_keys(const std::optional<std::vector<std::string>>& keys,
                                             const std::vector<std::int64_t>& file_ids) {
    // A list that was given but is empty still wins: nothing is chosen and file_ids is ignored.
    if (keys) return *keys;
    std::vector<std::string> chosen;
    chosen.reserve(file_ids.size());
    for (std::int64_t id : file_ids) {
        PictureSource source;
        // A new source is already of kind File, so id 7 alone yields "file:7".
        source.id = id;
        chosen.push_back(picture_key(source));
    }
    return chosen;
}

}  // namespace brelin::publish
