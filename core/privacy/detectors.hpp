#pragma once
// The built-in detectors of personal data in free text (e-mail addresses, IBANs, card numbers, phone numbers
// and national id numbers) with the checks run on what they match, and the pattern of placeholder tokens.
//
// Every search runs in time linear in the text: the token and e-mail patterns run on RE2; the four patterns
// that need Unicode digits and word boundaries run on PCRE2 (JIT, a match limit), and their attempts are
// bounded in length. Reaching the match limit fails the search; it never skips a part of the text.
//
// Thread-safe: the patterns are built once, on first use, and only read afterwards.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/privacy/placeholders.hpp"

namespace re2 {
class RE2;
}

namespace brelin {

// Where a pattern matched: byte offsets into the text, end exclusive.
struct TextSpan {
    std::size_t start = 0;
    std::size_t end = 0;

    bool operator==(const TextSpan&) const = default;
};

inline constexpr std::string_view kDetectionLimitText =
    "This text is too complex to check for personal data, so it was not sent.";

// One detector: its category, the check run on a matched text, and its pattern.
class Detector {
  public:
    virtual ~Detector() = default;
    virtual PrivacyCategory category() const = 0;
    // Whether a text the pattern matched is really of the category.
    virtual bool check(std::string_view matched) const = 0;
    // Every match of the pattern, leftmost first and not overlapping, before any check (an IBAN candidate that
    // would fail is first cut back to the longest shorter one that passes, ending at a group boundary);
    // kDetectionLimitText when the text is too hard to search.
    virtual std::expected<std::vector<TextSpan>, std::string> find_all(std::string_view text) const = 0;
};

// The five detectors in their fixed order: email, iban, card, phone, id. E-mail addresses may hold letters of
// any script and a quoted name; IBANs may be written in small letters (a registered country's at its length
// only); card numbers may be grouped with dots or slashes (in the groups cards are printed in) or written in
// full-width digits, and an ISBN-13 is no card.
std::span<const Detector* const> detectors();

// The compiled pattern every placeholder token matches: \[[a-z]{2,8}-[0-9a-f]{8,16}\]
const re2::RE2& placeholder_pattern();
// Every match of `placeholder_pattern` in the text, leftmost first.
std::vector<TextSpan> find_placeholders(std::string_view text);

// The ASCII digits "0" to "9" of the text as numbers, in order; everything else is ignored.
std::vector<std::uint8_t> digits_of(std::string_view text);
// ISO 13616 check digits over the text without white space (15 to 34 capital letters and digits).
bool iban_check(std::string_view text);
// The Luhn sum over 13 to 19 ASCII digits.
bool luhn_check(std::string_view text);
// 8 to 15 ASCII digits.
bool phone_check(std::string_view text);
// Nine ASCII digits whose first is not 0, 4 or 7 and whose last is the modulo-11 check digit.
bool national_id_check(std::string_view text);

}  // namespace brelin
