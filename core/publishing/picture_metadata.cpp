#include "core/publishing/picture_metadata.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include "core/picture.hpp"

namespace brelin::publish {
namespace {

const std::string kNotAPicture = "it is not a PNG, JPEG, GIF or WebP picture";
const std::string kDamaged = "the picture is damaged";

std::unexpected<std::string> damaged() {
    return std::unexpected(kDamaged);
}

std::uint8_t at(std::string_view b, std::size_t i) {
    return static_cast<std::uint8_t>(b[i]);
}
std::uint32_t be16(std::string_view b, std::size_t i) {
    return (std::uint32_t{at(b, i)} << 8) | at(b, i + 1);
}
std::uint64_t be32(std::string_view b, std::size_t i) {
    return (std::uint64_t{at(b, i)} << 24) | (std::uint64_t{at(b, i + 1)} << 16) |
           (std::uint64_t{at(b, i + 2)} << 8) | at(b, i + 3);
}
std::uint64_t le32(std::string_view b, std::size_t i) {
    return (std::uint64_t{at(b, i + 3)} << 24) | (std::uint64_t{at(b, i + 2)} << 16) |
           (std::uint64_t{at(b, i + 1)} << 8) | at(b, i);
}

// ---- PNG: only the chunks that draw the picture or say how its colours look ----

bool png_chunk_kept(std::string_view type) {
    static constexpr std::array<std::string_view, 18> kKept = {
        "IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA", "cHRM", "sRGB", "iCCP",
        "cICP", "mDCv", "cLLi", "sBIT", "bKGD", "pHYs", "acTL", "fcTL", "fdAT"};
    for (std::string_view k : kKept)
        if (k == type) return true;
    return false;
}

std::expected<std::string, std::string> strip_png(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    out.append(b.substr(0, 8));
    std::size_t pos = 8;
    while (b.size() - pos >= 12) {
        const std::uint64_t end = pos + 12 + be32(b, pos);
        if (end > b.size()) return damaged();
        const std::string_view type = b.substr(pos + 4, 4);
        if (png_chunk_kept(type)) out.append(b.substr(pos, end - pos));
        if (type == "IEND") return out;  // whatever follows is dropped
        pos = static_cast<std::size_t>(end);
    }
    return damaged();
}

// ---- JPEG ----

// Application segments and comments go. APP0 stays as its bare JFIF header (its thumbnail, or a JFXX
// extension's, can show the picture before it was cropped); APP14 (Adobe colour transform) stays, and APP2
// only as an ICC profile (it also holds the index of pictures appended after the first one).
void keep_jpeg_segment(std::string& out, std::string_view segment) {
    const std::uint8_t marker = at(segment, 1);
    const std::string_view payload = segment.substr(4);
    if (marker == 0xE0) {
        // "JFIF\0", version, units and densities (12 bytes), then the thumbnail's size, written as none.
        if (payload.size() >= 14 && payload.starts_with(std::string_view("JFIF\0", 5))) {
            out.append("\xFF\xE0\x00\x10", 4);
            out.append(payload.substr(0, 12));
            out.append("\0\0", 2);
        }
        return;
    }
    if (marker == 0xE2 && !payload.starts_with(std::string_view("ICC_PROFILE\0", 12))) return;
    if (marker == 0xE1 || (marker >= 0xE3 && marker <= 0xED) || marker == 0xEF || marker == 0xFE) return;
    out.append(segment);
}

// Where the entropy-coded data that starts at `pos` ends: the first FF that is neither a stuffed zero nor
// a restart marker. None when the data ends first.
std::optional<std::size_t> end_of_coded_data(std::string_view b, std::size_t pos) {
    for (;;) {
        const void* found = std::memchr(b.data() + pos, 0xFF, b.size() - pos);
        if (!found) return std::nullopt;
        const std::size_t ff = static_cast<const char*>(found) - b.data();
        if (ff + 1 >= b.size()) return std::nullopt;
        const std::uint8_t next = at(b, ff + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            pos = ff + 2;
            continue;
        }
        return ff;
    }
}

// From the first start of scan at `pos` on: each scan's header and coded data, the tables between scans,
// up to and including the end-of-image marker, with the same segments dropped as before the first scan.
// A file that breaks off, holds a broken segment or lacks the end marker is cut after its last whole piece
// and given the end marker: nothing past that point (where a metadata segment may sit) is carried unread.
// None when not even the first scan's header is whole.
std::optional<std::string> jpeg_scans(std::string_view b, std::size_t pos) {
    std::string out;
    out.reserve(b.size() - pos + 2);
    bool scanned = false;
    for (;;) {
        if (pos >= b.size() || at(b, pos) != 0xFF) break;
        while (pos + 1 < b.size() && at(b, pos + 1) == 0xFF) ++pos;  // fill bytes
        if (pos + 1 >= b.size()) break;
        const std::uint8_t marker = at(b, pos + 1);
        if (marker == 0xD9) break;
        if (marker == 0x00) break;
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // markers without a length
            out.append(b.substr(pos, 2));
            pos += 2;
            continue;
        }
        if (pos + 4 > b.size()) break;
        const std::uint32_t length = be16(b, pos + 2);
        const std::size_t end = pos + 2 + length;
        if (length < 2 || end > b.size()) break;
        keep_jpeg_segment(out, b.substr(pos, end - pos));
        pos = end;
        if (marker == 0xDA) {
            scanned = true;
            const auto coded_end = end_of_coded_data(b, pos);
            if (!coded_end) {
                // Coded data up to the end of the file: no marker, so no segment, can hide in it.
                std::string_view rest = b.substr(pos);
                if (rest.ends_with('\xFF')) rest.remove_suffix(1);
                out.append(rest);
                break;
            }
            out.append(b.substr(pos, *coded_end - pos));
            pos = *coded_end;
        }
    }
    if (!scanned) return std::nullopt;
    out.append("\xFF\xD9", 2);
    return out;
}

std::expected<std::string, std::string> strip_jpeg(std::string_view b) {
    if (b.size() < 6) return damaged();
    std::string out;
    out.reserve(b.size());
    out.append("\xFF\xD8", 2);
    std::size_t pos = 2;
    for (;;) {
        if (at(b, pos) != 0xFF) return damaged();
        if (at(b, pos + 1) == 0xFF) {  // a fill byte
            ++pos;
            if (b.size() - pos < 4) return damaged();
            continue;
        }
        if (at(b, pos + 1) == 0xDA) {
            auto scans = jpeg_scans(b, pos);
            if (!scans) return damaged();
            out += *scans;
            return out;
        }
        const std::uint32_t length = be16(b, pos + 2);
        const std::size_t end = pos + 2 + length;
        if (length < 2 || end > b.size()) return damaged();
        keep_jpeg_segment(out, b.substr(pos, end - pos));
        if (b.size() - end < 4) return damaged();  // no start of scan can follow
        pos = end;
    }
}

// ---- GIF ----

std::size_t colour_table_bytes(std::uint8_t flags) {
    return (flags & 0x80) ? 3u * (1u << ((flags & 0x07) + 1)) : 0;
}

// The end of the sub-blocks starting at `pos`, after their zero length byte; none when the data ends first.
std::optional<std::size_t> end_of_sub_blocks(std::string_view b, std::size_t pos) {
    for (;;) {
        if (pos >= b.size()) return std::nullopt;
        const std::uint8_t n = at(b, pos);
        pos += 1;
        if (n == 0) return pos;
        pos += n;
    }
}

std::expected<std::string, std::string> strip_gif(std::string_view b) {
    if (b.size() < 13) return damaged();
    const std::size_t header = 13 + colour_table_bytes(at(b, 10));
    std::string out;
    out.reserve(b.size());
    out.append(b.substr(0, header));
    std::size_t pos = header;
    while (pos < b.size()) {
        const char kind = b[pos];
        if (kind == '!') {
            if (pos + 1 >= b.size()) return damaged();
            const std::uint8_t label = at(b, pos + 1);
            const auto end = end_of_sub_blocks(b, pos + 2);
            if (!end) return damaged();
            bool keep = label != 0xFE;
            if (label == 0xFF) {
                const std::string_view app =
                    b.size() - pos >= 14 ? b.substr(pos + 3, 11) : std::string_view();
                keep = app == "NETSCAPE2.0" || app == "ANIMEXTS1.0";
            }
            if (keep) out.append(b.substr(pos, *end - pos));
            pos = *end;
        } else if (kind == ',') {
            if (pos + 9 >= b.size()) return damaged();
            const std::size_t code_size = pos + 10 + colour_table_bytes(at(b, pos + 9));
            const auto end = end_of_sub_blocks(b, code_size + 1);
            if (!end) return damaged();
            out.append(b.substr(pos, *end - pos));
            pos = *end;
        } else if (kind == ';') {
            out += ';';
            return out;
        } else {
            return damaged();
        }
    }
    return damaged();
}

// ---- WebP ----

bool webp_chunk_kept(std::string_view id) {
    static constexpr std::array<std::string_view, 7> kKept = {"VP8 ", "VP8L", "VP8X", "ALPH",
                                                              "ANIM", "ANMF", "ICCP"};
    for (std::string_view k : kKept)
        if (k == id) return true;
    return false;
}

void put_le32(std::string& out, std::size_t at_offset, std::uint64_t value) {
    for (int i = 0; i < 4; ++i) out[at_offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::expected<std::string, std::string> strip_webp(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    out.append(b.substr(0, 12));
    if (b.size() < 20) {
        put_le32(out, 4, 4);
        return out;
    }
    std::size_t pos = 12;
    while (b.size() - pos >= 8) {
        const std::string_view id = b.substr(pos, 4);
        const std::uint64_t size = le32(b, pos + 4);
        const std::uint64_t end = pos + 8 + size + (size & 1);
        if (end > b.size()) return damaged();
        if (webp_chunk_kept(id)) {
            const std::size_t start = out.size();
            out.append(b.substr(pos, end - pos));
            // The extended header says which records follow: those that went are no longer announced.
            if (id == "VP8X" && size != 0) out[start + 8] = static_cast<char>(at(out, start + 8) & ~0x0C);
        }
        pos = static_cast<std::size_t>(end);
    }
    put_le32(out, 4, out.size() - 8);
    return out;
}

}  // namespace

std::optional<std::string_view> sniff_picture_type(std::string_view bytes) {
    switch (sniff_picture(bytes)) {
        case PictureFormat::png:
            return "image/png";
        case PictureFormat::jpeg:
            return "image/jpeg";
        case PictureFormat::gif:
            return "image/gif";
        case PictureFormat::webp:
            return "image/webp";
        default:
            return std::nullopt;
    }
}

std::expected<std::string, std::string> strip_picture_metadata(std::string_view bytes) {
    switch (sniff_picture(bytes)) {
        case PictureFormat::png:
            return strip_png(bytes);
        case PictureFormat::jpeg:
            return strip_jpeg(bytes);
        case PictureFormat::gif:
            return strip_gif(bytes);
        case PictureFormat::webp:
            return strip_webp(bytes);
        default:
            return std::unexpected(kNotAPicture);
    }
}

}  // namespace brelin::publish
