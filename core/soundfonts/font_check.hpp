#pragma once
// What a soundfont file is, from its first bytes, and the check of its whole structure before it is
// installed. A font is outside input: the check reads it in pieces (the sample data is never read, the
// preset tables only up to 64 MiB) and refuses anything a synthesiser could be led astray by: RIFF chunks
// outside their parent or the file, more than 8 levels or 1,000,000 chunks; for a SoundFont (2 or 3) its
// INFO, sdta and pdta lists, the nine preset tables in whole records with their closing records, every index
// inside its table and never decreasing, each sample inside the sample data; for DLS its colh, lins, ptbl
// and wvpl parts. Thread-safe: nothing is kept.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace brelin::soundfonts {

enum class FileKind { zip, soundfont, other };

// From at most the first 12 bytes: a zip's local-file signature (4 bytes suffice), "RIFF" with the form
// "sfbk" or "DLS ", or anything else.
FileKind soundfont_file_kind(std::string_view first_bytes);

// What the check found: the form and, for a SoundFont, its presets, instruments and samples (closing
// records not counted).
struct FontSummary {
    bool dls = false;
    std::uint32_t presets = 0;
    std::uint32_t instruments = 0;
    std::uint32_t samples = 0;
};

// Checks the open file of `size` bytes; kNotSoundfont when it is not a well-formed font, "Could not read the
// file: …" when it cannot be read.
std::expected<FontSummary, std::string> check_soundfont_structure(int fd, std::uint64_t size);

inline constexpr std::string_view kNotSoundfont = "This file is not a SoundFont (SF2, SF3 or DLS).";

}  // namespace brelin::soundfonts
