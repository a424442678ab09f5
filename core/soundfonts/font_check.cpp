#include "core/soundfonts/font_check.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/file.hpp"
#include "base/try.hpp"

namespace brelin::soundfonts {
namespace {

constexpr int kMaxDepth = 8;
constexpr std::uint32_t kMaxChunks = 1000000;
constexpr std::uint64_t kMaxPresetBytes = 64ULL * 1024 * 1024;

using FourCC = std::array<char, 4>;

bool is(const FourCC& code, std::string_view text) {
    return std::string_view(code.data(), 4) == text;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(u16_at(bytes, at)) |
           (static_cast<std::uint32_t>(u16_at(bytes, at + 2)) << 16);
}

// A chunk the check looks at later: where its data is, and its id (or, for a LIST, its list type).
struct Chunk {
    FourCC id{};
    bool list = false;
    std::uint64_t data = 0;  // first byte after the header (after the list type for a LIST)
    std::uint64_t size = 0;  // bytes of data
};

struct Failure {
    std::string text;
};

class Walker {
  public:
    explicit Walker(int fd) : fd_(fd) {}

    // Reads exactly `count` bytes at `at`; a short read is a malformed file.
    std::expected<std::string, Failure> read(std::uint64_t at, std::size_t count) const {
        std::string bytes(count, '\0');
        std::size_t filled = 0;
        while (filled < count) {
            const ssize_t got =
                ::pread(fd_, bytes.data() + filled, count - filled, static_cast<off_t>(at + filled));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::unexpected(Failure{"Could not read the file: " + errno_text(errno)});
            if (got == 0) return std::unexpected(Failure{std::string(kNotSoundfont)});
            filled += static_cast<std::size_t>(got);
        }
        return bytes;
    }

    // The chunks between `begin` and `end`, each inside that span; children of LISTs are walked too (at most
    // kMaxDepth levels) and handed to `seen` with their parent's list type and their depth.
    template <typename Seen>
    std::expected<void, Failure> walk(std::uint64_t begin, std::uint64_t end, int depth, const FourCC& parent,
                                      Seen& seen) {
        std::uint64_t at = begin;
        while (at + 8 <= end) {
            if (++chunks_ > kMaxChunks) return not_font();
            auto head = TRY(read(at, 8));
            Chunk chunk;
            std::memcpy(chunk.id.data(), head.data(), 4);
            chunk.size = u32_at(head, 4);
            chunk.data = at + 8;
            if (chunk.data + chunk.size > end) return not_font();
            if (is(chunk.id, "LIST")) {
                if (chunk.size < 4 || depth + 1 > kMaxDepth) return not_font();
                auto type = TRY(read(chunk.data, 4));
                std::memcpy(chunk.id.data(), type.data(), 4);
                chunk.list = true;
                chunk.data += 4;
                chunk.size -= 4;
                seen(parent, depth, chunk);
                if (auto inner = walk(chunk.data, chunk.data + chunk.size, depth + 1, chunk.id, seen); !inner)
                    return inner;
            } else {
                seen(parent, depth, chunk);
            }
            at = chunk.data + chunk.size + (chunk.size & 1);
        }
        return {};
    }

    static std::unexpected<Failure> not_font() {
        return std::unexpected(Failure{std::string(kNotSoundfont)});
    }

  private:
    int fd_;
    std::uint32_t chunks_ = 0;
};

// One of the nine preset tables: its record size and whether it was found.
struct Table {
    std::string_view id;
    std::size_t record;
    std::optional<Chunk> chunk;
    std::string bytes;
    std::uint32_t count() const { return static_cast<std::uint32_t>(bytes.size() / record); }
};

// Bag indices (of presets or instruments) at `offset` in each record: never decreasing, every one inside
// the bag table.
bool indices_fit(const Table& table, std::size_t offset, std::uint32_t limit) {
    std::uint32_t last = 0;
    for (std::uint32_t i = 0; i < table.count(); ++i) {
        const std::uint32_t index = u16_at(table.bytes, i * table.record + offset);
        if (index < last || index >= limit) return false;
        last = index;
    }
    return true;
}

// Generators naming another table (an instrument of a preset, a sample of an instrument) name a real,
// non-closing record of it.
bool references_fit(const Table& generators, std::uint16_t operation, std::uint32_t targets) {
    for (std::uint32_t i = 0; i + 1 < generators.count(); ++i) {
        const std::size_t at = i * generators.record;
        if (u16_at(generators.bytes, at) == operation && u16_at(generators.bytes, at + 2) + 1u >= targets)
            return false;
    }
    return true;
}

std::expected<FontSummary, std::string> check_sfbk(Walker& walker, const std::vector<Chunk>& top,
                                                   const std::vector<Chunk>& preset_chunks,
                                                   std::optional<Chunk> samples) {
    auto find_list = [&](std::string_view type) {
        for (const Chunk& chunk : top) {
            if (chunk.list && is(chunk.id, type)) return true;
        }
        return false;
    };
    if (!find_list("INFO") || !find_list("sdta") || !find_list("pdta"))
        return std::unexpected(std::string(kNotSoundfont));

    std::array<Table, 9> tables{
        Table{"phdr", 38, {}, {}}, Table{"pbag", 4, {}, {}},  Table{"pmod", 10, {}, {}},
        Table{"pgen", 4, {}, {}},  Table{"inst", 22, {}, {}}, Table{"ibag", 4, {}, {}},
        Table{"imod", 10, {}, {}}, Table{"igen", 4, {}, {}},  Table{"shdr", 46, {}, {}}};
    std::uint64_t total = 0;
    for (const Chunk& chunk : preset_chunks) {
        for (Table& table : tables) {
            if (!table.chunk && is(chunk.id, table.id)) table.chunk = chunk;
        }
    }
    for (Table& table : tables) {
        if (!table.chunk || table.chunk->size == 0 || table.chunk->size % table.record != 0)
            return std::unexpected(std::string(kNotSoundfont));
        total += table.chunk->size;
        if (total > kMaxPresetBytes) return std::unexpected(std::string(kNotSoundfont));
        auto bytes = walker.read(table.chunk->data, static_cast<std::size_t>(table.chunk->size));
        if (!bytes) return std::unexpected(bytes.error().text);
        table.bytes = std::move(*bytes);
    }
    const auto& [phdr, pbag, pmod, pgen, inst, ibag, imod, igen, shdr] = tables;
    constexpr std::uint16_t kInstrument = 41;
    constexpr std::uint16_t kSampleId = 53;
    const bool fits = indices_fit(phdr, 24, pbag.count()) && indices_fit(pbag, 0, pgen.count()) &&
                      indices_fit(pbag, 2, pmod.count()) && indices_fit(inst, 20, ibag.count()) &&
                      indices_fit(ibag, 0, igen.count()) && indices_fit(ibag, 2, imod.count()) &&
                      references_fit(pgen, kInstrument, inst.count()) &&
                      references_fit(igen, kSampleId, shdr.count());
    if (!fits) return std::unexpected(std::string(kNotSoundfont));

    // Samples lie inside the sample data: SoundFont 2 counts 16-bit points, SoundFont 3's compressed
    // samples count bytes. Samples in a sound card's memory (ROM) have no data here.
    const std::uint64_t data_bytes = samples ? samples->size : 0;
    for (std::uint32_t i = 0; i + 1 < shdr.count(); ++i) {
        const std::size_t at = i * shdr.record;
        const std::uint32_t start = u32_at(shdr.bytes, at + 20);
        const std::uint32_t end = u32_at(shdr.bytes, at + 24);
        const std::uint16_t type = u16_at(shdr.bytes, at + 44);
        if (type & 0x8000) continue;
        const std::uint64_t limit = (type & 0x10) ? data_bytes : data_bytes / 2;
        if (start > end || end > limit) return std::unexpected(std::string(kNotSoundfont));
    }
    return FontSummary{false, phdr.count() - 1, inst.count() - 1, shdr.count() - 1};
}

}  // namespace

FileKind soundfont_file_kind(std::string_view first_bytes) {
    if (first_bytes.size() >= 4 && first_bytes.substr(0, 4) == std::string_view("PK\x03\x04", 4))
        return FileKind::zip;
    if (first_bytes.size() >= 12 && first_bytes.substr(0, 4) == "RIFF") {
        const std::string_view form = first_bytes.substr(8, 4);
        if (form == "sfbk" || form == "DLS ") return FileKind::soundfont;
    }
    return FileKind::other;
}

std::expected<FontSummary, std::string> check_soundfont_structure(int fd, std::uint64_t size) {
    Walker walker(fd);
    if (size < 12) return std::unexpected(std::string(kNotSoundfont));
    auto head = walker.read(0, 12);
    if (!head) return std::unexpected(head.error().text);
    if (soundfont_file_kind(*head) != FileKind::soundfont) return std::unexpected(std::string(kNotSoundfont));
    const std::uint64_t riff_end = 8ULL + u32_at(*head, 4);
    if (riff_end > size || riff_end < 12) return std::unexpected(std::string(kNotSoundfont));
    FourCC form{};
    std::memcpy(form.data(), head->data() + 8, 4);

    std::vector<Chunk> top;
    std::vector<Chunk> preset_chunks;
    std::optional<Chunk> samples;
    // Only the lists at the top of the form count: a synthesiser reads those.
    auto seen = [&](const FourCC& parent, int depth, const Chunk& chunk) {
        if (depth == 0) {
            top.push_back(chunk);
        } else if (depth == 1 && is(parent, "pdta") && !chunk.list) {
            preset_chunks.push_back(chunk);
        } else if (depth == 1 && is(parent, "sdta") && is(chunk.id, "smpl") && !samples) {
            samples = chunk;
        }
    };
    if (auto walked = walker.walk(12, riff_end, 0, form, seen); !walked)
        return std::unexpected(walked.error().text);

    if (is(form, "sfbk")) return check_sfbk(walker, top, preset_chunks, samples);
    // DLS: the collection header, the instrument list, the pool table and the wave pool.
    bool colh = false, lins = false, ptbl = false, wvpl = false;
    for (const Chunk& chunk : top) {
        colh = colh || (!chunk.list && is(chunk.id, "colh"));
        ptbl = ptbl || (!chunk.list && is(chunk.id, "ptbl"));
        lins = lins || (chunk.list && is(chunk.id, "lins"));
        wvpl = wvpl || (chunk.list && is(chunk.id, "wvpl"));
    }
    if (!(colh && lins && ptbl && wvpl)) return std::unexpected(std::string(kNotSoundfont));
    return FontSummary{true, 0, 0, 0};
}

}  // namespace brelin::soundfonts
