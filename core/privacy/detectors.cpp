#include "core/privacy/detectors.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <re2/re2.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>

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

bool any_match(std::string_view) {
    return true;
}

struct DetectorSet {
    Re2Detector email{PrivacyCategory::email,
                      R"([A-Za-z0-9._%+\-]+@[A-Za-z0-9\-]+(?:\.[A-Za-z0-9\-]+)*\.[A-Za-z]{2,})", any_match};
    PcreDetector iban{PrivacyCategory::iban, R"(\b[A-Z]{2}\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,3})?\b)",
                      iban_check};
    PcreDetector card{PrivacyCategory::card, R"(\b\d(?:[ \-]?\d){12,18}\b)", luhn_check};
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
    const std::vector<std::uint8_t> digits = digits_of(text);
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
