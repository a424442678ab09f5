/*
 * Loads pictures in two steps: `parse_picture_key` turns a key into a source, `load_picture` gets
 * its bytes, and `load_chosen_pictures` runs both over a list. A load resolves a folder path
 * first, looks in the cache, and on a miss reads the library, the folder or the web, converts HEIC
 * and stores the result. The cache is the state these calls share; it has its own mutex, belongs
 * to the caller and travels as a pointer in the options.
 */
#include "app/publishing/publish_pictures.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "app/state/state.hpp"
#include "app/tools/exec/folders.hpp"
#include "app/tools/exec/fs.hpp"
#include "app/tools/sysop/paths.hpp"
#include "core/heic.hpp"
#include "core/http/blocking.hpp"
#include "core/publishing/picture_keys.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The quality of a converted HEIC picture on a published page.
constexpr int kPublishedJpegQuality = 85;

// The reasons are fragments without capital or full stop, because `picture_message` sets them into
// a sentence after the picture's name.
constexpr std::string_view kNotCarriedReason = "it is not a picture a page can carry";
constexpr std::string_view kTooLargeReason = "it is too large";
constexpr std::string_view kLocalNetworkReason =
    "pictures from this computer or its local network are not published";

// The cache key: the key text; a stored file's with its size (and digest), so that a file read again after
// it changed is not taken from the cache; a folder file's with the place it resolved to, so that a folder
// set up again elsewhere is not either.
std::string cache_key(const publish::PictureSource& source, const FolderPath* target) {
    std::string key = publish::picture_key(source);
    if (source.kind == publish::PictureKind::File) {
        // File 7 with 2048 bytes and digest "ab" gets "file:7:2048:ab"; without a digest the key
        // ends after the size.
        key += ":" + std::to_string(source.size);
        if (!source.sha256.empty()) key += ":" + source.sha256;
    } else if (target != nullptr) {
        key += "\n" + target->path.string();
    }
    return key;
}

// None when the header is absent, empty, signed, followed by other text or too big for 64 bits.
// The caller then treats the length as unknown and relies on counting the bytes as they arrive.
std::optional<std::uint64_t> declared_length(const http::Answer& head) {
    const auto text = head.header("content-length");
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return length;
}

// The body of a web picture, or the reason it cannot be had. A body is never held past the limit: a declared
// length above it ends the exchange before the body, and a body that runs past it ends it there.
std::expected<std::string, std::string> fetch_web_picture(AppState& state, const std::string& url,
                                                          const PictureLoadOptions& options) {
    if (!state.http) return std::unexpected(std::string("error sending request: no HTTP client"));
    http::Request request = http::Request::download(url);
    request.time_limit = options.web_time_limit;
    // Returning none lets the connection go on, a text refuses it. An empty `address_allowed`
    // refuses every address, so a missing policy never opens the local network.
    request.address_check =
        [allowed = options.address_allowed](std::string_view address) -> std::optional<std::string> {
        if (allowed && allowed(address)) return std::nullopt;
        return std::string(kLocalNetworkReason);
    };
    std::string body;
    std::vector<std::string> pieces;  // a body of unknown length, joined at its end
    bool known_length = false;
    const http::HeadCheck head = [&](const http::Answer& answer) -> std::expected<void, std::string> {
        if (answer.status < 200 || answer.status > 299)
            return std::unexpected("the web answered " + http::status_with_reason(answer.status));
        if (auto length = declared_length(answer)) {
            if (*length > kMaxLoadedPicture) return std::unexpected(std::string(kTooLargeReason));
            // Reserved only after the limit check, so a server cannot make the program allocate
            // more than `kMaxLoadedPicture` by declaring a huge length.
            body.reserve(static_cast<std::size_t>(*length));
            known_length = true;
        }
        return {};
    };
    std::size_t total = 0;
    const http::BodySink sink = [&](std::string_view piece) -> std::expected<void, std::string> {
        // Subtracting avoids an overflowing sum, and `total` never passes the limit, so the
        // difference cannot wrap. With 280 bytes left, a piece of 280 is taken and one of 281 ends
        // the download. This also holds when the declared length was too small.
        if (piece.size() > kMaxLoadedPicture - total) return std::unexpected(std::string(kTooLargeReason));
        total += piece.size();
        if (known_length)
            body.append(piece);
        else
            pieces.emplace_back(piece);
        return {};
    };
    // Blocks until the exchange is over, which is why `head` and `sink` may refer to locals of
    // this function.
    auto answer = http::send_blocking_to(*state.http, std::move(request), 0, &sink, &head);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (known_length) return body;
    body.reserve(total);
    for (std::string& piece : pieces) {
        body += piece;
        // Swapping with an empty string gives the piece's memory back at once, where `clear()`
        // could keep it. The pieces shrink while `body` fills.
        std::string().swap(piece);
    }
    return body;
}

// A folder file's bytes and time; the folder rules' refusal stands alone, the rest are reasons.
struct Loaded {
    std::string bytes;
    // A stored file's creation time or a folder file's modification time; it stays 0 for a web
    // picture.
    std::int64_t stamp = 0;
};

// A file that is not regular and one over the limit share one reason; other failures are told by
// their system error.
std::expected<Loaded, std::string> read_folder_picture(const FolderPath& target) {
    auto read = read_folder_file(target, kMaxLoadedPicture);
    if (read) return Loaded{std::move(read->bytes), read->modified};
    const FileError& error = read.error();
    if (error.kind == FileError::Kind::not_regular || error.kind == FileError::Kind::too_large)
        return std::unexpected(std::string(kNotCarriedReason));
    // An error without a code is reported as an I/O error, since code 0 would read as success.
    return std::unexpected(errno_answer(error.code != 0 ? error.code : EIO));
}

}  // namespace

PictureCache::PictureCache() {
    // Room for the entry that pushes the oldest out: inserting never allocates under the lock.
    entries_.reserve(kCapacity + 1);
}

// Finding an entry does not make it newer: age goes by insertion, not by use. The returned pointer
// keeps the entry alive even if `insert` drops it meanwhile.
std::shared_ptr<const PictureCache::Entry> PictureCache::find(std::string_view key) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_)
        if (entry->key == key) return entry;
    return nullptr;
}

void PictureCache::insert(std::shared_ptr<const Entry> entry) noexcept {
    std::lock_guard lock(mutex_);
    // Has to run before the next line moves `entry` away. Removing the old entry first also makes
    // a picture loaded again the newest.
    std::erase_if(entries_, [&entry](const auto& kept) { return kept->key == entry->key; });
    entries_.push_back(std::move(entry));
    // A thirteenth key brings the size to 13, within the reserved room, and the oldest goes. Were
    // the vector to grow here, a failed allocation would end the program, as the function is
    // `noexcept`.
    if (entries_.size() > kCapacity) entries_.erase(entries_.begin());
}

std::vector<std::string> PictureCache::keys() const {
    std::vector<std::shared_ptr<const Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        entries = entries_;
    }
    // The key texts are copied after the lock is released; the shared pointers keep the entries
    // alive for it.
    std::vector<std::string> keys;
    for (const auto& entry : entries) keys.push_back(entry->key);
    return keys;
}

// The options only point to `cache`, so it must outlive them. An unset service policy leaves the
// default in place, since an empty one would refuse all web pictures.
PictureLoadOptions picture_load_options(const AppState& state, PictureCache& cache) {
    PictureLoadOptions options;
    options.cache = &cache;
    if (state.services.picture_address_allowed)
        options.address_allowed = state.services.picture_address_allowed;
    return options;
}

std::expected<publish::PictureSource, std::string> parse_picture_key(Store& store, std::string_view key) {
    auto source = publish::read_picture_key(key);
    if (!source) return std::unexpected(std::string(publish::kPictureGoneText));
    // Folder and web sources are returned without a look at the file or address; whether the
    // picture can be had shows only in `load_picture`.
    if (source->kind != publish::PictureKind::File) return std::move(*source);
    std::optional<VFile> file = store.vfile_get(source->id);
    // Asked before the general check, so that an SVG gets its own reason instead of the message
    // for a missing picture.
    if (file && publish::is_svg_file(file->name, file->mime))
        return std::unexpected(publish::picture_message(file->name, publish::kSvgPictureReason));
    if (!file || !publish::is_publishable_picture_file(*file))
        return std::unexpected(std::string(publish::kPictureGoneText));
    return publish::stored_picture_source(*file);
}

std::expected<publish::LoadedPicture, std::string> load_picture(AppState& state,
                                                                const publish::PictureSource& source,
                                                                const PictureLoadOptions& options) {
    PictureCache* cache = options.cache;
    const std::string name = publish::picture_display_name(source);
    std::optional<FolderPath> target;
    // Resolved before the cache is asked: the folder rules apply to a cached picture too, and the
    // resolved path is part of its key.
    if (source.kind == publish::PictureKind::Folder) {
        auto resolved = folder_relative_path(state.store->folders(), source.folder, source.path);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        target = std::move(*resolved);
    }
    std::string key = cache_key(source, target ? &*target : nullptr);
    // No lock is held from here to the insert, so two threads missing the same key may both load
    // it; the later entry replaces the earlier.
    if (auto hit = cache ? cache->find(key) : nullptr)
        return publish::LoadedPicture{hit->source, hit->bytes, hit->stamp};

    Loaded loaded;
    switch (source.kind) {
        case publish::PictureKind::File: {
            std::optional<std::string> data = state.store->vfile_data(source.id);
            if (!data) return std::unexpected(std::string(kPictureDataMissingText));
            loaded = Loaded{std::move(*data), source.created_at};
            break;
        }
        case publish::PictureKind::Folder: {
            auto read = read_folder_picture(*target);
            if (!read) return std::unexpected(publish::picture_message(name, read.error()));
            loaded = std::move(*read);
            break;
        }
        case publish::PictureKind::Web: {
            auto fetched = fetch_web_picture(state, source.url, options);
            if (!fetched) return std::unexpected(publish::picture_message(name, fetched.error()));
            loaded.bytes = std::move(*fetched);
            break;
        }
    }
    // A stored file counts as HEIC by name or media type as well as by content; folder and web
    // pictures are judged by their bytes alone.
    const bool heic_file =
        source.kind == publish::PictureKind::File && publish::is_heic_file(source.name, source.mime);
    if (heic_file || is_heic(loaded.bytes)) {
        auto jpeg = decode_heic(loaded.bytes, true, kPublishedJpegQuality);
        if (!jpeg) return std::unexpected(publish::picture_message(name, jpeg.error()));
        loaded.bytes = std::move(*jpeg);
    }
    // Reached only after a successful load and conversion, so failures are not cached and the next
    // attempt tries again.
    auto entry = std::make_shared<const PictureCache::Entry>(PictureCache::Entry{
        std::move(key), source, std::make_shared<const std::string>(std::move(loaded.bytes)), loaded.stamp});
    // Built before `entry` is moved into the cache. Both share one byte string, so nothing is
    // copied.
    publish::LoadedPicture picture{source, entry->bytes, loaded.stamp};
    if (cache) cache->insert(std::move(entry));
    return picture;
}

// All or nothing: one failure returns its message and no pictures. Those loaded before it stay in
// the cache, if there is one, so a new attempt without the failing key can reuse them. A repeated
// key gives a repeated picture, and no keys give an empty list.
std::expected<std::vector<publish::LoadedPicture>, std::string> load_chosen_pictures(
    AppState& state, const std::vector<std::string>& keys, const PictureLoadOptions& options) {
    std::vector<publish::LoadedPicture> loaded;
    loaded.reserve(keys.size());
    for (const std::string& key : keys) {
        auto source = parse_picture_key(*state.store, key);
        if (!source) return std::unexpected(std::move(source.error()));
        auto picture = load_picture(state, *source, options);
        if (!picture) return std::unexpected(std::move(picture.error()));
        loaded.push_back(std::move(*picture));
    }
    return loaded;
}

}  // namespace brelin
