#pragma once
// JSON strings written straight to text, for records too frequent to build as a tree first.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace brelin {

// The eight bytes at `p` as one word, for passing runs of plain text eight bytes at a time.
inline std::uint64_t eight_bytes(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return word;
}

// Of eight bytes, those a JSON string escapes (control characters, the quote, the backslash) have their high
// bit set in the answer; bytes from 0x80 up are never marked. Zero: the eight bytes stand as they are.
inline std::uint64_t json_escape_marks(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t control = (word - kOnes * 0x20) & ~word & kHighs;
    return control | zero_byte(word ^ (kOnes * '"')) | zero_byte(word ^ (kOnes * '\\'));
}

// Appends `text` as a JSON string, byte for byte as to_json_text writes it (text that is not UTF-8 has its
// bad bytes replaced, as there).
void append_json_string(std::string_view text, std::string& out);

}  // namespace brelin
