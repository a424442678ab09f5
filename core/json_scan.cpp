/*
 * Reads one JSON text by recursive descent into values_, a flat list in which a container stands
 * before everything it holds and siblings are joined by index through `next`. scan() clears the
 * state and starts value(), which calls itself for nested values and string() or number() for
 * tokens; they share the cursor at_, and each leaves it just past what it read. The first thing
 * not accepted ends the whole scan with false and leaves a partial list, so the lookups are
 * meaningful only after scan() returned true. member() and element() then follow the sibling
 * links, and count() and text_of() turn a found value into plain data.
 */
#include "core/json_scan.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/unicode.hpp"
#include "core/json_string.hpp"

namespace brelin {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The length of the well-formed UTF-8 sequence at `s` (RFC 3629: no overlong forms, no surrogates, nothing
// past U+10FFFF), or 0.
std::size_t utf8_length(std::string_view s) {
    // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would then
    // compare as negative.
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // The bounds test comes first, so a sequence cut off by the end of the text gives 0 instead of
    // a read past it.
    auto in = [&](std::size_t i, unsigned lo, unsigned hi) {
        return i < s.size() && b(i) >= lo && b(i) <= hi;
    };
    // Reads the first byte unchecked: `s` must not be empty.
    const unsigned c = b(0);
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they match no branch and reach
    // the final 0.
    if (c >= 0xC2 && c <= 0xDF) return in(1, 0x80, 0xBF) ? 2 : 0;
    // A second byte below 0xA0 would encode a code point under U+0800, which fits in two bytes.
    if (c == 0xE0) return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF)
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    // ED A0 80 would be U+D800, the first surrogate, hence the upper limit 0x9F.
    if (c == 0xED) return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    if (c == 0xF0) return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    // F4 8F BF BF is U+10FFFF; a second byte of 0x90 would pass it.
    if (c == 0xF4) return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    return 0;
}

// Key names are short and differ mostly in their first byte: that is compared before the call to memcmp.
bool same_key(std::string_view a, std::string_view b) {
    // Equal sizes are settled first, so the empty test on `a` alone keeps both [0] reads in range.
    return a.size() == b.size() &&
           (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

}  // namespace

// Inline: it is called around every value and token, and most texts a model streams hold no space at all.
inline void JsonScan::skip_space() {
    while (at_ < in_.size()) {
        const char c = in_[at_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++at_;
    }
}

bool JsonScan::scan(std::string_view text) {
    in_ = text;
    at_ = 0;
    values_.clear();
    unescaped_.clear();
    if (unescaped_.capacity() < text.size()) unescaped_.reserve(text.size());
    skip_space();
    if (!value(0, 0, {})) return false;
    skip_space();
    return at_ == in_.size();
}

// Without escapes the result is a view into the text and nothing is copied. From the first escape
// on, the decoded characters are gathered at the end of unescaped_ and the result points there.
bool JsonScan::string(std::string_view& out) {
    // At the opening quote.
    ++at_;
    const std::size_t start = at_;
    bool escaped = false;
    std::size_t copied_from = start;
    const std::size_t arena_start = unescaped_.size();
    while (at_ < in_.size()) {
        // Plain runs, most of a model's text, pass eight bytes at a time.
        at_ = skip_plain_json_bytes(in_, at_);
        if (at_ >= in_.size()) break;
        const auto c = static_cast<unsigned char>(in_[at_]);
        if (c == '"') {
            if (!escaped) {
                out = in_.substr(start, at_ - start);
            } else {
                // The run after the last escape is still missing. For a\nbc the escape branch
                // stored "a" and the newline, and this adds "bc".
                unescaped_.append(in_.substr(copied_from, at_ - copied_from));
                // This string is the last one in the buffer, so everything from arena_start on
                // belongs to it.
                out = std::string_view(unescaped_).substr(arena_start);
            }
            ++at_;
            return true;
        }
        if (c < 0x20) return false;
        if (c >= 0x80) {
            const std::size_t length = utf8_length(in_.substr(at_));
            if (length == 0) return false;
            at_ += length;
            continue;
        }
        // A plain byte the skip stopped at is stepped over here, so the loop always moves on.
        if (c != '\\') {
            ++at_;
            continue;
        }
        escaped = true;
        // Flushes the plain run before the backslash; copied_from moves behind the escape once it
        // is decoded.
        unescaped_.append(in_.substr(copied_from, at_ - copied_from));
        if (at_ + 1 >= in_.size()) return false;
        const char e = in_[at_ + 1];
        at_ += 2;
        switch (e) {
            case '"':
                unescaped_.push_back('"');
                break;
            case '\\':
                unescaped_.push_back('\\');
                break;
            case '/':
                unescaped_.push_back('/');
                break;
            case 'b':
                unescaped_.push_back('\b');
                break;
            case 'f':
                unescaped_.push_back('\f');
                break;
            case 'n':
                unescaped_.push_back('\n');
                break;
            case 'r':
                unescaped_.push_back('\r');
                break;
            case 't':
                unescaped_.push_back('\t');
                break;
            case 'u': {
                auto read4 = [&](std::uint32_t& v) {
                    if (at_ + 4 > in_.size()) return false;
                    v = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int d = hex_digit(in_[at_ + i]);
                        if (d < 0) return false;
                        v = v * 16 + static_cast<std::uint32_t>(d);
                    }
                    at_ += 4;
                    return true;
                };
                std::uint32_t code = 0;
                if (!read4(code)) return false;
                if (code >= 0xDC00 && code <= 0xDFFF) return false;  // a low surrogate alone
                if (code >= 0xD800 && code <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (at_ + 2 > in_.size() || in_[at_] != '\\' || in_[at_ + 1] != 'u') return false;
                    at_ += 2;
                    if (!read4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                    code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                }
                utf8_append(unescaped_, code);
                break;
            }
            default:
                return false;
        }
        copied_from = at_;
    }
    return false;
}

// Called with at_ on '-' or a digit. It checks the grammar by hand first, since from_chars alone
// would also take forms JSON forbids, such as leading zeros.
bool JsonScan::number(Value& out) {
    const std::size_t start = at_;
    const bool negative = in_[at_] == '-';
    if (negative) ++at_;
    auto digit = [&] { return at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9'; };
    if (!digit()) return false;
    // A leading 0 ends the whole part. In 012 the cursor stops at the 1, which the caller refuses
    // because no separator or end follows.
    if (in_[at_] == '0') {
        ++at_;
    } else {
        while (digit()) ++at_;
    }
    const std::size_t whole_end = at_;
    bool fraction = false;
    if (at_ < in_.size() && in_[at_] == '.') {
        ++at_;
        if (!digit()) return false;
        while (digit()) ++at_;
        fraction = true;
    }
    if (at_ < in_.size() && (in_[at_] == 'e' || in_[at_] == 'E')) {
        ++at_;
        if (at_ < in_.size() && (in_[at_] == '+' || in_[at_] == '-')) ++at_;
        if (!digit()) return false;
        while (digit()) ++at_;
        fraction = true;
    }
    out.text = in_.substr(start, at_ - start);
    // Set ahead for both ways that end in a double; a Float carries only its text, and `number`
    // stays 0.
    out.kind = Kind::Float;
    if (fraction) {
        // The reader refuses a number too large for a double; let it say so.
        double value = 0;
        const auto [end, ec] = std::from_chars(in_.data() + start, in_.data() + at_, value);
        return ec == std::errc() && end == in_.data() + at_;
    }
    // As the reader does: a whole number that fits 64 bits is an integer, a larger one a double.
    const char* first = in_.data() + start + (negative ? 1 : 0);
    // Parsed without the sign, so one unsigned conversion serves both signs and reports overflow
    // past 64 bits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(first, in_.data() + whole_end, magnitude);
    if (ec == std::errc() && end == in_.data() + whole_end) {
        if (!negative) {
            out.kind = Kind::Unsigned;
            out.number = magnitude;
            return true;
        }
        // The negative range reaches one further than the positive: -9223372036854775808 has
        // magnitude INT64_MAX + 1 and is still Signed, while -9223372036854775809 goes on to the
        // double below.
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
            out.kind = Kind::Signed;
            out.number = magnitude;
            return true;
        }
    }
    double value = 0;
    const auto [float_end, float_ec] = std::from_chars(in_.data() + start, in_.data() + at_, value);
    return float_ec == std::errc() && float_end == in_.data() + at_;
}

// The caller has skipped white space already. The value's own entry is appended before its
// children: {"a":[1,2],"b":3} gives 0 the object, 1 the array, 2 and 3 its elements, 4 the 3, with
// next of 1 being 4 and next of 2 being 3.
bool JsonScan::value(std::size_t depth, std::uint32_t parent, std::string_view key) {
    if (values_.size() >= kMaxValues || at_ >= in_.size()) return false;
    // Kept as an index, not a reference: nested calls append to values_, which may move its
    // entries.
    const auto index = static_cast<std::uint32_t>(values_.size());
    values_.push_back(Value{Kind::Null, parent, key, {}, 0});
    const char c = in_[at_];
    auto literal = [&](std::string_view word, Kind kind) {
        // substr stops at the end of the text, so a cut-off "nul" compares unequal.
        if (in_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        values_[index].kind = kind;
        return true;
    };
    switch (c) {
        case 'n':
            return literal("null", Kind::Null);
        case 't':
            return literal("true", Kind::True);
        case 'f':
            return literal("false", Kind::False);
        case '"': {
            std::string_view text;
            if (!string(text)) return false;
            values_[index].kind = Kind::String;
            values_[index].text = text;
            return true;
        }
        case '[': {
            // The root has depth 0, so a container at depth 6 passes (7 < 8) and one at depth 7 is
            // refused.
            if (depth + 1 >= kMaxDepth) return false;
            values_[index].kind = Kind::Array;
            ++at_;
            skip_space();
            if (at_ < in_.size() && in_[at_] == ']') {
                ++at_;
                return true;
            }
            // Elements are linked in order, so a lookup walks only this array's own.
            std::uint32_t last = 0;
            for (;;) {
                skip_space();
                const auto element = static_cast<std::uint32_t>(values_.size());
                // After a comma a value must follow: in [1,] this call meets the ']' and returns
                // false.
                if (!value(depth + 1, index, {})) return false;
                // 0 can mean "no element yet" because index 0 is the root, which is never an
                // element.
                if (last != 0) values_[last].next = element;
                last = element;
                skip_space();
                if (at_ >= in_.size()) return false;
                if (in_[at_] == ']') {
                    ++at_;
                    return true;
                }
                if (in_[at_] != ',') return false;
                ++at_;
            }
        }
        case '{': {
            if (depth + 1 >= kMaxDepth) return false;
            values_[index].kind = Kind::Object;
            ++at_;
            skip_space();
            if (at_ < in_.size() && in_[at_] == '}') {
                ++at_;
                return true;
            }
            // Members are linked in order, so the duplicate check and a lookup walk only this object's own.
            std::uint32_t last = 0;
            for (;;) {
                skip_space();
                // Also refuses a trailing comma, as in {"a":1,}.
                if (at_ >= in_.size() || in_[at_] != '"') return false;
                std::string_view name;
                if (!string(name)) return false;
                // A key its object already holds: parse_json refuses the text.
                for (std::uint32_t i = last == 0 ? 0 : index + 1; i != 0; i = values_[i].next) {
                    if (same_key(values_[i].key, name)) return false;
                }
                skip_space();
                if (at_ >= in_.size() || in_[at_] != ':') return false;
                ++at_;
                skip_space();
                const auto member = static_cast<std::uint32_t>(values_.size());
                if (!value(depth + 1, index, name)) return false;
                // Linked only once the member is complete, which is in time for the duplicate
                // check on the next name.
                if (last != 0) values_[last].next = member;
                last = member;
                skip_space();
                if (at_ >= in_.size()) return false;
                if (in_[at_] == '}') {
                    ++at_;
                    return true;
                }
                if (in_[at_] != ',') return false;
                ++at_;
            }
        }
        default:
            if (c == '-' || (c >= '0' && c <= '9')) return number(values_[index]);
            return false;
    }
}

// `container` must point into values_, as its index comes from pointer subtraction. For an empty
// container the next entry, if any, belongs to another parent: in [[],1] entry 2 has parent 0, not
// 1, so the answer for entry 1 is 0.
inline std::uint32_t JsonScan::first_child(const Value* container) const {
    const auto index = static_cast<std::uint32_t>(container - values_.data());
    // A container's first member or element, when it has one, comes right after it.
    return index + 1 < values_.size() && values_[index + 1].parent == index ? index + 1 : 0;
}

// Taking null lets lookups be chained without a test after each step.
const JsonScan::Value* JsonScan::member(const Value* object, std::string_view key) const {
    if (object == nullptr || object->kind != Kind::Object) return nullptr;
    for (std::uint32_t i = first_child(object); i != 0; i = values_[i].next) {
        if (same_key(values_[i].key, key)) return &values_[i];
    }
    return nullptr;
}

// Positions start at 0, and each call walks from the first element; a position past the end gives
// null.
const JsonScan::Value* JsonScan::element(const Value* array, std::size_t position) const {
    if (array == nullptr || array->kind != Kind::Array) return nullptr;
    std::size_t seen = 0;
    for (std::uint32_t i = first_child(array); i != 0; i = values_[i].next) {
        if (seen++ == position) return &values_[i];
    }
    return nullptr;
}

// Leaves `out` untouched when it returns false, as for a negative number, or for 1.0, which is a
// Float.
bool JsonScan::count(const Value* value, std::uint64_t& out) {
    if (value == nullptr) return false;
    if (value->kind == Kind::Unsigned) {
        out = value->number;
        return true;
    }
    if (value->kind == Kind::Signed && value->number == 0) {  // "-0"
        out = 0;
        return true;
    }
    return false;
}

// Tests the kind because numbers fill `text` too.
std::string_view JsonScan::text_of(const Value* value) {
    return value != nullptr && value->kind == Kind::String ? value->text : std::string_view();
}

}  // namespace brelin
