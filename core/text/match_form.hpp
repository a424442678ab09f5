#pragma once
// The one normal form in which known values and the texts they are searched in are compared, so that the same
// value written another way is still found: compatibility forms folded (NFKC: full-width letters and digits,
// ligatures), letter case folded, the characters that show nothing removed (zero-width space and joiner, soft
// hyphen), accents taken off Latin, Greek and Cyrillic letters (and the points of Hebrew and Arabic), the
// Turkish dotless i read as i, every apostrophe as "'", every dash as "-", every run of white space as one
// space, and white space, dashes, dots and slashes between two digits dropped (so +351 21-123 4567 equals
// +351211234567).
//
// Each code point is turned on its own, so an offset in the form maps back to the original text. Pure and
// thread-safe.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

inline constexpr std::uint32_t kNoOrigin = std::numeric_limits<std::uint32_t>::max();

// `text` in the matching form. `origin`, when given, receives for each byte of the form the offset in `text`
// of the code point whose form starts there (kNoOrigin for the other bytes of one code point's form), and at
// the end text.size(): a match [a, b) of the form stands for the original [origin[a], origin[b]), which also
// takes in what the form dropped just before b. Bytes that are no UTF-8 stay as they are.
std::string match_form(std::string_view text, std::vector<std::uint32_t>* origin = nullptr);

}  // namespace brelin
