#pragma once
// Small soundfonts for tests, built byte by byte: a SoundFont 2 or 3 file with one preset, one instrument and
// one sample whose tables a test may replace, a minimal DLS file, and RIFF pieces for hostile files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::soundfonts::testing {

inline std::string le16(std::uint16_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
inline std::string le32(std::uint32_t v) {
    return le16(static_cast<std::uint16_t>(v & 0xffff)) + le16(static_cast<std::uint16_t>(v >> 16));
}
inline std::string riff_chunk(std::string_view id, std::string_view data) {
    std::string out = std::string(id) + le32(static_cast<std::uint32_t>(data.size())) + std::string(data);
    if (data.size() % 2) out += '\0';
    return out;
}
inline std::string list_chunk(std::string_view type, std::string_view parts) {
    return riff_chunk("LIST", std::string(type) + std::string(parts));
}
inline std::string name20(std::string_view name) {
    std::string out(name.substr(0, 19));
    out.resize(20, '\0');
    return out;
}

// The tables of a one-preset font; each may be replaced by a test.
struct FontTables {
    std::string phdr = name20("Piano") + le16(0) + le16(0) + le16(0) + le32(0) + le32(0) + le32(0) +
                       name20("EOP") + le16(0) + le16(0) + le16(1) + le32(0) + le32(0) + le32(0);
    std::string pbag = le16(0) + le16(0) + le16(1) + le16(0);
    std::string pmod = std::string(10, '\0');
    std::string pgen = le16(41) + le16(0) + std::string(4, '\0');
    std::string inst = name20("Sine") + le16(0) + name20("EOI") + le16(1);
    std::string ibag = le16(0) + le16(0) + le16(1) + le16(0);
    std::string imod = std::string(10, '\0');
    std::string igen = le16(53) + le16(0) + std::string(4, '\0');
    std::optional<std::string> shdr;  // none: one sample over the whole data
    std::uint32_t sample_points = 100;
    bool compressed = false;  // SoundFont 3: the sample is a compressed stream, counted in bytes
};

inline std::string sample_header(std::uint32_t start, std::uint32_t end, std::uint16_t type) {
    return name20("Sample") + le32(start) + le32(end) + le32(start) + le32(end) + le32(11025) +
           std::string(1, '\x3c') + std::string(1, '\0') + le16(0) + le16(type);
}

inline std::string soundfont(const FontTables& t = {}) {
    const std::uint32_t data_bytes = t.sample_points * 2;
    std::string smpl(data_bytes, '\0');
    if (t.compressed) smpl.replace(0, 4, "OggS");
    const std::uint32_t end = t.compressed ? data_bytes : t.sample_points - 46;
    const std::string shdr = t.shdr.value_or(sample_header(0, end, t.compressed ? 0x11 : 1) + name20("EOS") +
                                             std::string(26, '\0'));
    const std::string info = list_chunk("INFO", riff_chunk("ifil", le16(t.compressed ? 3 : 2) + le16(1)) +
                                                    riff_chunk("INAM", std::string("Test Font\0", 10)));
    const std::string sdta = list_chunk("sdta", riff_chunk("smpl", smpl));
    const std::string pdta = list_chunk(
        "pdta", riff_chunk("phdr", t.phdr) + riff_chunk("pbag", t.pbag) + riff_chunk("pmod", t.pmod) +
                    riff_chunk("pgen", t.pgen) + riff_chunk("inst", t.inst) + riff_chunk("ibag", t.ibag) +
                    riff_chunk("imod", t.imod) + riff_chunk("igen", t.igen) + riff_chunk("shdr", shdr));
    return riff_chunk("RIFF", "sfbk" + info + sdta + pdta);
}

// A DLS collection with no instruments: its header, instrument list, pool table and wave pool.
inline std::string minimal_dls() {
    return riff_chunk("RIFF", "DLS " + riff_chunk("colh", le32(0)) + list_chunk("lins", "") +
                                  riff_chunk("ptbl", le32(8) + le32(0)) + list_chunk("wvpl", ""));
}

// A RIFF "sfbk" whose first list holds LISTs nested `depth` deep.
inline std::string nested_lists(int depth) {
    std::string inner;
    for (int i = 0; i < depth; ++i) inner = list_chunk("deep", inner);
    return riff_chunk("RIFF", "sfbk" + inner);
}

}  // namespace brelin::soundfonts::testing
