#include "core/voices/speech_text.hpp"

#include <array>
#include <optional>

#include "base/unicode.hpp"

namespace brelin::voices {
namespace {

constexpr std::array<std::string_view, 20> kSmall = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};
constexpr std::array<Scale, 4> kScales = {{{1'000'000'000'000ULL, "trillion"},
                                           {1'000'000'000ULL, "billion"},
                                           {1'000'000ULL, "million"},
                                           {1000ULL, "thousand"}}};

// Numbers of 10^15 and more are spelled rather than said.
constexpr std::uint64_t kSpelledFrom = 1'000'000'000'000'000ULL;

bool is_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// The digits as a number; none on overflow or a character that is not a digit.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The ordinal form of the last word of some number words.
std::string ordinal_of(std::string words) {
    const std::size_t space = words.rfind(' ');
    const std::size_t start = space == std::string::npos ? 0 : space + 1;
    const std::string last = words.substr(start);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIrregular = {
        {{"one", "first"},
         {"two", "second"},
         {"three", "third"},
         {"five", "fifth"},
         {"eight", "eighth"},
         {"nine", "ninth"},
         {"twelve", "twelfth"}}};
    words.resize(start);
    for (const auto& [plain, ordinal] : kIrregular)
        if (last == plain) return words + std::string(ordinal);
    if (!last.empty() && last.back() == 'y') return words + last.substr(0, last.size() - 1) + "ieth";
    return words + last + "th";
}

void append_ascii(std::string& out, std::string_view text) {
    out.append(text);
}

// A minus sign before a number: the hyphen-minus or the Unicode minus sign.
bool is_minus(char32_t c) {
    return c == U'-' || c == U'\u2212';
}

// Reads one number at `at` (after any sign and currency sign) and writes its words; answers where reading
// goes on. `sign` is the minus sign read before the number, or 0.
class Reader {
  public:
    Reader(const std::u32string& text, std::string& out) : text_(text), out_(out) {}

    struct Currency {
        std::string_view unit;
        std::string_view subunit;
    };

    std::size_t number(std::size_t at, std::optional<Currency> currency, char32_t sign) {
        std::string digits;
        bool grouped = false;
        std::size_t j = at;
        while (j < text_.size()) {
            if (is_digit(text_[j])) {
                digits.push_back(static_cast<char>(text_[j]));
                ++j;
            } else if (text_[j] == U',' && three_digits_then_end(j + 1)) {
                grouped = true;
                ++j;
            } else {
                break;
            }
        }
        if (!currency && at_char(j, U':') && two_digits_then_end(j + 1)) {
            // A time or an ordinal keeps a sign as written: "minus" would not be what is meant.
            if (sign != 0) utf8_append(out_, sign);
            time(digits, j + 1);
            return j + 3;
        }
        std::string decimals;
        if (at_char(j, U'.') && j + 1 < text_.size() && is_digit(text_[j + 1])) {
            ++j;
            while (j < text_.size() && is_digit(text_[j])) decimals.push_back(static_cast<char>(text_[j++]));
        }
        const std::optional<Exponent> exponent = currency ? std::nullopt : exponent_at(j);
        if (sign != 0 && (currency || !decimals.empty() || exponent || !ordinal_suffix_at(j)))
            append_ascii(out_, "minus ");
        else if (sign != 0)
            utf8_append(out_, sign);
        if (currency) {
            amount(digits, decimals, *currency);
        } else if (!decimals.empty() || exponent) {
            append_ascii(out_, number_string_words(digits, false));
            if (!decimals.empty()) {
                append_ascii(out_, " point ");
                for (std::size_t k = 0; k < decimals.size(); ++k) {
                    if (k > 0) out_.push_back(' ');
                    append_ascii(out_, kSmall[static_cast<std::size_t>(decimals[k] - '0')]);
                }
            }
            if (exponent) {
                power_of_ten(*exponent);
                j = exponent->end;
            }
        } else if (ordinal_suffix_at(j)) {
            append_ascii(out_, ordinal_words(digits));
            j += 2;
        } else {
            append_ascii(out_, number_string_words(digits, sign == 0 && digits.size() == 4 && !grouped));
        }
        if (at_char(j, U'%')) {
            append_ascii(out_, " percent");
            ++j;
        }
        return j;
    }

  private:
    // The exponent of a number in exponent notation ("1e21", "6.02E-23"): its sign and digits, and where
    // the text goes on after it.
    struct Exponent {
        bool negative = false;
        std::string digits;
        std::size_t end = 0;
    };

    bool at_char(std::size_t i, char32_t c) const { return i < text_.size() && text_[i] == c; }
    bool digit_at(std::size_t i) const { return i < text_.size() && is_digit(text_[i]); }
    bool three_digits_then_end(std::size_t i) const {
        return digit_at(i) && digit_at(i + 1) && digit_at(i + 2) && !digit_at(i + 3);
    }
    bool two_digits_then_end(std::size_t i) const {
        return digit_at(i) && digit_at(i + 1) && !digit_at(i + 2);
    }

    bool ordinal_suffix_at(std::size_t i) const {
        if (i + 1 >= text_.size()) return false;
        auto lower = [](char32_t c) { return c >= U'A' && c <= U'Z' ? c + 32 : c; };
        const char32_t a = lower(text_[i]);
        const char32_t b = lower(text_[i + 1]);
        const bool suffix = (a == U's' && b == U't') || (a == U'n' && b == U'd') ||
                            (a == U'r' && b == U'd') || (a == U't' && b == U'h');
        return suffix && (i + 2 >= text_.size() || !is_alphanumeric(text_[i + 2]));
    }

    // "e" or "E", an optional sign and digits, not glued to a word after them.
    std::optional<Exponent> exponent_at(std::size_t i) const {
        if (!at_char(i, U'e') && !at_char(i, U'E')) return std::nullopt;
        Exponent exponent;
        std::size_t j = i + 1;
        if (j < text_.size() && (text_[j] == U'+' || is_minus(text_[j]))) {
            exponent.negative = text_[j] != U'+';
            ++j;
        }
        while (digit_at(j)) exponent.digits.push_back(static_cast<char>(text_[j++]));
        if (exponent.digits.empty() || (j < text_.size() && is_alphanumeric(text_[j]))) return std::nullopt;
        exponent.end = j;
        return exponent;
    }

    // " times ten to the twenty first", " times ten to the minus third".
    void power_of_ten(const Exponent& exponent) {
        append_ascii(out_, " times ten to the ");
        if (exponent.negative) append_ascii(out_, "minus ");
        const std::optional<std::uint64_t> value = digits_value(exponent.digits);
        if (value && *value < kSpelledFrom) {
            append_ascii(out_, ordinal_of(cardinal_words(*value)));
        } else {
            append_ascii(out_, "power ");
            append_ascii(out_, spell_digits(exponent.digits));
        }
    }

    // An ordinal too large for 64 bits is read digit by digit, the last digit as an ordinal.
    static std::string ordinal_words(const std::string& digits) {
        if (const std::optional<std::uint64_t> value = digits_value(digits))
            return ordinal_of(cardinal_words(*value));
        const std::string head = spell_digits(std::string_view(digits).substr(0, digits.size() - 1));
        return head + " " + ordinal_of(std::string(kSmall[static_cast<std::size_t>(digits.back() - '0')]));
    }

    void time(const std::string& hour, std::size_t minute_at) {
        append_ascii(out_, number_string_words(hour, false));
        const auto minutes =
            static_cast<std::uint64_t>((text_[minute_at] - U'0') * 10 + (text_[minute_at + 1] - U'0'));
        if (minutes == 0) {
            append_ascii(out_, " o'clock");
        } else if (minutes < 10) {
            append_ascii(out_, " oh ");
            append_ascii(out_, kSmall[minutes]);
        } else {
            out_.push_back(' ');
            append_ascii(out_, cardinal_words(minutes));
        }
    }

    void amount(const std::string& digits, const std::string& decimals, Currency currency) {
        append_ascii(out_, number_string_words(digits, false));
        out_.push_back(' ');
        append_ascii(out_, currency_unit_plural(currency.unit, digits_value(digits).value_or(0)));
        if (decimals.empty()) return;
        if (decimals.size() == 2) {
            const std::uint64_t cents = *digits_value(decimals);
            if (cents == 0) return;
            append_ascii(out_, " and ");
            append_ascii(out_, cardinal_words(cents));
            out_.push_back(' ');
            append_ascii(out_, currency_unit_plural(currency.subunit, cents));
            return;
        }
        append_ascii(out_, " point ");
        append_ascii(out_, spell_digits(decimals));
    }

    const std::u32string& text_;
    std::string& out_;
};

std::optional<Reader::Currency> currency_of(char32_t c) {
    switch (c) {
        case U'$':
            return Reader::Currency{"dollar", "cent"};
        case U'\u20AC':
            return Reader::Currency{"euro", "cent"};
        case U'\u00A3':
            return Reader::Currency{"pound", "penny"};
        default:
            return std::nullopt;
    }
}

}  // namespace

std::string cardinal_words(std::uint64_t n) {
    if (n < 20) return std::string(kSmall[n]);
    if (n < 100) {
        std::string words(kTens[n / 10]);
        if (n % 10 != 0) {
            words.push_back(' ');
            words += kSmall[n % 10];
        }
        return words;
    }
    if (n < 1000) {
        std::string words = std::string(kSmall[n / 100]) + " hundred";
        if (n % 100 != 0) words += " and " + cardinal_words(n % 100);
        return words;
    }
    for (const Scale& scale : kScales) {
        if (n < scale.value) continue;
        std::string words = cardinal_words(n / scale.value) + " " + std::string(scale.word);
        const std::uint64_t rest = n % scale.value;
        if (rest >= 100)
            words += " " + cardinal_words(rest);
        else if (rest > 0)
            words += " and " + cardinal_words(rest);
        return words;
    }
    return {};  // not reached: every n of 1000 or more has a scale
}

std::string spell_digits(std::string_view text) {
    std::string words;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (!words.empty()) words.push_back(' ');
        words += c == '0' ? std::string_view("oh") : kSmall[static_cast<std::size_t>(c - '0')];
    }
    return words;
}

std::string number_string_words(std::string_view digits, bool year_mode) {
    if (digits.empty() || digits == "+" || digits == "-") return spell_digits(digits);
    const std::string_view body = digits.front() == '+' ? digits.substr(1) : digits;
    const std::optional<std::uint64_t> value = digits_value(body);
    if (!value || *value >= kSpelledFrom) return spell_digits(digits);
    if (body == "0") return "zero";
    if (body.front() == '0') return spell_digits(digits);
    if (year_mode && *value >= 1100 && *value <= 1999) {
        const std::uint64_t high = *value / 100;
        const std::uint64_t low = *value % 100;
        if (low == 0) return cardinal_words(high) + " hundred";
        if (low < 10) return cardinal_words(high) + " oh " + std::string(kSmall[low]);
        return cardinal_words(high) + " " + cardinal_words(low);
    }
    return cardinal_words(*value);
}

std::string currency_unit_plural(std::string_view unit, std::uint64_t count) {
    if (count == 1) return std::string(unit);
    if (unit == "penny") return "pence";
    return std::string(unit) + "s";
}

std::string normalize_for_speech(std::string_view text) {
    const std::u32string chars = utf8_decode(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    Reader reader(chars, out);
    std::size_t i = 0;
    while (i < chars.size()) {
        // A number opens where no letter or digit comes right before it ("-5", "-$5", "$-5"; not "3-4").
        const bool after_word = i > 0 && is_alphanumeric(chars[i - 1]);
        std::size_t start = i;
        char32_t sign = 0;
        if (!after_word && is_minus(chars[start])) sign = chars[start++];
        const std::optional<Reader::Currency> currency =
            start < chars.size() ? currency_of(chars[start]) : std::nullopt;
        if (currency) ++start;
        if (currency && sign == 0 && start < chars.size() && is_minus(chars[start])) sign = chars[start++];
        if (after_word || start >= chars.size() || !is_digit(chars[start])) {
            utf8_append(out, chars[i]);
            ++i;
            continue;
        }
        i = reader.number(start, currency, sign);
    }
    return out;
}

}  // namespace brelin::voices
