#include "core/privacy/detectors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "base/unicode.hpp"

namespace brelin {
namespace {

// Far above what any of the bounded patterns needs for one match, far below a runaway search.
constexpr std::uint32_t kMatchLimit = 10'000'000;

// A fixed pattern that does not compile is a fault of the program, not of its input.
[[noreturn]] void pattern_fault(std::string_view pattern) {
    std::fprintf(stderr, "privacy pattern does not compile: %.*s\n", static_cast<int>(pattern.size()),
                 pattern.data());
    std::abort();
}

std::unique_ptr<re2::RE2> compile_re2(std::string_view pattern) {
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto compiled = std::make_unique<re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
    if (!compiled->ok()) pattern_fault(pattern);
    return compiled;
}

std::vector<TextSpan> re2_find_all(const re2::RE2& pattern, std::string_view text) {
    std::vector<TextSpan> spans;
    const re2::StringPiece subject(text.data(), text.size());
    std::size_t at = 0;
    re2::StringPiece found;
    while (at <= text.size() && pattern.Match(subject, at, text.size(), re2::RE2::UNANCHORED, &found, 1)) {
        const auto start = static_cast<std::size_t>(found.data() - text.data());
        const std::size_t end = start + found.size();
        spans.push_back({start, end});
        at = end > start ? end : end + 1;
    }
    return spans;
}

class Re2Detector final : public Detector {
  public:
    Re2Detector(PrivacyCategory category, std::string_view pattern, bool (*check)(std::string_view))
        : category_(category), check_(check), pattern_(compile_re2(pattern)) {}

    PrivacyCategory category() const override { return category_; }
    bool check(std::string_view matched) const override { return check_ == nullptr || check_(matched); }
    std::expected<std::vector<TextSpan>, std::string> find_all(std::string_view text) const override {
        return re2_find_all(*pattern_, text);
    }

  private:
    PrivacyCategory category_;
    bool (*check_)(std::string_view);
    std::unique_ptr<re2::RE2> pattern_;
};

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Unicode digits and word boundaries (`\d`, `\b`) over UTF-8 that may hold invalid sequences, which never
// match and never stop the search.
class PcreDetector final : public Detector {
  public:
    PcreDetector(PrivacyCategory category, std::string_view pattern, bool (*check)(std::string_view))
        : category_(category), check_(check) {
        int error = 0;
        PCRE2_SIZE offset = 0;
        code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
        if (!code_) pattern_fault(pattern);
        // Without JIT the interpreter still gives the same matches, only slower.
        pcre2_jit_compile(code_.get(), PCRE2_JIT_COMPLETE);
    }

    PrivacyCategory category() const override { return category_; }
    bool check(std::string_view matched) const override { return check_(matched); }

    std::expected<std::vector<TextSpan>, std::string> find_all(std::string_view text) const override {
        std::unique_ptr<pcre2_match_data, MatchDataFree> data(
            pcre2_match_data_create_from_pattern(code_.get(), nullptr));
        std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
        if (!data || !context) return std::unexpected(std::string(kDetectionLimitText));
        pcre2_set_match_limit(context.get(), kMatchLimit);

        std::vector<TextSpan> spans;
        const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
        std::size_t at = 0;
        while (at <= text.size()) {
            const int rc = pcre2_match(code_.get(), subject, text.size(), at, 0, data.get(), context.get());
            if (rc == PCRE2_ERROR_NOMATCH) break;
            if (rc < 0) return std::unexpected(std::string(kDetectionLimitText));
            const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
            spans.push_back({ovector[0], ovector[1]});
            at = ovector[1] > ovector[0] ? ovector[1] : ovector[1] + 1;
        }
        return spans;
    }

  private:
    PrivacyCategory category_;
    bool (*check_)(std::string_view);
    std::unique_ptr<pcre2_code, CodeFree> code_;
};

// The value of a decimal digit of any script, or -1.
int decimal_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c < 0x80 || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return -1;
    return u_charDigitValue(static_cast<UChar32>(c));
}

bool luhn_of(const std::vector<std::uint8_t>& digits) {
    if (digits.size() < 13 || digits.size() > 19) return false;
    unsigned sum = 0;
    for (std::size_t position = 0; position < digits.size(); ++position) {
        unsigned digit = digits[digits.size() - 1 - position];
        if (position % 2 == 1) {
            digit *= 2;
            if (digit >= 10) digit -= 9;
        }
        sum += digit;
    }
    return sum % 10 == 0;
}

bool any_match(std::string_view) {
    return true;
}

// The registered length of each country's IBANs (ISO 13616 registry, with the countries that publish IBANs
// outside it). A candidate of a listed country counts only at exactly that length, which also keeps words
// written in small letters from passing by chance.
constexpr std::pair<std::string_view, std::uint8_t> kIbanLengths[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AO", 25}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16},
    {"BF", 28}, {"BG", 22}, {"BH", 22}, {"BI", 27}, {"BJ", 28}, {"BR", 29}, {"BY", 28}, {"CF", 27},
    {"CG", 27}, {"CH", 21}, {"CI", 28}, {"CM", 27}, {"CR", 22}, {"CV", 25}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"DZ", 26}, {"EE", 20}, {"EG", 29}, {"ES", 24},
    {"FI", 18}, {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GA", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23},
    {"GL", 18}, {"GQ", 27}, {"GR", 27}, {"GT", 28}, {"GW", 25}, {"HN", 28}, {"HR", 21}, {"HU", 28},
    {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IR", 26}, {"IS", 26}, {"IT", 27}, {"JO", 30}, {"KM", 27},
    {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20}, {"LV", 21},
    {"LY", 25}, {"MA", 28}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MG", 27}, {"MK", 19}, {"ML", 28},
    {"MN", 20}, {"MR", 27}, {"MT", 31}, {"MU", 30}, {"MZ", 25}, {"NE", 28}, {"NI", 28}, {"NL", 18},
    {"NO", 15}, {"OM", 23}, {"PK", 24}, {"PL", 28}, {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24},
    {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31}, {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24},
    {"SM", 27}, {"SN", 28}, {"SO", 23}, {"ST", 25}, {"SV", 28}, {"TD", 27}, {"TG", 28}, {"TL", 23},
    {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20}, {"YE", 30},
};

std::optional<std::size_t> registered_iban_length(std::string_view country) {
    for (const auto& [code, length] : kIbanLengths)
        if (code == country) return length;
    return std::nullopt;
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// An IBAN as people write it: capitals or small letters, together or in groups. Of a country in the registry
// it must have that country's length; of another country it must be written in capitals.
bool written_iban(std::string_view text) {
    std::string compact;
    bool small = false;
    for (char c : text) {
        if (c == ' ') continue;
        small = small || (c >= 'a' && c <= 'z');
        compact.push_back(ascii_upper(c));
    }
    if (compact.size() < 2) return false;
    const std::optional<std::size_t> length = registered_iban_length(std::string_view(compact).substr(0, 2));
    if (length ? compact.size() != *length : small) return false;
    return iban_check(compact);
}

// Finds candidates with the pattern; a candidate whose check fails gives way to the longest shorter one that
// ends at a group boundary (before a space) and passes, so that a word written after an IBAN ("… 00 EUR",
// "… BIC: …") does not hide it.
class IbanDetector final : public Detector {
  public:
    PrivacyCategory category() const override { return PrivacyCategory::iban; }
    bool check(std::string_view matched) const override { return written_iban(matched); }
    std::expected<std::vector<TextSpan>, std::string> find_all(std::string_view text) const override {
        auto candidates = pattern_.find_all(text);
        if (!candidates) return candidates;
        std::vector<TextSpan> spans;
        for (const TextSpan& candidate : *candidates) {
            const std::string_view written = text.substr(candidate.start, candidate.end - candidate.start);
            std::size_t end = written.size();
            while (!written_iban(written.substr(0, end))) {
                const std::size_t space = written.rfind(' ', end - 1);
                if (space == std::string_view::npos || space == 0) {
                    // Nothing shorter passes: the candidate is kept whole, and its check fails as before.
                    end = written.size();
                    break;
                }
                end = space;
            }
            spans.push_back({candidate.start, candidate.start + end});
        }
        return spans;
    }

  private:
    PcreDetector pattern_{PrivacyCategory::iban,
                          R"(\b[A-Za-z]{2}\d{2}(?: ?[A-Za-z0-9]{4}){2,7}(?: ?[A-Za-z0-9]{1,3})?\b)",
                          any_match};
};

// The separators of card numbers that are not in the older forms: dots and slashes, also full width, and the
// full-width hyphen. Written with them, a number counts only in the groups cards are printed in.
bool new_card_separator(char32_t c) {
    return c == U'.' || c == U'/' || c == 0xFF0E || c == 0xFF0F || c == 0xFF0D || c == 0x3000 ||
           c == 0x00A0 || c == 0x202F || c == 0x2009;
}

// Groups of four with a shorter last one, or the 4-6-5 and 4-6-4 groups of American Express and Diners.
bool card_groups(const std::vector<std::size_t>& groups) {
    if (groups == std::vector<std::size_t>{4, 6, 5} || groups == std::vector<std::size_t>{4, 6, 4})
        return true;
    for (std::size_t i = 0; i + 1 < groups.size(); ++i)
        if (groups[i] != 4) return false;
    return !groups.empty() && groups.back() >= 1 && groups.back() <= 4;
}

// The decimal digits of the text, of any script (full-width ones included), by their values.
std::vector<std::uint8_t> decimal_digits_of(std::string_view text) {
    std::vector<std::uint8_t> digits;
    for (char32_t c : utf8_decode(text))
        if (const int value = decimal_value(c); value >= 0)
            digits.push_back(static_cast<std::uint8_t>(value));
    return digits;
}

// An ISBN-13 (978 or 979 and its own check digit) is a book, not a card.
bool isbn13(const std::vector<std::uint8_t>& digits) {
    if (digits.size() != 13 || digits[0] != 9 || digits[1] != 7 || (digits[2] != 8 && digits[2] != 9))
        return false;
    unsigned sum = 0;
    for (std::size_t i = 0; i < 13; ++i) sum += digits[i] * (i % 2 ? 3u : 1u);
    return sum % 10 == 0;
}

bool written_card(std::string_view text) {
    const std::vector<std::uint8_t> digits = decimal_digits_of(text);
    if (isbn13(digits)) return false;
    std::vector<std::size_t> groups{0};
    bool new_form = false;
    for (char32_t c : utf8_decode(text)) {
        if (decimal_value(c) >= 0) {
            ++groups.back();
        } else {
            new_form = new_form || new_card_separator(c);
            groups.push_back(0);
        }
    }
    if (new_form && !card_groups(groups)) return false;
    return luhn_of(digits);
}

struct DetectorSet {
    Re2Detector email{PrivacyCategory::email,
                      // Letters of any script in the name and the domain (the domain's own or its
                      // xn-- form), or a quoted name.
                      R"((?:[\p{L}\p{N}\p{M}._%+\-]+|"[^"\\\r\n]{1,64}")@[\p{L}\p{N}\p{M}\-]+)"
                      R"((?:\.[\p{L}\p{N}\p{M}\-]+)*\.(?:[\p{L}][\p{L}\p{M}]+|(?i:xn--)[A-Za-z0-9\-]+))",
                      any_match};
    IbanDetector iban;
    PcreDetector card{
        PrivacyCategory::card,
        R"(\b\d(?:[ \-./\x{00A0}\x{2009}\x{202F}\x{3000}\x{FF0D}\x{FF0E}\x{FF0F}]?\d){12,18}\b)",
        written_card};
    PcreDetector phone{PrivacyCategory::phone,
                       R"(\+\d{1,3}(?:[ .\-]?\(?\d{1,4}\)?)(?:[ .\-]?\d{2,4}){2,4}\b)", phone_check};
    PcreDetector id{PrivacyCategory::id, R"(\b\d{9}\b)", national_id_check};
    std::array<const Detector*, 5> order{&email, &iban, &card, &phone, &id};
};

}  // namespace

std::span<const Detector* const> detectors() {
    static const DetectorSet set;
    return set.order;
}

const re2::RE2& placeholder_pattern() {
    static const std::unique_ptr<re2::RE2> pattern = compile_re2(R"(\[[a-z]{2,8}-[0-9a-f]{8,16}\])");
    return *pattern;
}

std::vector<TextSpan> find_placeholders(std::string_view text) {
    return re2_find_all(placeholder_pattern(), text);
}

std::vector<std::uint8_t> digits_of(std::string_view text) {
    std::vector<std::uint8_t> digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits.push_back(static_cast<std::uint8_t>(c - '0'));
    return digits;
}

bool iban_check(std::string_view text) {
    std::string compact;
    for (char32_t c : utf8_decode(text))
        if (!is_white_space(c)) utf8_append(compact, c);
    if (compact.size() < 15 || compact.size() > 34) return false;
    const std::string rearranged = compact.substr(4) + compact.substr(0, 4);
    unsigned r = 0;
    for (char c : rearranged) {
        if (c >= '0' && c <= '9') {
            r = (r * 10 + static_cast<unsigned>(c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            r = (r * 100 + static_cast<unsigned>(c - 'A' + 10)) % 97;
        } else {
            return false;
        }
    }
    return r == 1;
}

bool luhn_check(std::string_view text) {
    return luhn_of(digits_of(text));
}

bool phone_check(std::string_view text) {
    const std::size_t count = digits_of(text).size();
    return count >= 8 && count <= 15;
}

bool national_id_check(std::string_view text) {
    const std::vector<std::uint8_t> d = digits_of(text);
    if (d.size() != 9) return false;
    if (d[0] == 0 || d[0] == 4 || d[0] == 7) return false;
    unsigned s = 0;
    for (std::size_t i = 0; i < 8; ++i) s += static_cast<unsigned>(9 - i) * d[i];
    const unsigned r = s % 11;
    const unsigned check = r <= 1 ? 0 : 11 - r;
    return check == d[8];
}

}  // namespace brelin
