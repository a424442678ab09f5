/*
 * Checks, maps, trims and cuts UTF-8 text, with ICU supplying the Unicode rules. Malformed bytes
 * meet two policies: the whole-text case mappings refuse them, while the decoding, splitting and
 * trimming loops read a bad sequence as U+FFFD and go on. Splitting, trimming and cutting only use
 * the decoded value to decide, then take slices of the original bytes, so bad bytes survive there;
 * utf8_decode and utf8_lossy really replace them. normalize_prompt chains most of the others, and
 * no state is kept between calls.
 */
#include "base/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace brelin {

bool valid_utf8(std::string_view text) {
    // Offsets in size_t, so a text past 2 GiB is read to its end too (the macro only compares and steps
    // them).
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t i = 0;
    while (i < length) {
        // Runs of ASCII (most of any page or request) are passed eight bytes at a time.
        while (length - i >= 8) {
            // memcpy because s + i may not be aligned for a 64-bit read. The mask tests the top
            // bit of all eight bytes at once, so byte order does not matter.
            std::uint64_t eight;
            std::memcpy(&eight, s + i, 8);
            if ((eight & 0x8080808080808080ull) != 0) break;
            i += 8;
        }
        // The eight-byte steps may have ended exactly at the end of the text; without this test
        // s[i] would be read past it.
        if (i == length) break;
        // Reached for the last seven bytes or fewer, and for ASCII that shares an eight-byte block
        // with a longer character.
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        // Steps i past one whole sequence; c comes out negative when it is malformed or cut off by
        // the end of the text.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

namespace {

// Full case mapping of valid UTF-8 text; ASCII text is mapped without a round trip through UTF-16.
std::optional<std::string> map_case(std::string_view text, bool upper) {
    // Checked before the ASCII scan, so bad bytes give none rather than a silently repaired text.
    if (!valid_utf8(text)) return std::nullopt;
    bool ascii = true;
    for (char ch : text) {
        if (static_cast<unsigned char>(ch) >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {  // the common case
        out.assign(text);
        const char from = upper ? 'a' : 'A';
        const char to = upper ? 'A' : 'a';
        for (char& ch : out) {
            // Only the 26 letters move: for upper case, 'q' (113) becomes 113 - 97 + 65 = 81, 'Q'.
            // Digits and punctuation fall outside the range and stay.
            if (ch >= from && ch <= from + 25) ch = static_cast<char>(ch - from + to);
        }
        return out;
    }
    icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under a Turkish locale "I" would
    // lower to a dotless i.
    if (upper)
        s.toUpper(icu::Locale::getRoot());
    else
        s.toLower(icu::Locale::getRoot());
    s.toUTF8String(out);
    return out;
}

}  // namespace

std::optional<std::string> unicode_lower(std::string_view text) {
    return map_case(text, false);
}

std::optional<std::string> unicode_upper(std::string_view text) {
    return map_case(text, true);
}

bool changes_when_lowercased(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_LOWERCASED) != 0;
}

bool changes_when_casefolded(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CHANGES_WHEN_CASEFOLDED) != 0;
}

namespace {

// One code point through an ICU mapping of UTF-16 texts; the code point itself when the mapping fails.
template <typename Map>
std::u32string map_char(char32_t c, Map map) {
    // Two units hold any code point, since those above U+FFFF take a surrogate pair.
    UChar src[2];
    std::int32_t src_len = 0;
    UBool error = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), error);
    if (error) return std::u32string(1, c);
    // Room for three code points even if each needs a surrogate pair. A longer result would set an
    // overflow status, which counts as a failure below and returns c unchanged.
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t n = map(dest, 8, src, src_len, &status);
    if (U_FAILURE(status)) return std::u32string(1, c);
    std::u32string out;
    for (std::int32_t i = 0; i < n;) {
        UChar32 cp;
        // Joins a surrogate pair back into one code point and moves i by one or two units.
        U16_NEXT(dest, i, n, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

}  // namespace

// The character is mapped without neighbours, so "Σ" always gives "σ" here, while unicode_lower
// gives "ς" at the end of a word.
std::u32string lower_char(char32_t c) {
    return map_char(
        c, [](UChar* dest, std::int32_t capacity, const UChar* src, std::int32_t length, UErrorCode* status) {
            return u_strToLower(dest, capacity, src, length, "", status);
        });
}

std::u32string fold_char(char32_t c) {
    return map_char(
        c, [](UChar* dest, std::int32_t capacity, const UChar* src, std::int32_t length, UErrorCode* status) {
            return u_strFoldCase(dest, capacity, src, length, U_FOLD_CASE_DEFAULT, status);
        });
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphanumeric(char32_t c) {
    auto cp = static_cast<UChar32>(c);
    if (u_isUAlphabetic(cp)) return true;
    auto category = u_charType(cp);
    // Takes in numbers that are not decimal digits, such as "½"; "_" and other punctuation fail
    // both tests.
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Expects a Unicode scalar value and does not check for one. Each byte after the first carries six
// bits: U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that is E2 82 AC.
void utf8_append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::u32string utf8_decode(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::u32string out;
    // Each code point uses up at least one byte, so the byte count is enough and the string never
    // has to grow.
    out.reserve(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        out.push_back(static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8_lossy(std::string_view bytes) {
    if (valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    // A replacement takes three bytes and may stand for a single bad one, so the result can
    // outgrow the input; the extra eight cover a few of these.
    out.reserve(bytes.size() + 8);
    for (char32_t c : utf8_decode(bytes)) utf8_append(out, c);
    return out;
}

std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        std::int32_t start = i;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        if (is_white_space(static_cast<char32_t>(c))) {
            if (!current.empty()) words.push_back(std::move(current));
            // A moved-from string has no promised content, so it must be cleared before the next
            // word is gathered.
            current.clear();
        } else {
            current.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    // The last word has no white space after it to push it.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string_view trim_white_start(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        // A separate cursor, so the first character that is not white space is still in the result
        // when the loop stops. The view returned points into the caller's text and must not
        // outlive it.
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT_OR_FFFD(s, next, length, c);
        if (!is_white_space(static_cast<char32_t>(c))) break;
        begin = next;
    }
    return text.substr(static_cast<std::size_t>(begin));
}

std::string_view trim_white(std::string_view text) {
    text = trim_white_start(text);
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::int32_t begin = 0;
    std::int32_t end = static_cast<std::int32_t>(text.size());
    while (end > begin) {
        std::int32_t prev = end;
        UChar32 c;
        // Steps prev back over one whole character; end follows only if that was white space. For
        // "hi" and a no-break space (4 bytes), end goes from 4 to 2 and stays there at "i".
        U8_PREV_OR_FFFD(s, begin, prev, c);
        if (!is_white_space(static_cast<char32_t>(c))) break;
        end = prev;
    }
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string_view trim_ascii_white(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    auto first = text.find_first_not_of(blanks);
    // Empty or all blanks; past this point a last non-blank is sure to exist.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

std::string collapse_white(std::string_view text) {
    std::string joined;
    for (const auto& word : split_white(text)) {
        // split_white returns no empty words, so joined is empty only before the first one.
        if (!joined.empty()) joined.push_back(' ');
        joined += word;
    }
    return joined;
}

std::string normalize_prompt(std::string_view text) {
    std::string joined = collapse_white(text);
    // Malformed text cannot be lower-cased, so it keeps its letter case and only has its bad
    // sequences replaced.
    std::string lowered = unicode_lower(joined).value_or(utf8_lossy(joined));
    std::u32string cps = utf8_decode(lowered);
    // The ends are trimmed by code point, as a byte alone cannot be classed: "«make a list!»"
    // becomes "make a list". Punctuation inside stays, and a text such as "?!" ends up empty.
    std::size_t begin = 0;
    std::size_t end = cps.size();
    while (begin < end && !is_alphanumeric(cps[begin])) ++begin;
    while (end > begin && !is_alphanumeric(cps[end - 1])) --end;
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = begin; i < end; ++i) utf8_append(out, cps[i]);
    return out;
}

// Counts code points but cuts by byte offset: three of "naïve" end at byte 4, as "ï" takes two. A
// malformed sequence counts as one and is copied as it stands.
std::string first_chars(std::string_view text, std::size_t count) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    std::size_t n = 0;
    while (i < length && n < count) {
        UChar32 c;
        U8_NEXT_OR_FFFD(s, i, length, c);
        ++n;
    }
    return std::string(text.substr(0, static_cast<std::size_t>(i)));
}

}  // namespace brelin
