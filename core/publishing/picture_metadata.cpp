#include "core/publishing/picture_metadata.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/picture.hpp"
#include "core/publishing/colour_profile.hpp"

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
    static constexpr std::array<std::string_view, 17> kKept = {"IHDR", "PLTE", "IDAT", "IEND", "tRNS", "gAMA",
                                                               "cHRM", "sRGB", "cICP", "mDCv", "cLLi", "sBIT",
                                                               "bKGD", "pHYs", "acTL", "fcTL", "fdAT"};
    for (std::string_view k : kKept)
        if (k == type) return true;
    return false;
}

void put_be32(std::string& out, std::uint64_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// A colour profile far larger than any matrix-and-curves one is not read further.
constexpr std::size_t kMaxProfile = 4u << 20;

std::optional<std::string> inflated(std::string_view compressed) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    std::array<char, 16384> buffer{};
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
    z.avail_in = static_cast<uInt>(compressed.size());
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= kMaxProfile) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buffer.data(), buffer.size() - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || out.size() > kMaxProfile) return std::nullopt;
    return out;
}

// An iCCP chunk with the profile in its standard form under a name that says nothing; none when the
// profile cannot be read or rewritten (the picture is then shown in the standard colours).
std::optional<std::string> png_standard_profile(std::string_view data) {
    const std::size_t name_end = data.find('\0');
    if (name_end == std::string_view::npos || name_end + 2 > data.size() || data[name_end + 1] != '\0')
        return std::nullopt;
    auto profile = inflated(data.substr(name_end + 2));
    if (!profile) return std::nullopt;
    auto standard = standard_colour_profile(*profile);
    if (!standard) return std::nullopt;
    uLongf length = compressBound(static_cast<uLong>(standard->size()));
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length,
                  reinterpret_cast<const Bytef*>(standard->data()), static_cast<uLong>(standard->size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return std::nullopt;
    compressed.resize(length);
    std::string typed = std::string("iCCPICC profile\0\0", 17) + compressed;
    std::string chunk;
    put_be32(chunk, typed.size() - 4);
    chunk += typed;
    put_be32(chunk, crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size())));
    return chunk;
}

std::expected<std::string, std::string> strip_png(std::string_view b) {
    std::string out;
    out.reserve(b.size());
    out.append(b.substr(0, 8));
    std::size_t pos = 8;
    bool profiled = false;
    while (b.size() - pos >= 12) {
        const std::uint64_t end = pos + 12 + be32(b, pos);
        if (end > b.size()) return damaged();
        const std::string_view type = b.substr(pos + 4, 4);
        if (png_chunk_kept(type)) {
            out.append(b.substr(pos, end - pos));
        } else if (type == "iCCP" && !profiled) {
            profiled = true;
            if (auto chunk = png_standard_profile(b.substr(pos + 8, end - pos - 12))) out += *chunk;
        }
        if (type == "IEND") return out;  // whatever follows is dropped
        pos = static_cast<std::size_t>(end);
    }
    return damaged();
}

// ---- JPEG ----

// Only the segments that decode the picture stay: frames, tables, restart interval, scans (and the rare
// hierarchical and line-count markers). Of the records around them, three are rebuilt from the few values the
// decoder needs: APP0 as its bare JFIF header (its thumbnail, or a JFXX extension's, can show the picture
// before it was cropped), APP14 as Adobe's colour transform alone, and the colour profile of APP2 in its
// standard form (written by the caller, in place of the first profile piece). Everything else goes: other
// application records, comments, the reserved and unknown markers.
bool jpeg_structure(std::uint8_t marker) {
    return (marker >= 0xC0 && marker <= 0xCF && marker != 0xC8) || (marker >= 0xDA && marker <= 0xDF);
}

void keep_jpeg_segment(std::string& out, std::string_view segment) {
    const std::uint8_t marker = at(segment, 1);
    const std::string_view payload = segment.substr(4);
    if (jpeg_structure(marker)) {
        out.append(segment);
    } else if (marker == 0xE0) {
        // "JFIF\0", version, units and densities (12 bytes), then the thumbnail's size, written as none.
        if (payload.size() >= 14 && payload.starts_with(std::string_view("JFIF\0", 5))) {
            out.append("\xFF\xE0\x00\x10", 4);
            out.append(payload.substr(0, 12));
            out.append("\0\0", 2);
        }
    } else if (marker == 0xEE) {
        // "Adobe", its version, two flag words and the colour transform (how CMYK and YCCK are decoded).
        if (payload.size() >= 12 && payload.starts_with("Adobe")) {
            out.append(
                "\xFF\xEE\x00\x0E"
                "Adobe\x00\x64\0\0\0\0",
                15);
            out += payload[11];
        }
    }
}

constexpr std::string_view kIccPrefix("ICC_PROFILE\0", 12);

bool is_profile_piece(std::string_view segment) {
    return at(segment, 1) == 0xE2 && segment.substr(4).starts_with(kIccPrefix);
}

// The APP2 segments of the colour profile in its standard form, made from the pieces before the first scan
// (numbered 1 to their count, in any order); empty when there is none or it cannot be read or rewritten.
std::string jpeg_standard_profile(std::string_view b) {
    std::vector<std::string_view> pieces;
    std::size_t pos = 2;
    while (b.size() - pos >= 4 && at(b, pos) == 0xFF) {
        if (at(b, pos + 1) == 0xFF) {
            ++pos;
            continue;
        }
        if (at(b, pos + 1) == 0xDA) break;
        const std::size_t end = pos + 2 + be16(b, pos + 2);
        if (be16(b, pos + 2) < 2 || end > b.size()) break;
        const std::string_view segment = b.substr(pos, end - pos);
        if (is_profile_piece(segment) && segment.size() >= 18) {
            const std::size_t number = at(segment, 16);
            const std::size_t count = at(segment, 17);
            if (count == 0 || number == 0 || number > count) return {};
            if (pieces.empty()) pieces.resize(count);
            if (pieces.size() != count || !pieces[number - 1].empty()) return {};
            pieces[number - 1] = segment.substr(18);
        }
        pos = end;
    }
    std::string profile;
    for (std::string_view piece : pieces) {
        if (piece.empty()) return {};
        profile += piece;
    }
    auto standard = standard_colour_profile(profile);
    if (!standard) return {};
    constexpr std::size_t kPiece = 65535 - 2 - 14;
    const std::size_t count = (standard->size() + kPiece - 1) / kPiece;
    if (count > 255) return {};
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view piece = std::string_view(*standard).substr(i * kPiece, kPiece);
        const std::size_t length = 2 + 14 + piece.size();
        out += "\xFF\xE2";
        out += static_cast<char>(length >> 8);
        out += static_cast<char>(length & 0xFF);
        out += kIccPrefix;
        out += static_cast<char>(i + 1);
        out += static_cast<char>(count);
        out += piece;
    }
    return out;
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
    bool profiled = false;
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
        const std::string_view segment = b.substr(pos, end - pos);
        if (is_profile_piece(segment)) {
            if (!profiled) out += jpeg_standard_profile(b);
            profiled = true;
        } else {
            keep_jpeg_segment(out, segment);
        }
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

// Of the extensions, only the frame's timing and transparency (graphic control) and the animation's loop
// count (the NETSCAPE2.0 or ANIMEXTS1.0 application's first sub-block) draw the picture; each is rebuilt from
// its fixed fields alone. Comments, plain text, other applications and unknown labels go.
std::string gif_extension_kept(std::uint8_t label, std::string_view blocks) {
    if (label == 0xF9) {
        if (blocks.size() < 5 || at(blocks, 0) != 4) return {};
        return "!\xF9\x04" + std::string(blocks.substr(1, 4)) + std::string(1, '\0');
    }
    if (label != 0xFF || blocks.size() < 12 || at(blocks, 0) != 11) return {};
    const std::string_view app = blocks.substr(1, 11);
    if (app != "NETSCAPE2.0" && app != "ANIMEXTS1.0") return {};
    for (std::size_t pos = 12; pos < blocks.size() && at(blocks, pos) != 0;) {
        const std::size_t n = at(blocks, pos);
        if (n == 3 && pos + 4 <= blocks.size() && at(blocks, pos + 1) == 1)
            return "!\xFF\x0B" + std::string(app) + "\x03\x01" + std::string(blocks.substr(pos + 2, 2)) +
                   std::string(1, '\0');
        pos += 1 + n;
    }
    return {};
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
            const auto end = end_of_sub_blocks(b, pos + 2);
            if (!end) return damaged();
            out += gif_extension_kept(at(b, pos + 1), b.substr(pos + 2, *end - pos - 2));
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

struct RiffChunk {
    std::string_view id;
    std::string_view data;
};

// The chunks of a RIFF body in order; none when one runs past the end. Bytes too few for a chunk header at
// the end are dropped.
std::optional<std::vector<RiffChunk>> riff_chunks(std::string_view b) {
    std::vector<RiffChunk> chunks;
    std::size_t pos = 0;
    while (b.size() - pos >= 8) {
        const std::uint64_t size = le32(b, pos + 4);
        const std::uint64_t end = pos + 8 + size + (size & 1);
        if (pos + 8 + size > b.size()) return std::nullopt;
        chunks.push_back({b.substr(pos, 4), b.substr(pos + 8, size)});
        pos = static_cast<std::size_t>(std::min<std::uint64_t>(end, b.size()));
    }
    return chunks;
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void put_chunk(std::string& out, std::string_view id, std::string_view data) {
    out += id;
    put_le(out, data.size(), 4);
    out += data;
    if (data.size() & 1) out += '\0';
}

// The pieces of one picture or frame: its alpha and its VP8 or VP8L bitstream.
bool webp_bitstream(std::string_view id) {
    return id == "ALPH" || id == "VP8 " || id == "VP8L";
}

// Every container walked to its leaves: the extended header, the colour profile (in its standard form) and
// the animation's parameters rebuilt from their fixed fields; each animation frame (ANMF) keeps its 16-byte
// placement and its bitstreams only. Everything else at any depth goes: EXIF, XMP and unknown chunks.
std::expected<std::string, std::string> strip_webp(std::string_view b) {
    std::string out(b.substr(0, 12));
    auto chunks = riff_chunks(b.substr(12));
    if (!chunks) return damaged();
    std::string body;
    std::optional<std::string> profile;
    std::string_view header;
    for (const RiffChunk& chunk : *chunks) {
        if (chunk.id == "VP8X") {
            if (chunk.data.size() < 10) return damaged();
            if (header.empty()) header = chunk.data;
        } else if (chunk.id == "ICCP") {
            if (!profile) profile = standard_colour_profile(chunk.data).value_or("");
        } else if (chunk.id == "ANIM") {
            if (chunk.data.size() < 6) return damaged();
            put_chunk(body, "ANIM", chunk.data.substr(0, 6));
        } else if (chunk.id == "ANMF") {
            if (chunk.data.size() < 16) return damaged();
            auto inner = riff_chunks(chunk.data.substr(16));
            if (!inner) return damaged();
            std::string frame(chunk.data.substr(0, 15));
            frame += static_cast<char>(at(chunk.data, 15) & 0x03);  // blending and disposal
            for (const RiffChunk& piece : *inner)
                if (webp_bitstream(piece.id)) put_chunk(frame, piece.id, piece.data);
            put_chunk(body, "ANMF", frame);
        } else if (webp_bitstream(chunk.id)) {
            put_chunk(body, chunk.id, chunk.data);
        }
    }
    if (!header.empty()) {
        // The extended header says which records follow: alpha and animation as before, the profile when
        // one stays, Exif and XMP never.
        const bool profiled = profile && !profile->empty();
        std::string fields(1, static_cast<char>((at(header, 0) & 0x12) | (profiled ? 0x20 : 0)));
        fields.append(3, '\0');
        fields += header.substr(4, 6);  // the canvas's width and height
        put_chunk(out, "VP8X", fields);
        if (profiled) put_chunk(out, "ICCP", *profile);
    }
    out += body;
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<char>(((out.size() - 8) >> (8 * i)) & 0xFF);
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

bool looks_like_svg(std::string_view bytes) {
    std::string_view b = bytes.substr(0, 4096);
    if (b.starts_with("\xEF\xBB\xBF")) b.remove_prefix(3);
    for (;;) {
        const std::size_t start = b.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) return false;
        b.remove_prefix(start);
        std::string_view close;
        if (b.starts_with("<?")) {
            close = "?>";
        } else if (b.starts_with("<!--")) {
            close = "-->";
        } else if (b.starts_with("<!DOCTYPE") || b.starts_with("<!doctype")) {
            // An internal subset in brackets may hold ">" of its own.
            const std::size_t subset = b.find('[');
            const std::size_t first_close = b.find('>');
            close = subset < first_close ? "]>" : ">";
        } else {
            break;
        }
        const std::size_t end = b.find(close);
        if (end == std::string_view::npos) return false;
        b.remove_prefix(end + close.size());
    }
    const std::size_t name = b.starts_with("<svg:svg") ? 8 : b.starts_with("<svg") ? 4 : 0;
    return name && b.size() > name && std::string_view(" \t\r\n>/").find(b[name]) != std::string_view::npos;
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
