#pragma once
// The way of one file into the stored files: its kind and size checked, pictures set right (the JPEG inside a
// camera raw photo taken out, HEIF made JPEG, a picture named as one format but holding another renamed or
// re-encoded, an oversized picture made smaller), then handed to the Store. Also the bounded read of a file
// of the computer that the adding commands and the model's tools share.
//
// Blocking and CPU-bound: run it on the pool for blocking work. Thread-safe.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/picture.hpp"
#include "store/files.hpp"

namespace brelin {

class Store;

// The largest stored file of a local library (25 MiB); a server library has its own.
inline constexpr std::uint64_t kLocalUploadLimit = 26'214'400;
// Pictures that are made to fit may arrive up to this size.
inline constexpr std::uint64_t kPicturePreLimit = 268'435'456;
// The fixed bound of read_file_limited, whatever the upload limit.
inline constexpr std::uint64_t kReadFileLimit = 26'214'400;
inline constexpr int kStoredJpegQuality = 90;

inline constexpr std::array<std::string_view, 18> kRawPhotos = {"cr2", "cr3", "nef", "nrw", "arw", "srf",
                                                                "sr2", "dng", "orf", "pef", "rw2", "raf",
                                                                "srw", "erf", "kdc", "3fr", "mef", "mos"};

inline constexpr std::string_view kRawNoPictureText =
    "Could not read the photo: it has no picture this app can show.";
inline constexpr std::string_view kNotSmallEnoughText = "Could not make the picture small enough.";
inline constexpr std::string_view kNotAFileText = "That is not a file.";

bool is_camera_raw(std::string_view name);
// jpg, jpeg, png, webp, heic, heif, avif, bmp, tif, tiff, ico: may be made smaller to fit.
bool is_shrinkable_picture(std::string_view name);
// The name up to its last dot; the whole name when it has none.
std::string name_stem(std::string_view name);

struct NamedBytes {
    std::string name;
    std::string bytes;
};

// An RGB picture as JPEG at quality 90; above `limit`, resized from the original at most 8 times, each time
// by min(0.9, 0.95 × √(limit ÷ last length)). No limit: the first encoding.
std::expected<std::string, std::string> fit_jpeg(const Picture& rgb, std::optional<std::uint64_t> limit);

// Any readable picture, upright and laid on white, as a JPEG fitted to `limit`.
std::expected<std::string, std::string> reencode_picture(std::string_view bytes,
                                                         std::optional<std::uint64_t> limit);

// The largest JPEG inside a camera raw photo that decodes whole, upright, fitted to `limit`; named
// "<stem>.jpg".
std::expected<NamedBytes, std::string> raw_preview(std::string_view bytes, std::string_view name,
                                                   std::uint64_t limit);

// What is stored for a picture (see the file's comment); anything else passes unchanged.
std::expected<NamedBytes, std::string> prepare_picture(std::string name, std::string bytes,
                                                       std::uint64_t limit);

// One file on its way into the library.
struct Upload {
    std::string name;
    std::optional<std::int64_t> folder;
    std::string bytes;
    std::optional<std::string> source_path;
    std::optional<std::int64_t> modified_at;  // seconds since 1970
};

// Checks, prepares and stores one file: the Store's record and whether it was newly added, or the reason.
std::expected<MaybeCreated<VFile>, std::string> store_upload(Store& store, std::uint64_t upload_limit,
                                                             Upload upload);

struct LocalFile {
    std::string bytes;
    std::optional<std::int64_t> modified_at;  // none before 1970
};

// A whole regular file of the computer (a link is followed) of at most kReadFileLimit bytes. Errors:
// "That is not a file." (folder, FIFO, device, socket), "File is too large (<n> bytes).", the system's text.
std::expected<LocalFile, std::string> read_file_limited(const std::filesystem::path& path);

}  // namespace brelin
