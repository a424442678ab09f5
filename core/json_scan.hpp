#pragma once
// A fast reading of one small JSON text into a flat list of its values, without building a tree: for the hot
// events of a model's stream (a text or tool-input delta), read many thousands of times a second.
//
// It takes only what parse_json takes and gives the same values: the same strict grammar, UTF-8 checks,
// escapes and duplicate-key refusal. Whatever it does not take (nesting deeper than kMaxDepth, more than
// kMaxValues values, and every text parse_json would refuse) makes scan() answer false: the caller then
// reads the text with parse_json, which gives the verdict and its error text. So a reader may try this first
// and fall back, and behaves exactly as with parse_json alone.
//
// One JsonScan is reused from text to text; the values point into the text and into the scan's own buffer,
// and stay valid until the next scan. Not thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

class JsonScan {
  public:
    static constexpr std::size_t kMaxDepth = 8;
    static constexpr std::size_t kMaxValues = 64;

    enum class Kind : std::uint8_t { Null, False, True, Signed, Unsigned, Float, String, Array, Object };
    struct Value {
        Kind kind = Kind::Null;
        std::uint32_t parent = 0;  // the container's index; the root is its own parent
        std::string_view key;      // the member's name, in an object
        std::string_view text;     // a string's characters; a number as written
        std::uint64_t number = 0;  // Unsigned: the value; Signed: the magnitude
        std::uint32_t next = 0;    // the container's next member or element; 0: none (the root is no one's)
    };

    // True when the text was read; false when parse_json must decide.
    bool scan(std::string_view text);

    const Value* root() const { return values_.empty() ? nullptr : &values_[0]; }
    // The member of that name, or null (also when `object` is null or not an object).
    const Value* member(const Value* object, std::string_view key) const;
    // The element at that position, or null.
    const Value* element(const Value* array, std::size_t position) const;

    // As the stream readers read a count: a whole number from 0 upwards.
    static bool count(const Value* value, std::uint64_t& out);
    // The string's characters, or the empty text for anything else (a missing value too).
    static std::string_view text_of(const Value* value);

  private:
    bool value(std::size_t depth, std::uint32_t parent, std::string_view key);
    bool string(std::string_view& out);
    bool number(Value& out);
    void skip_space();
    // The index of the container's first member or element; 0 when it has none.
    std::uint32_t first_child(const Value* container) const;

    std::string_view in_;
    std::size_t at_ = 0;
    std::vector<Value> values_;
    std::string unescaped_;  // reserved to the text's size, so views into it stay put during one scan
};

}  // namespace brelin
