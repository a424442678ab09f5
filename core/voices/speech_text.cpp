/*
 * Rewrites the numbers, dates, times, amounts of money and units in a text as English words, and
 * copies everything else unchanged. The text is decoded to code points and scanned once, left to
 * right. Where a number can open, the scan hands its start, sign and currency to a reader, which
 * appends words to the same output string and answers the index where the scan goes on. The reader
 * tries the more specific readings first, and a reading that does not fit writes nothing, so the
 * next can start from the same place. The functions at the end turn bare values and digit strings
 * into words.
 */
#include "core/voices/speech_text.hpp"

#include <array>
#include <optional>
#include <utility>

#include "base/unicode.hpp"

namespace brelin::voices {
namespace {

// Indexed by the value itself, so the order is fixed. It also serves single digits, after '0' has
// been subtracted from the character.
constexpr std::array<std::string_view, 20> kSmall = {
    "zero",     "one",     "two",     "three",     "four",     "five",    "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",  "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. The first two entries are empty because cardinal_words takes
// everything below 20 from kSmall.
constexpr std::array<std::string_view, 10> kTens = {"",      "",      "twenty",  "thirty", "forty",
                                                    "fifty", "sixty", "seventy", "eighty", "ninety"};

struct Scale {
    std::uint64_t value;
    std::string_view word;
};
// Largest first: cardinal_words takes the first scale that is not above the number. With
// "thousand" in front, 2,000,000 would come out as "two thousand thousand".
constexpr std::array<Scale, 4> kScales = {{{1'000'000'000'000ULL, "trillion"},
                                           {1'000'000'000ULL, "billion"},
                                           {1'000'000ULL, "million"},
                                           {1000ULL, "thousand"}}};

// Numbers of 10^15 and more are spelled rather than said.
constexpr std::uint64_t kSpelledFrom = 1'000'000'000'000'000ULL;

// ASCII digits only. The casts to char and the subtractions of '0' further down rely on this, so
// widening it to other Unicode digits would break them.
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
        // Tests before multiplying, because unsigned arithmetic would wrap silently. After
        // 1844674407370955161 a digit 5 gives exactly UINT64_MAX and passes; a digit 6 lowers the
        // limit to ...160 and is refused.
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
    // Keeps everything up to and including the last space, so only the last word changes: "twenty
    // one" keeps "twenty " and becomes "twenty first".
    words.resize(start);
    for (const auto& [plain, ordinal] : kIrregular)
        if (last == plain) return words + std::string(ordinal);
    // "twenty" becomes "twentieth". The other regular words just take "th", as in "sixth" or
    // "hundredth".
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

constexpr std::array<std::string_view, 12> kMonths = {"January",   "February", "March",    "April",
                                                      "May",       "June",     "July",     "August",
                                                      "September", "October",  "November", "December"};

char32_t lower_ascii(char32_t c) {
    return c >= U'A' && c <= U'Z' ? c + 32 : c;
}

// A scale word said after an amount: written out ("$1.5 million") or as the short form glued to the number
// ("$5M", "$2.5bn", "$3k").
struct ScaleWord {
    std::u32string_view written;
    bool glued;
    std::string_view word;
};
// Matched with case, and only after an amount of money: "$5m" is five million dollars, while a
// plain "5m" goes to kUnits and is five metres. The order is free, since word_at refuses "m" when
// "mn" is written.
constexpr std::array<ScaleWord, 14> kScaleWords = {{{U"thousand", false, "thousand"},
                                                    {U"million", false, "million"},
                                                    {U"billion", false, "billion"},
                                                    {U"trillion", false, "trillion"},
                                                    {U"k", true, "thousand"},
                                                    {U"K", true, "thousand"},
                                                    {U"m", true, "million"},
                                                    {U"M", true, "million"},
                                                    {U"mn", true, "million"},
                                                    {U"bn", true, "billion"},
                                                    {U"b", true, "billion"},
                                                    {U"B", true, "billion"},
                                                    {U"tn", true, "trillion"},
                                                    {U"T", true, "trillion"}}};

// A unit after a number, glued or after one space ("5km", "5 kg"): its singular and plural words.
struct UnitWord {
    std::u32string_view written;
    std::string_view one;
    std::string_view many;
};
// "km/h" has to stay before "km": the slash is not alphanumeric, so word_at would accept "km"
// there and leave "/h" in the text. The other entries that begin alike are told apart by word_at.
// Matching is with case, so "MB" is a unit and "mb" is not.
constexpr std::array<UnitWord, 22> kUnits = {{{U"km/h", "kilometre per hour", "kilometres per hour"},
                                              {U"km", "kilometre", "kilometres"},
                                              {U"cm", "centimetre", "centimetres"},
                                              {U"mm", "millimetre", "millimetres"},
                                              {U"m", "metre", "metres"},
                                              {U"kg", "kilogram", "kilograms"},
                                              {U"mg", "milligram", "milligrams"},
                                              {U"g", "gram", "grams"},
                                              {U"ml", "millilitre", "millilitres"},
                                              {U"lbs", "pound", "pounds"},
                                              {U"lb", "pound", "pounds"},
                                              {U"mph", "mile per hour", "miles per hour"},
                                              {U"mi", "mile", "miles"},
                                              {U"ft", "foot", "feet"},
                                              {U"°C", "degree Celsius", "degrees Celsius"},
                                              {U"°F", "degree Fahrenheit", "degrees Fahrenheit"},
                                              {U"kB", "kilobyte", "kilobytes"},
                                              {U"KB", "kilobyte", "kilobytes"},
                                              {U"MB", "megabyte", "megabytes"},
                                              {U"GB", "gigabyte", "gigabytes"},
                                              {U"TB", "terabyte", "terabytes"},
                                              {U"ms", "millisecond", "milliseconds"}}};

// Reads one number at `at` (after any sign and currency sign) and writes its words; answers where reading
// goes on. `sign` is the minus sign read before the number, or 0.
class Reader {
  public:
    // Keeps references to both strings, so they must outlive the reader. The caller also appends
    // to `out` between calls, which keeps words and copied text in order.
    Reader(const std::u32string& text, std::string& out) : text_(text), out_(out) {}

    struct Currency {
        // The subunit is empty for a currency whose decimals are read digit by digit instead of as
        // coins.
        std::string_view unit;
        std::string_view subunit;
    };

    // `at` must stand on a digit or on a point with a digit after it. So `digits` can be empty
    // only when `decimals` is not, and the ordinal, decade and plain readings, which run without
    // decimals, can count on at least one digit.
    std::size_t number(std::size_t at, std::optional<Currency> currency, char32_t sign) {
        std::string digits;
        bool grouped = false;
        std::size_t j = at;
        while (j < text_.size()) {
            if (is_digit(text_[j])) {
                digits.push_back(static_cast<char>(text_[j]));
                ++j;
            } else if (text_[j] == U',' && three_digits_then_end(j + 1)) {
                // A comma belongs to the number only with exactly three digits after it: "1,234"
                // is one number, but "1,23" and "1,2345" stop at the comma. The comma is left out
                // of `digits`, and `grouped` remembers it because such a number is no date, year
                // or decade.
                grouped = true;
                ++j;
            } else {
                break;
            }
        }
        // Dates come before decimals, or "15.01.2024" would be read as 15.01 followed by leftover
        // text. date() reads again from `at` and does not use the digits gathered so far.
        if (!currency && sign == 0 && !grouped) {
            if (const std::optional<std::size_t> end = date(at)) return *end;
        }
        if (!currency && at_char(j, U':') && two_digits_then_end(j + 1)) {
            // A time or an ordinal keeps a sign as written: "minus" would not be what is meant.
            if (sign != 0) utf8_append(out_, sign);
            time(digits, j + 1);
            // The colon and two minute digits make three characters. The hour and minutes are not
            // checked against a clock, so any digits of this shape are read as a time.
            return meridiem(j + 3, true);
        }
        std::string decimals;
        if (at_char(j, U'.') && j + 1 < text_.size() && is_digit(text_[j + 1])) {
            ++j;
            while (j < text_.size() && is_digit(text_[j])) decimals.push_back(static_cast<char>(text_[j++]));
        }
        // A sign after the amount ("5€", "5 €") names its currency as one before it would.
        std::optional<std::size_t> currency_end;
        if (!currency) {
            const std::size_t sign_at = at_char(j, U' ') ? j + 1 : j;
            // A sign glued to something alphanumeric belongs to what follows: in "5 $10" the
            // dollar goes with the 10, and the 5 stays a plain number.
            if (const auto after = currency_at(sign_at); after && !alphanumeric_at(after->second)) {
                currency = after->first;
                currency_end = after->second;
            }
        }
        if (currency) {
            if (sign != 0) append_ascii(out_, "minus ");
            // Tried before the plain amount, which would say "five dollars" for "$5M" and leave
            // the "M" behind.
            if (const std::optional<std::size_t> end = scaled_amount(digits, decimals, *currency, j))
                return *end;
            amount(digits, decimals, *currency);
            return percent(currency_end.value_or(j));
        }
        const std::optional<Exponent> exponent = exponent_at(j);
        // "-5" becomes "minus five", but "-5th" keeps its written sign and becomes "-fifth".
        // Decimals or an exponent rule out the ordinal reading, so they get "minus" too.
        if (sign != 0 && (!decimals.empty() || exponent || !ordinal_suffix_at(j)))
            append_ascii(out_, "minus ");
        else if (sign != 0)
            utf8_append(out_, sign);
        if (!decimals.empty() || exponent) {
            decimal_words(digits, decimals);
            if (exponent) {
                power_of_ten(*exponent);
                j = exponent->end;
            }
        } else if (ordinal_suffix_at(j)) {
            append_ascii(out_, ordinal_words(digits));
            j += 2;
        } else if (const std::optional<std::size_t> end = decade(digits, grouped, j)) {
            return *end;
        } else {
            // Only four bare digits can be a year: "1984" gives "nineteen eighty four", while
            // "1,984" and "-1984" are said as quantities, "one thousand nine hundred and eighty
            // four".
            append_ascii(out_, number_string_words(digits, sign == 0 && digits.size() == 4 && !grouped));
            if (!exponent) j = meridiem(j, false);
        }
        if (!exponent) {
            // Compared as text, so only a bare "1" takes the singular: "1 km" is "one kilometre",
            // but "1.0 km" is "one point zero kilometres".
            const bool one = decimals.empty() && digits == "1";
            if (const std::optional<std::size_t> end = unit(j, one)) return *end;
        }
        return percent(j);
    }

    // A currency sign, or a code and sign ("US$"), at `i`: its currency and where the text goes on.
    std::optional<std::pair<Currency, std::size_t>> currency_at(std::size_t i) const {
        // The codes with letters need entries of their own because a number may not open right
        // after a letter. With "$" alone, the "S" in "US$5" would block the sign, and the text
        // would become "US$five". No entry is the beginning of another, so the order is free.
        static constexpr std::array<std::pair<std::u32string_view, Currency>, 10> kSigns = {
            {{U"US$", {"US dollar", "cent"}},
             {U"AU$", {"Australian dollar", "cent"}},
             {U"A$", {"Australian dollar", "cent"}},
             {U"CA$", {"Canadian dollar", "cent"}},
             {U"C$", {"Canadian dollar", "cent"}},
             {U"$", {"dollar", "cent"}},
             {U"\u20AC", {"euro", "cent"}},
             {U"\u00A3", {"pound", "penny"}},
             {U"\u00A5", {"yen", ""}},
             {U"\u20B9", {"rupee", ""}}}};
        for (const auto& [written, currency] : kSigns)
            if (i + written.size() <= text_.size() && text_.compare(i, written.size(), written) == 0)
                return std::pair{currency, i + written.size()};
        return std::nullopt;
    }

  private:
    // The exponent of a number in exponent notation ("1e21", "6.02E-23"): its sign and digits, and where
    // the text goes on after it.
    struct Exponent {
        bool negative = false;
        // Kept as text because an exponent can have more digits than 64 bits hold; power_of_ten
        // decides how to say it.
        std::string digits;
        std::size_t end = 0;
    };

    bool at_char(std::size_t i, char32_t c) const { return i < text_.size() && text_[i] == c; }
    bool alphanumeric_at(std::size_t i) const { return i < text_.size() && is_alphanumeric(text_[i]); }
    // Whether `written` stands at `i` as a word of its own (nothing alphanumeric right after it).
    bool word_at(std::size_t i, std::u32string_view written) const {
        // The length test comes first because compare throws when its start lies beyond the end of
        // the text, and callers pass positions one past a character they have checked.
        return i + written.size() <= text_.size() && text_.compare(i, written.size(), written) == 0 &&
               !alphanumeric_at(i + written.size());
    }

    // "12.5 %" as "12.5%".
    std::size_t percent(std::size_t j) {
        const std::size_t at = at_char(j, U' ') && at_char(j + 1, U'%') ? j + 1 : j;
        // Answering `j`, not the place after the space, leaves a space that has no percent sign
        // behind it for the main scan to copy.
        if (!at_char(at, U'%')) return j;
        append_ascii(out_, " percent");
        return at + 1;
    }

    // The integer words, " point " and each decimal digit; no integer before a leading point (".5").
    void decimal_words(const std::string& digits, const std::string& decimals) {
        if (!digits.empty()) append_ascii(out_, number_string_words(digits, false));
        if (decimals.empty()) return;
        if (!digits.empty()) out_.push_back(' ');
        append_ascii(out_, "point ");
        for (std::size_t k = 0; k < decimals.size(); ++k) {
            if (k > 0) out_.push_back(' ');
            // A zero after the point is "zero", unlike in spell_digits, where it is "oh": "1.05"
            // is "one point zero five".
            append_ascii(out_, kSmall[static_cast<std::size_t>(decimals[k] - '0')]);
        }
    }

    // "$1.5 million", "$5M", "$2.5bn": the number, the scale word, then the unit in the plural.
    std::optional<std::size_t> scaled_amount(const std::string& digits, const std::string& decimals,
                                             Currency currency, std::size_t j) {
        for (const ScaleWord& scale : kScaleWords) {
            // Short forms must touch the number and written words need exactly one space, so "$5M"
            // and "$5 million" match, but "$5 M" does not.
            const std::size_t at = scale.glued ? j : j + 1;
            if (!scale.glued && !at_char(j, U' ')) continue;
            if (!word_at(at, scale.written)) continue;
            decimal_words(digits.empty() ? "0" : digits, decimals);
            out_.push_back(' ');
            append_ascii(out_, scale.word);
            out_.push_back(' ');
            // The count 0 just asks for the plural, since a scaled amount is never a single unit:
            // "$1 million" is "one million dollars".
            append_ascii(out_, currency_unit_plural(currency.unit, 0));
            return percent(at + scale.written.size());
        }
        return std::nullopt;
    }

    // "5km" or "5 km": the unit's word, singular after exactly one.
    std::optional<std::size_t> unit(std::size_t j, bool one) {
        for (const UnitWord& unit : kUnits) {
            for (const std::size_t at : {j, j + 1}) {
                if (at == j + 1 && !at_char(j, U' ')) continue;
                if (!word_at(at, unit.written)) continue;
                out_.push_back(' ');
                append_ascii(out_, one ? unit.one : unit.many);
                return at + unit.written.size();
            }
        }
        return std::nullopt;
    }

    // "am", "pm", "a.m." or "p.m." after a time or an hour, glued or after one space: " a m", " p m".
    // After an hour alone only a clock hour (1 to 12) is taken.
    std::size_t meridiem(std::size_t j, bool after_time) {
        if (!after_time) {
            // The hour is not passed in, so it is found by walking back over the digits before
            // `j`. This must happen before `j` moves past anything else.
            const std::size_t digits_from = [&] {
                std::size_t k = j;
                while (k > 0 && is_digit(text_[k - 1])) --k;
                return k;
            }();
            const std::size_t count = j - digits_from;
            // At most two digits make an hour, which keeps "005 pm" out even though its value is
            // 5.
            if (count == 0 || count > 2) return j;
            const auto hour = digits_value(ascii_of(digits_from, j));
            if (!hour || *hour < 1 || *hour > 12) return j;
        }
        const std::size_t at = at_char(j, U' ') ? j + 1 : j;
        if (at >= text_.size()) return j;
        const char32_t first = lower_ascii(text_[at]);
        if (first != U'a' && first != U'p') return j;
        std::size_t end = 0;
        // The test after the "m" keeps words whole: "5 amps" starts with "am" but is not a time of
        // day. The dotted form needs both points.
        if (at + 1 < text_.size() && lower_ascii(text_[at + 1]) == U'm' && !alphanumeric_at(at + 2))
            end = at + 2;
        else if (at_char(at + 1, U'.') && at + 2 < text_.size() && lower_ascii(text_[at + 2]) == U'm' &&
                 at_char(at + 3, U'.'))
            end = at + 4;
        if (end == 0) return j;
        // time() has already written " o'clock" for full hours, and those 8 characters are taken
        // back: "5:00 pm" ends as "five p m", not "five o'clock p m".
        if (after_time && out_.ends_with(" o'clock")) out_.resize(out_.size() - 8);
        append_ascii(out_, first == U'a' ? " a m" : " p m");
        return end;
    }

    // Callers pass only ranges of ASCII digits, so narrowing each character loses nothing.
    std::string ascii_of(std::size_t from, std::size_t to) const {
        std::string out;
        for (std::size_t k = from; k < to; ++k) out.push_back(static_cast<char>(text_[k]));
        return out;
    }

    // "1990s" "nineteen nineties", "80s" "eighties": a year or a two-digit number ending in 0, then "s".
    std::optional<std::size_t> decade(const std::string& digits, bool grouped, std::size_t j) {
        if (grouped || (digits.size() != 4 && digits.size() != 2) || digits.back() != '0')
            return std::nullopt;
        if (!at_char(j, U's') || alphanumeric_at(j + 1)) return std::nullopt;
        // Four digits use the year reading, so "1990" gives "nineteen ninety" and then "nineteen
        // nineties", and "1900s" gives "nineteen hundreds". Words that do not end in "y" simply
        // take an "s".
        std::string words = number_string_words(digits, digits.size() == 4);
        if (words.ends_with('y'))
            words = words.substr(0, words.size() - 1) + "ies";
        else
            words += "s";
        append_ascii(out_, words);
        return j + 1;
    }

    // A number of `count` digits at `i` (none after them), and its value.
    std::optional<std::uint64_t> fixed_digits(std::size_t i, std::size_t count) const {
        for (std::size_t k = 0; k < count; ++k)
            if (!digit_at(i + k)) return std::nullopt;
        // A longer run is refused instead of cut short, so "2024" is never taken as the two-digit
        // number 20.
        if (digit_at(i + count)) return std::nullopt;
        return digits_value(ascii_of(i, i + count));
    }

    // "15.01.2024", "15/01/2024", "2024-01-15" and "12/25/2024" (month first when the day could not be a
    // month): "January fifteenth two thousand and twenty four". Anything that is no calendar day is left to
    // the number rules.
    std::optional<std::size_t> date(std::size_t at) {
        std::uint64_t day = 0;
        std::uint64_t month = 0;
        std::uint64_t year = 0;
        std::size_t end = 0;
        const auto year_first = fixed_digits(at, 4);
        if (year_first && at_char(at + 4, U'-')) {
            const auto m = fixed_digits(at + 5, 2);
            const auto d = at_char(at + 7, U'-') ? fixed_digits(at + 8, 2) : std::nullopt;
            if (!m || !d) return std::nullopt;
            // Four year digits, two hyphens and two digits each for month and day make the 10
            // characters skipped.
            year = *year_first, month = *m, day = *d, end = at + 10;
        } else {
            std::size_t first_len = digit_at(at + 1) ? 2 : 1;
            const auto first = fixed_digits(at, first_len);
            // The separator found here must also stand before the year, so a mixed form such as
            // "15.01/2024" is not a date.
            const char32_t separator = at + first_len < text_.size() ? text_[at + first_len] : 0;
            if (!first || (separator != U'.' && separator != U'/')) return std::nullopt;
            const std::size_t second_at = at + first_len + 1;
            const std::size_t second_len = digit_at(second_at + 1) ? 2 : 1;
            const auto second = fixed_digits(second_at, second_len);
            const std::size_t year_at = second_at + second_len + 1;
            if (!second || !at_char(year_at - 1, separator)) return std::nullopt;
            const auto y = fixed_digits(year_at, 4);
            if (!y) return std::nullopt;
            year = *y, end = year_at + 4;
            // The dotted form is always day first; with slashes, day first unless only month first fits.
            const bool month_first = separator == U'/' && *first <= 12 && *second > 12;
            // "12/25/2024" has a second number above 12, so it is the twenty fifth of December.
            // "03/04/2024" fits both ways and is read day first, as April third.
            day = month_first ? *second : *first;
            month = month_first ? *first : *second;
        }
        // Must come before kMonths is indexed with month - 1, which would leave the table for
        // month 0 or 13. Nothing has been written yet, so the caller can still read the text as a
        // number.
        if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
        append_ascii(out_, kMonths[month - 1]);
        out_.push_back(' ');
        append_ascii(out_, ordinal_of(cardinal_words(day)));
        out_.push_back(' ');
        // Going through the value drops leading zeros, which number_string_words would otherwise
        // spell one by one: a year "0099" is said "ninety nine".
        append_ascii(out_, number_string_words(std::to_string(year), true));
        return end;
    }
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
        // The suffix must end the word, so the "st" in "5stars" is not taken as an ordinal.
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
        // "5e", "5em" and "1e5kg" are not exponents. Nothing is consumed for them, and the "e"
        // stays in the text.
        if (exponent.digits.empty() || (j < text_.size() && is_alphanumeric(text_[j]))) return std::nullopt;
        exponent.end = j;
        return exponent;
    }

    // " times ten to the twenty first", " times ten to the minus third".
    void power_of_ten(const Exponent& exponent) {
        append_ascii(out_, " times ten to the ");
        if (exponent.negative) append_ascii(out_, "minus ");
        // Taken as a value, so leading zeros vanish: "1e05" ends in "fifth". An exponent that
        // overflows or reaches kSpelledFrom is spelled after "power" instead of forming an
        // ordinal.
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
        // The digits are known to be valid, so only overflow leads here. That takes at least
        // twenty digits, so the head is not empty.
        const std::string head = spell_digits(std::string_view(digits).substr(0, digits.size() - 1));
        return head + " " + ordinal_of(std::string(kSmall[static_cast<std::size_t>(digits.back() - '0')]));
    }

    void time(const std::string& hour, std::size_t minute_at) {
        // A leading zero in the hour is spelled, so "07:05" is "oh seven oh five" and "7:05" is
        // "seven oh five".
        append_ascii(out_, number_string_words(hour, false));
        // The caller has checked that two digits stand here, so the subtractions stay within 0 to
        // 9.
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
        // An amount that opens with its point still names the unit: "$.50" is "zero dollars and
        // fifty cents".
        const std::string whole = digits.empty() ? "0" : digits;
        if (decimals.size() > 2 || (!decimals.empty() && currency.subunit.empty())) {
            // No subunit has that many places: "two point three four five dollars".
            decimal_words(whole, decimals);
            out_.push_back(' ');
            append_ascii(out_, currency_unit_plural(currency.unit, 0));
            return;
        }
        append_ascii(out_, number_string_words(whole, false));
        out_.push_back(' ');
        // A whole part too large for 64 bits counts as 0 here, which gives the plural.
        append_ascii(out_, currency_unit_plural(currency.unit, digits_value(whole).value_or(0)));
        if (decimals.size() == 1) {
            // "$1.5" and "\u00A3" "1.1" are said as a listener hears prices: "one dollar fifty", "one pound
            // ten".
            if (decimals != "0") {
                out_.push_back(' ');
                // One decimal is tenths of the unit, hence the factor 10: the 5 in "$1.5" is
                // fifty. "$1.0" says only "one dollar".
                append_ascii(out_, cardinal_words(static_cast<std::uint64_t>(decimals[0] - '0') * 10));
            }
            return;
        }
        if (decimals.size() == 2) {
            // Two digits cannot overflow, so the value is there. "$3.05" gives 5, said "and five
            // cents". The subunit is not empty at this point, because decimals without a subunit
            // were handled at the top.
            const std::uint64_t cents = *digits_value(decimals);
            if (cents == 0) return;
            append_ascii(out_, " and ");
            append_ascii(out_, cardinal_words(cents));
            out_.push_back(' ');
            append_ascii(out_, currency_unit_plural(currency.subunit, cents));
            return;
        }
    }

    // Code points, not bytes, so an index counts one character even for "€" or "°".
    const std::u32string& text_;
    std::string& out_;
};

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
        // The part above the scale is said by the same rules: 234,567 divides into 234 and 567,
        // giving "two hundred and thirty four thousand five hundred and sixty seven". Each call
        // gets a smaller number, so the recursion ends.
        std::string words = cardinal_words(n / scale.value) + " " + std::string(scale.word);
        const std::uint64_t rest = n % scale.value;
        // A rest below 100 is joined with "and": 2024 is "two thousand and twenty four", while
        // 2100 is "two thousand one hundred".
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
        // Anything that is not a digit is skipped, so a sign is not spoken and text without digits
        // gives an empty string.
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
    // Must come before the test for a leading zero: "0" alone is "zero", while "007" is spelled
    // "oh oh seven".
    if (body == "0") return "zero";
    if (body.front() == '0') return spell_digits(digits);
    // Other years are said as plain numbers: 1066 is "one thousand and sixty six". Within the
    // range, 1900 is "nineteen hundred", 1905 "nineteen oh five" and 1984 "nineteen eighty four".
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
    // The count decides only the form and is not written. An empty unit would give a bare "s", so
    // callers must rule it out first.
    if (count == 1 || unit == "yen") return std::string(unit);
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
        // `start` runs ahead over the sign and currency while `i` stays. If no number follows,
        // only the character at `i` is copied and the scan tries again from the next one, so
        // nothing skipped is lost.
        std::size_t start = i;
        char32_t sign = 0;
        if (!after_word && is_minus(chars[start])) sign = chars[start++];
        const auto currency = reader.currency_at(start);
        if (currency) start = currency->second;
        if (currency && sign == 0 && start < chars.size() && is_minus(chars[start])) sign = chars[start++];
        // A number may open with its point (".5").
        const bool leading_point =
            start + 1 < chars.size() && chars[start] == U'.' && is_digit(chars[start + 1]);
        // Inside a word digits stay as they are: in "mp3" the 3 follows a letter, and in "abc12"
        // the 2 follows the copied 1. In "3-4" the hyphen follows a digit and is copied, then the
        // 4 opens a number of its own, giving "three-four".
        if (after_word || start >= chars.size() || (!is_digit(chars[start]) && !leading_point)) {
            utf8_append(out, chars[i]);
            ++i;
            continue;
        }
        // The reader consumes at least one digit, so the index moves forward and the loop ends.
        i = reader.number(start, currency ? std::optional(currency->first) : std::nullopt, sign);
    }
    return out;
}

}  // namespace brelin::voices
