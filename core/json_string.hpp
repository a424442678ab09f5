#pragma once
// JSON strings written straight to text, for records too frequent to build as a tree first.

#include <bit>
#include <cstddef>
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

// From `at`, the place of the next byte of `text` to look at one by one: one a JSON string escapes or one
// from 0x80 up (the start of a UTF-8 sequence); plain runs are passed eight bytes at a time. The answer is
// at most the place of that byte (on a big-endian machine it stops at the start of the eight holding it),
// and the end of the last whole eight when none is found.
inline std::size_t skip_plain_json_bytes(std::string_view text, std::size_t at) {
    while (at + 8 <= text.size()) {
        const std::uint64_t word = eight_bytes(text.data() + at);
        const std::uint64_t marks = json_escape_marks(word) | (word & 0x8080808080808080ULL);
        if (marks == 0) {
            at += 8;
            continue;
        }
        // The lowest marked byte is always one to look at (the marks can only spill upwards).
        if constexpr (std::endian::native == std::endian::little)
            at += static_cast<std::size_t>(std::countr_zero(marks)) / 8;
        break;
    }
    return at;
}

// Appends `text` as a JSON string, byte for byte as to_json_text writes it (text that is not UTF-8 has its
// bad bytes replaced, as there).
void append_json_string(std::string_view text, std::string& out);

}  // namespace brelin
