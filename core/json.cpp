#include "core/json.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/try.hpp"
#include "core/json_string.hpp"

namespace brelin {
namespace {

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

// Builds the document from parser events, refusing a key that its object already holds and nesting deeper
// than kMaxJsonDepth. The parser and this builder are iterative, but copying, comparing and writing a value
// recurse once per level: the depth bound keeps every later use of the value on the stack's safe side.
template <typename BasicJson>
class StrictBuilder {
  public:
    using number_integer_t = typename BasicJson::number_integer_t;
    using number_unsigned_t = typename BasicJson::number_unsigned_t;
    using number_float_t = typename BasicJson::number_float_t;
    using string_t = typename BasicJson::string_t;
    using binary_t = typename BasicJson::binary_t;

    explicit StrictBuilder(std::string_view text) : text_(text) {}

    bool null() { return put(BasicJson(nullptr)); }
    bool boolean(bool v) { return put(BasicJson(v)); }
    bool number_integer(number_integer_t v) { return put(BasicJson(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(BasicJson(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(BasicJson(v)); }
    bool string(string_t& v) { return put(BasicJson(std::move(v))); }
    bool binary(binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) return too_deep();
        return put_container(BasicJson::object()) != nullptr;
    }
    bool key(string_t& k) {
        BasicJson& object = *stack_.back();
        if (object.contains(k)) return fail(duplicate_field(k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= kMaxJsonDepth) return too_deep();
        return put_container(BasicJson::array()) != nullptr;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        if (!error_.empty()) return false;
        at_end_ = position >= text_.size();
        std::string_view what = ex.what();
        if (what.find("unexpected end of input") != std::string_view::npos) {
            auto [line, column] = line_column(text_, text_.size());
            error_ = fmt::format("EOF while parsing a value at line {} column {}", line, column);
        } else {
            // nlohmann's text already names line and column; drop its "[json.exception…] " tag.
            if (auto close = what.find("] ");
                what.starts_with("[json.exception") && close != std::string_view::npos)
                what.remove_prefix(close + 2);
            error_ = std::string(what);
        }
        return false;
    }

    BasicJson take() { return std::move(root_); }
    const std::string& error() const { return error_; }
    bool deep() const { return deep_; }
    // The text ended before the value did.
    bool failed_at_end() const { return at_end_; }

  private:
    bool fail(std::string message) {
        error_ = std::move(message);
        return false;
    }

    bool too_deep() {
        deep_ = true;
        auto [line, column] = line_column(text_, json_nesting_offset(text_, kMaxJsonDepth) + 1);
        return fail(
            fmt::format("nested more than {} levels deep at line {} column {}", kMaxJsonDepth, line, column));
    }

    // Places a scalar as the root, the next array element, or the value of the pending key.
    bool put(BasicJson&& value) { return place(std::move(value)) != nullptr; }

    BasicJson* put_container(BasicJson&& value) {
        BasicJson* placed = place(std::move(value));
        if (placed != nullptr) stack_.push_back(placed);
        return placed;
    }

    BasicJson* place(BasicJson&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        BasicJson& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        BasicJson& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }

    std::string_view text_;
    BasicJson root_;
    std::vector<BasicJson*> stack_;
    string_t pending_key_;
    std::string error_;
    bool deep_ = false;
    bool at_end_ = false;
};

template <typename BasicJson>
std::expected<BasicJson, JsonError> parse_strict(std::string_view text) {
    // nlohmann skips a UTF-8 byte-order mark on its own; a JSON text must not start with one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(JsonError{"expected value at line 1 column 1"});
    // nlohmann also reads a raw NUL as the end of the input and ignores what follows it; JSON allows no raw
    // NUL anywhere, so the text is read up to it and the NUL then refused.
    const std::size_t nul = text.find('\0');
    const std::string_view before = text.substr(0, nul);
    StrictBuilder<BasicJson> builder(before);
    bool ok = false;
    try {
        ok = BasicJson::sax_parse(before.begin(), before.end(), &builder,
                                  nlohmann::detail::input_format_t::json,
                                  /*strict=*/true);
    } catch (const std::exception& ex) {
        return std::unexpected(JsonError{std::string(ex.what())});
    }
    if (nul != std::string_view::npos && (ok || builder.failed_at_end())) {
        auto [line, column] = line_column(text, nul + 1);
        return std::unexpected(
            JsonError{fmt::format("{} at line {} column {}",
                                  ok ? "trailing characters" : "unexpected NUL character", line, column)});
    }
    if (!ok) {
        return std::unexpected(JsonError{
            builder.error().empty() ? std::string("invalid JSON") : builder.error(), builder.deep()});
    }
    return builder.take();
}

template <typename BasicJson>
std::string dump(const BasicJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

// The length of the well-formed UTF-8 sequence that begins at `i` with a byte from 0x80 up, by the Unicode
// standard's table (no overlong forms, no surrogates, nothing past U+10FFFF), or 0.
std::size_t utf8_sequence_at(const unsigned char* bytes, std::size_t i, std::size_t size) {
    const unsigned char c = bytes[i];
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > size) return 0;
    if (bytes[i + 1] < low || bytes[i + 1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if ((bytes[i + k] & 0xC0) != 0x80) return 0;
    return length;
}

// Appends the string as a JSON string literal, escaped as nlohmann writes it with `ensure_ascii` off; false
// (nothing appended) when the text is not valid UTF-8. One pass: runs of plain ASCII go eight bytes at a
// time, straight to the next byte to escape or to check as UTF-8.
bool append_valid_json_string(std::string_view text, std::string& out) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::size_t out_start = out.size();
    out.reserve(out.size() + size + 2);
    out += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    for (;;) {
        i = skip_plain_json_bytes(text, i);
        if (i >= size) break;
        const unsigned char c = bytes[i];
        if (c >= 0x80) {
            const std::size_t length = utf8_sequence_at(bytes, i, size);
            if (length == 0) {
                out.resize(out_start);
                return false;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(text, run, i - run);
        run = i + 1;
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
            }
        }
    }
    out.append(text, run, size - run);
    out += '"';
    return true;
}

// Compact JSON text, byte for byte what `dump(value, -1)` writes, with strings escaped a run at a time:
// nlohmann takes every byte through its UTF-8 automaton, several times slower on the 10 to 30 KB pages that
// events and answers carry. Text that is not valid UTF-8 and numbers go through nlohmann as before.
template <typename BasicJson>
void write_compact(const BasicJson& value, std::string& out) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
            out += "null";
            return;
        case nlohmann::detail::value_t::boolean:
            out += value.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::detail::value_t::number_integer:
            out += fmt::format_int(value.template get<std::int64_t>()).str();
            return;
        case nlohmann::detail::value_t::number_unsigned:
            out += fmt::format_int(value.template get<std::uint64_t>()).str();
            return;
        case nlohmann::detail::value_t::string: {
            const auto& text = value.template get_ref<const typename BasicJson::string_t&>();
            if (!append_valid_json_string(text, out)) out += dump(value, -1);
            return;
        }
        case nlohmann::detail::value_t::array: {
            out += '[';
            bool first = true;
            for (const BasicJson& item : value) {
                if (!first) out += ',';
                first = false;
                write_compact(item, out);
            }
            out += ']';
            return;
        }
        case nlohmann::detail::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (!append_valid_json_string(it.key(), out)) out += dump(BasicJson(it.key()), -1);
                out += ':';
                write_compact(it.value(), out);
            }
            out += '}';
            return;
        }
        default:
            out += dump(value, -1);
            return;
    }
}

template <typename BasicJson>
std::string compact_text(const BasicJson& value) {
    std::string out;
    write_compact(value, out);
    return out;
}

template <typename BasicJson>
std::string describe(const BasicJson& value) {
    switch (value.type()) {
        case nlohmann::detail::value_t::null:
            return "null";
        case nlohmann::detail::value_t::boolean:
            return fmt::format("boolean `{}`", value.template get<bool>());
        case nlohmann::detail::value_t::number_integer:
            return fmt::format("integer `{}`", value.template get<std::int64_t>());
        case nlohmann::detail::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.template get<std::uint64_t>());
        case nlohmann::detail::value_t::number_float:
            return fmt::format("floating point `{}`", dump(value, -1));
        case nlohmann::detail::value_t::string:
            return fmt::format("string {}", dump(value, -1));
        case nlohmann::detail::value_t::array:
            return "sequence";
        case nlohmann::detail::value_t::object:
            return "map";
        default:
            return "value";
    }
}

const Json* find_field(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Strings are skipped, so brackets inside them never count.
std::size_t json_nesting_offset(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return text.size();
}

std::expected<Json, std::string> parse_json(std::string_view text) {
    auto parsed = parse_strict<Json>(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    return std::move(*parsed);
}
std::expected<OrderedJson, std::string> parse_json_ordered(std::string_view text) {
    auto parsed = parse_strict<OrderedJson>(text);
    if (!parsed) return std::unexpected(std::move(parsed.error().text));
    return std::move(*parsed);
}
std::expected<Json, JsonError> read_json(std::string_view text) {
    return parse_strict<Json>(text);
}

std::string to_json_text(const Json& value) {
    return compact_text(value);
}
std::string to_json_text(const OrderedJson& value) {
    return compact_text(value);
}
void append_json_string(std::string_view text, std::string& out) {
    if (!append_valid_json_string(text, out)) out += dump(Json(std::string(text)), -1);
}
std::string to_json_pretty(const Json& value) {
    return dump(value, 2);
}
std::string to_json_pretty(const OrderedJson& value) {
    return dump(value, 2);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}
std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}
std::string describe_value(const Json& value) {
    return describe(value);
}
std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}
std::string invalid_type(const OrderedJson& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::expected<std::string, std::string> get_string(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::expected<std::int64_t, std::string> get_i64(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX))
        return v->get<std::int64_t>();
    return std::unexpected(invalid_type(*v, "i64"));
}

std::expected<double, std::string> get_f64(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    if (!v->is_number()) return std::unexpected(invalid_type(*v, "f64"));
    return v->get<double>();
}

std::expected<bool, std::string> get_bool(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr) return std::unexpected(missing_field(key));
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
    return v->get<bool>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object,
                                                                       std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

std::expected<std::optional<std::int64_t>, std::string> optional_i64(const Json& object,
                                                                     std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>{};
    auto value = TRY(get_i64(object, key));
    return std::optional<std::int64_t>(value);
}

std::expected<std::optional<bool>, std::string> optional_bool(const Json& object, std::string_view key) {
    const Json* v = find_field(object, key);
    if (v == nullptr || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
    return std::optional<bool>(v->get<bool>());
}

}  // namespace brelin
