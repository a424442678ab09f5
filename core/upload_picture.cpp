/*
 * Prepares a user's file for storing and hands it to the store. store_upload is the main path: a
 * camera raw photo is replaced by the largest usable JPEG found inside it, other pictures are
 * converted or shrunk where their name and content call for it, and the remaining kinds pass
 * through unchanged. Sizes are checked before the costly decoding and again on the result.
 * Whenever the bytes change format the name's extension changes with them, because the stored MIME
 * type is taken from the name.
 */
#include "core/upload_picture.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/file.hpp"
#include "base/try.hpp"
#include "core/heic.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

template <std::size_t N>
bool ext_in(std::string_view name, const std::array<std::string_view, N>& list) {
    // The lists hold lower-case extensions without a dot, so the name's extension is lowered
    // before the search.
    const std::string ext = extension_lower(name);
    return std::find(list.begin(), list.end(), ext) != list.end();
}

// How many of the largest pictures inside a raw photo are tried before it counts as having none.
constexpr std::size_t kRawPreviewAttempts = 8;

// Pictures that may be re-encoded as JPEG to meet a size limit. "gif" and "svg" are left out, so
// store_upload holds files with those names to the final limit from the start.
constexpr std::array<std::string_view, 11> kShrinkable = {"jpg",  "jpeg", "png", "webp", "heic", "heif",
                                                          "avif", "bmp",  "tif", "tiff", "ico"};
constexpr std::array<std::string_view, 13> kPictureNames = {
    "jpg", "jpeg", "png", "webp", "gif", "svg", "heic", "heif", "avif", "bmp", "tif", "tiff", "ico"};
// Names whose content is looked at before storing: the bytes may be of a plainer format than the
// name says, or need converting to JPEG.
constexpr std::array<std::string_view, 7> kRecheckedNames = {"heic", "heif", "avif", "bmp",
                                                             "tif",  "tiff", "ico"};

// The caller must have checked that four bytes stand at `at`. The cast to unsigned char keeps a
// byte such as 0xFF from being sign-extended over the higher bits.
std::uint32_t read_u32(std::string_view b, std::size_t at, bool little) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
    };
    return little ? byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24
                  : byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
}
std::uint32_t read_u16(std::string_view b, std::size_t at, bool little) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i]));
    };
    return little ? byte(0) | byte(1) << 8 : byte(0) << 8 | byte(1);
}

// The orientation tag of a TIFF header's first directory, or 0.
int tiff_orientation(std::string_view b) {
    if (b.size() < 8 || !(b.starts_with("II") || b.starts_with("MM"))) return 0;
    const bool little = b[0] == 'I';
    // Held in 64 bits so that adding to an offset near the 32-bit maximum can't wrap round and
    // pass the bounds checks.
    const std::uint64_t dir = read_u32(b, 4, little);
    if (dir + 2 > b.size()) return 0;
    // The cap bounds the work on a file that claims a huge directory.
    const std::uint32_t count = std::min<std::uint32_t>(read_u16(b, dir, little), 1000);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries of 12 bytes follow the two-byte count: with the directory at 8, the first is at
        // 10 and the second at 22.
        const std::uint64_t entry = dir + 2 + 12ull * i;
        if (entry + 12 > b.size()) return 0;
        if (read_u16(b, entry, little) != 274) continue;
        // A 16-bit value sits in the first two bytes of the entry's four-byte value field, in
        // either byte order.
        const std::uint32_t value = read_u16(b, entry + 8, little);
        return value < 256 ? static_cast<int>(value) : 0;
    }
    return 0;
}

// The ISO base media boxes directly inside `b`: the contents of the first of type `type`.
std::optional<std::string_view> find_box(std::string_view b, std::string_view type, std::size_t skip = 0) {
    // `skip` passes over bytes that stand before the first inner box, such as the 16-byte user
    // type at the start of a "uuid" box.
    std::size_t at = skip;
    while (at + 8 <= b.size()) {
        // The size counts the box's own header. A size of 1 means that the real one follows as 64
        // bits after the type, and 0 means that the box runs to the end of `b`.
        std::uint64_t size = read_u32(b, at, false);
        std::size_t header = 8;
        if (size == 1) {
            if (at + 16 > b.size()) return std::nullopt;
            size = static_cast<std::uint64_t>(read_u32(b, at + 8, false)) << 32 | read_u32(b, at + 12, false);
            header = 16;
        } else if (size == 0) {
            size = b.size() - at;
        }
        // A size below the header would make the length below wrap round, or leave `at` standing
        // still for ever; one past the end would read outside `b`.
        if (size < header || size > b.size() - at) return std::nullopt;
        if (b.substr(at + 4, 4) == type)
            return b.substr(at + header, static_cast<std::size_t>(size) - header);
        at += static_cast<std::size_t>(size);
    }
    return std::nullopt;
}

// The orientation the raw container gives: its TIFF header, or Canon's CR3 box moov/uuid/CMT1.
int container_orientation(std::string_view b) {
    // These two letters begin a TIFF header, whose directory gives the orientation directly; other
    // content is searched as ISO boxes.
    if (b.starts_with("II") || b.starts_with("MM")) return tiff_orientation(b);
    auto moov = find_box(b, "moov");
    if (!moov) return 0;
    static constexpr unsigned char kCanonUuid[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                                     0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
    // The length is given explicitly because the bytes are binary and have no terminator.
    const std::string_view canon(reinterpret_cast<const char*>(kCanonUuid), 16);
    std::string_view rest = *moov;
    // Several "uuid" boxes may stand in moov; the one with Canon's user type holds CMT1.
    while (auto uuid = find_box(rest, "uuid")) {
        if (uuid->substr(0, 16) == canon) {
            auto cmt1 = find_box(*uuid, "CMT1", 16);
            return cmt1 ? tiff_orientation(*cmt1) : 0;
        }
        // Goes on after the box just seen. `uuid` is a view into the same memory as `rest`, so the
        // distance from the start of `rest` to the end of `uuid` is the number of bytes to drop.
        rest = rest.substr(static_cast<std::size_t>(uuid->data() + uuid->size() - rest.data()));
    }
    return 0;
}

std::string system_text(int error) {
    return errno_text(error);
}

}  // namespace

bool is_camera_raw(std::string_view name) {
    return ext_in(name, kRawPhotos);
}
bool is_shrinkable_picture(std::string_view name) {
    return ext_in(name, kShrinkable);
}

// Cuts at the last dot only: "trip.day1.heic" gives "trip.day1", and a name without a dot is kept
// whole.
std::string name_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// Encodes at full size first and returns that when there is no limit or it fits. Otherwise it
// tries up to eight smaller sizes at the same quality, using each result's size to choose the next
// scale.
std::expected<std::string, std::string> fit_jpeg(const Picture& rgb, std::optional<std::uint64_t> limit) {
    auto first = encode_jpeg(rgb, kStoredJpegQuality);
    if (!first) return std::unexpected("Could not write the JPG: " + first.error());
    if (!limit || first->size() <= *limit) return std::move(*first);
    double scale = 1.0;
    std::size_t last = first->size();
    for (int attempt = 0; attempt < 8; ++attempt) {
        // A JPEG's size goes roughly with its area, so the sides shrink by the square root of the
        // ratio, with 5% to spare. For a limit of 1 MB and a result of 4 MB that is 0.95 * 0.5 =
        // 0.475, which takes a side of 4000 to 1900. The cap of 0.9 makes sure that a near miss
        // still shrinks noticeably.
        scale *= std::min(0.9, 0.95 * std::sqrt(static_cast<double>(*limit) / static_cast<double>(last)));
        auto side = [&](int length) {
            // Keeps the short side of a very narrow picture from rounding to 0.
            return static_cast<int>(std::clamp<double>(std::round(scale * length), 1.0, INT_MAX));
        };
        // Starts from the full picture each time, with `scale` carrying the product of all steps,
        // so the blur of repeated resizing doesn't build up.
        auto smaller = resize_picture(rgb, side(rgb.width()), side(rgb.height()));
        if (!smaller) return std::unexpected("Could not write the JPG: " + smaller.error());
        auto encoded = encode_jpeg(*smaller, kStoredJpegQuality);
        if (!encoded) return std::unexpected("Could not write the JPG: " + encoded.error());
        if (encoded->size() <= *limit) return std::move(*encoded);
        last = encoded->size();
    }
    return std::unexpected(std::string(kNotSmallEnoughText));
}

std::expected<std::string, std::string> reencode_picture(std::string_view bytes,
                                                         std::optional<std::uint64_t> limit) {
    auto picture = decode_picture(bytes);
    if (!picture) return std::unexpected("Could not read the picture: " + picture.error());
    // The turn is made in the pixels, since fit_jpeg is given pixels and no orientation.
    auto upright = apply_orientation(*picture, picture->orientation());
    if (!upright) return std::unexpected("Could not read the picture: " + upright.error());
    // JPEG has no transparency, so see-through parts need a background before encoding.
    auto rgb = flatten_on_white(*upright);
    if (!rgb) return std::unexpected("Could not read the picture: " + rgb.error());
    return fit_jpeg(*rgb, limit);
}

// Finds embedded JPEGs by scanning the bytes for their start marker instead of parsing each
// maker's raw format. The scan notes size and offset alone; decoding then goes from the largest
// down, and the first that decodes, turns and flattens is fitted to `limit` and returned under the
// name with ".jpg".
std::expected<NamedBytes, std::string> raw_preview(std::string_view bytes, std::string_view name,
                                                   std::uint64_t limit) {
    struct Candidate {
        std::uint64_t pixels;
        std::size_t offset;
    };
    // The largest few pictures, the earlier first among equals: a raw photo holds two to four, and a file
    // made of thousands of small headers gets no more decoding attempts than a real one.
    std::vector<Candidate> candidates;
    // Keeps the list sorted by falling pixel count. The strict comparison places a new picture
    // after its equals: with 12, 12 and 2 million kept, another of 12 million goes third.
    auto keep = [&](Candidate candidate) {
        auto place = std::find_if(candidates.begin(), candidates.end(),
                                  [&](const Candidate& kept) { return kept.pixels < candidate.pixels; });
        // The list is full and nothing in it is smaller, so the newcomer is dropped.
        if (place == candidates.end() && candidates.size() >= kRawPreviewAttempts) return;
        candidates.insert(place, candidate);
        if (candidates.size() > kRawPreviewAttempts) candidates.pop_back();
    };
    JpegHeaderScan scan(bytes);
    const char* data = bytes.data();
    std::size_t at = 0;
    while (at + 3 <= bytes.size()) {
        // Stops two bytes short of the end so that the two bytes after a hit can be read. In a
        // file of 10 bytes the last place searched is index 7, and the test below reads 8 and 9.
        const void* found = std::memchr(data + at, 0xFF, bytes.size() - at - 2);
        if (found == nullptr) break;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - data);
        // FF D8 starts a JPEG and the following FF begins its next marker; asking for all three
        // avoids many chance hits in sensor data.
        if (static_cast<unsigned char>(data[at + 1]) == 0xD8 &&
            static_cast<unsigned char>(data[at + 2]) == 0xFF) {
            if (auto header = scan.header_at(at)) {
                // Widened before multiplying, so large dimensions don't overflow.
                const std::uint64_t pixels = static_cast<std::uint64_t>(header->width) * header->height;
                // A header that asks for more memory than any picture may take is never decoded.
                if (pixels * 4 <= kMaxPicturePixelBytes) keep({pixels, at});
            }
        }
        // Moves on by one byte, not past the picture found, so a JPEG nested inside another one's
        // header is seen as well.
        ++at;
    }
    const int container = container_orientation(bytes);
    // A picture that starts after the file's last end-of-image marker is cut off, whatever the decoder
    // makes of it (its threads may report a missing tile only as a warning).
    const std::size_t last_end = bytes.rfind("\xFF\xD9");
    for (const Candidate& candidate : candidates) {
        if (last_end == std::string_view::npos || last_end < candidate.offset) continue;
        // The picture's length isn't known here, so the decoder gets everything from its start to
        // the end of the file.
        auto picture = decode_jpeg_strict(bytes.substr(candidate.offset));
        if (!picture) continue;
        const int own = picture->orientation();
        // The preview's own orientation wins when it asks for a turn or mirroring. With 1, or
        // none, the container's is used: a preview marked 1 in a raw file marked 6 is turned by 6.
        auto upright = apply_orientation(*picture, own >= 2 && own <= 8 ? own : container);
        if (!upright) continue;
        auto rgb = flatten_on_white(*upright);
        if (!rgb) continue;
        auto jpeg = TRY(fit_jpeg(*rgb, limit));
        return NamedBytes{name_stem(name) + ".jpg", std::move(jpeg)};
    }
    return std::unexpected(std::string(kRawNoPictureText));
}

// Works in two stages: first the format is settled from the content, then the size is brought
// under `limit`. The second stage sees the new name and bytes, so a HEIC turned into a JPG can
// still be shrunk.
std::expected<NamedBytes, std::string> prepare_picture(std::string name, std::string bytes,
                                                       std::uint64_t limit) {
    // Goes by content under any picture name, so a HEIC photo that was merely renamed to ".jpg" is
    // converted too.
    if (is_heif_content(bytes) && ext_in(name, kPictureNames)) {
        auto jpeg = TRY(decode_heic(bytes, false, kStoredJpegQuality));
        bytes = std::move(jpeg);
        name = name_stem(name) + ".jpg";
    } else if (ext_in(name, kRecheckedNames)) {
        // PNG, JPEG and WebP bytes are kept as they are and just get the matching extension: a PNG
        // called "a.bmp" becomes "a.png". Other content is decoded and written as JPEG.
        switch (sniff_picture(bytes)) {
            case PictureFormat::png:
                name = name_stem(name) + ".png";
                break;
            case PictureFormat::jpeg:
                name = name_stem(name) + ".jpg";
                break;
            case PictureFormat::webp:
                name = name_stem(name) + ".webp";
                break;
            default: {
                // No limit is passed because this step changes the format alone; the check after
                // it deals with the size.
                auto jpeg = TRY(reencode_picture(bytes, std::nullopt));
                bytes = std::move(jpeg);
                name = name_stem(name) + ".jpg";
            }
        }
    }
    if (bytes.size() > limit && is_shrinkable_picture(name)) {
        auto jpeg = TRY(reencode_picture(bytes, limit));
        bytes = std::move(jpeg);
        name = name_stem(name) + ".jpg";
    }
    return NamedBytes{std::move(name), std::move(bytes)};
}

// Refuses what is too large or of a kind not taken, prepares the rest, and adds the result to
// `store`. Each refusal comes back as text before anything has been stored.
std::expected<MaybeCreated<VFile>, std::string> store_upload(Store& store, std::uint64_t upload_limit,
                                                             Upload upload) {
    // Only the name and the bytes are moved out; the folder, source path and time stay in `upload`
    // for the record below.
    NamedBytes file{std::move(upload.name), std::move(upload.bytes)};
    if (is_camera_raw(file.name)) {
        // Checked ahead of the scan and decoding, and against the limit for unprepared pictures,
        // since the raw file itself isn't what gets stored.
        if (auto refused = size_limit_error(file.bytes.size(), kPicturePreLimit))
            return std::unexpected(*refused);
        auto preview = TRY(raw_preview(file.bytes, file.name, upload_limit));
        file = std::move(preview);
    } else {
        if (auto refused = check_upload_kind(file.name)) return std::unexpected(*refused);
        // A shrinkable picture may still come down to `upload_limit`, so it is first held to the
        // limit for unprepared pictures; anything else must already fit.
        const std::uint64_t before = is_shrinkable_picture(file.name) ? kPicturePreLimit : upload_limit;
        if (auto refused = size_limit_error(file.bytes.size(), before)) return std::unexpected(*refused);
        auto prepared = TRY(prepare_picture(std::move(file.name), std::move(file.bytes), upload_limit));
        file = std::move(prepared);
    }
    // Holds the bytes that will really be stored to the final limit, whichever branch produced
    // them.
    if (auto refused = size_limit_error(file.bytes.size(), upload_limit)) return std::unexpected(*refused);
    NewVFile record;
    record.name = file.name;
    record.folder_id = upload.folder;
    // Taken from the prepared name, so "IMG_1.HEIC" stored as "IMG_1.jpg" gets the type of a JPG.
    record.mime = mime_for_name(file.name);
    record.source = "added by the user";
    record.source_path = std::move(upload.source_path);
    record.original_modified_at = upload.modified_at;
    auto added = store.vfile_add(record, file.bytes);
    if (!added) return std::unexpected(added.error().text());
    return std::move(*added);
}

// Looks at the file's kind and size before reading, which lets the refusal name the exact size.
// The time returned with the bytes comes from that same look.
std::expected<LocalFile, std::string> read_file_limited(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::unexpected(system_text(errno));
    if (!S_ISREG(info.st_mode)) return std::unexpected(std::string(kNotAFileText));
    if (static_cast<std::uint64_t>(info.st_size) > kReadFileLimit)
        return std::unexpected("File is too large (" + std::to_string(info.st_size) + " bytes).");
    // The file may change between the look and the read, so the same bound is given again and the
    // kind and size errors are handled a second time; the size is then known only as over the
    // limit.
    auto bytes = read_regular_file(path, kReadFileLimit);
    if (!bytes) {
        switch (bytes.error().kind) {
            case FileError::Kind::not_regular:
                return std::unexpected(std::string(kNotAFileText));
            case FileError::Kind::too_large:
                return std::unexpected("File is too large (more than " + std::to_string(kReadFileLimit) +
                                       " bytes).");
            default:
                return std::unexpected(system_text(bytes.error().code));
        }
    }
    LocalFile file{std::move(*bytes), std::nullopt};
    // A time before 1970 is left out instead of being passed on as a negative number.
    if (info.st_mtim.tv_sec >= 0) file.modified_at = info.st_mtim.tv_sec;
    return file;
}

}  // namespace brelin
