/*
 * Finds the script with the id brelin-shared in a page, reads its JSON and answers with completed
 * declarations or an error text. parse runs the stages in order: page_of and block_text cut a view
 * out of the page, DeclarationReader turns it into entries by name, and checked applies defaults
 * and limits. The reader is a state machine driven by the JSON library's SAX calls, so no JSON
 * tree is built and reading stops at the first fault. The views point into the caller's page,
 * which must stay alive until parse returns.
 */
#include "core/shared/declaration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace brelin::shared {
namespace {

// The order matters: an index here is the field number used by the reader and also the position in
// the array form. Fields 0 and 1 take names, 2 and 3 take numbers, and the comparisons with field_
// below rely on that.
constexpr std::array<std::string_view, 4> kFields = {"write", "read", "perVisitor", "max"};
constexpr std::array<std::string_view, 3> kWrites = {"owner", "visitors", "members"};
constexpr std::array<std::string_view, 3> kReads = {"public", "private", "members"};
constexpr std::string_view kAppFileHeader = "<!-- moxalt-app ";

// What the block gave, before defaults. An empty optional stands for a missing field and for an
// explicit null, so checked treats the two alike.
struct Entry {
    std::optional<std::string> write, read;
    std::optional<std::uint64_t> per_visitor, max;
};

// ---- finding the block ----

// The page of an app file is what follows its header comment; any other text is a page as it is.
std::string_view page_of(std::string_view text) {
    // Byte order marks and white space are skipped only to look for the header; without one the
    // text is returned from its very beginning.
    std::size_t start = 0;
    while (text.substr(start).starts_with("\xEF\xBB\xBF")) start += 3;
    while (start < text.size() && std::string_view(" \t\r\n\f\v").find(text[start]) != std::string_view::npos)
        ++start;
    const std::string_view rest = text.substr(start);
    if (!rest.starts_with(kAppFileHeader)) return text;
    const std::size_t end = rest.find(" -->", kAppFileHeader.size());
    return end == std::string_view::npos ? text : rest.substr(end + 4);
}

// Returns the bytes between the script's opening and closing tags as a view into page, or nothing
// when the id is absent, lies outside a script's opening tag, or the script is not closed.
std::optional<std::string_view> block_text(std::string_view page) {
    // The searches run on a copy with the ASCII letters lowered: tags and the id match in any letter case,
    // at the same byte positions as in the page.
    std::string lower(page);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first occurrence of each spelling (id="…", id='…', id=…), found in one pass over the occurrences
    // of the name; the first spelling found at all wins.
    constexpr std::string_view kName = "brelin-shared";
    std::array<std::size_t, 3> first = {std::string::npos, std::string::npos, std::string::npos};
    const std::string_view text(lower);
    // Stops once the double-quoted spelling turns up, since nothing later can outrank it.
    for (std::size_t at = text.find(kName); at != std::string_view::npos && first[0] == std::string::npos;
         at = text.find(kName, at + 1)) {
        const char after = at + kName.size() < text.size() ? text[at + kName.size()] : '\0';
        const std::string_view before = text.substr(0, at);
        // npos is the largest size_t, so std::min replaces it at the first hit and keeps the
        // earliest position afterwards. The position is that of the attribute's start, 4 bytes
        // back over id=" or 3 over id=.
        if (before.ends_with("id=\"") && after == '"') first[0] = std::min(first[0], at - 4);
        if (before.ends_with("id='") && after == '\'') first[1] = std::min(first[1], at - 4);
        if (before.ends_with("id=")) first[2] = std::min(first[2], at - 3);
    }
    std::size_t id = std::string::npos;
    std::size_t id_length = 0;
    for (std::size_t spelling = 0; spelling < first.size() && id == std::string::npos; ++spelling) {
        id = first[spelling];
        // Length of the whole attribute: id="brelin-shared" is 4 + 13 + 1 = 18 bytes, the unquoted
        // form 3 + 13 = 16.
        id_length = spelling < 2 ? kName.size() + 5 : kName.size() + 3;
    }
    if (id == std::string::npos) return std::nullopt;
    const std::size_t open = std::string_view(lower).substr(0, id).rfind("<script");
    // A '>' between the nearest "<script" and the id means that tag had already ended. In
    // <script></script><div id="brelin-shared"> the first '>' is at position 7, before the id, so
    // there is no block.
    if (open == std::string::npos || lower.find('>', open) < id) return std::nullopt;
    const std::size_t tag_end = lower.find('>', id + id_length);
    if (tag_end == std::string::npos) return std::nullopt;
    const std::size_t close = lower.find("</script", tag_end + 1);
    if (close == std::string::npos) return std::nullopt;
    // Positions found in the lowered copy are applied to page, which keeps the letter case of the
    // JSON.
    return page.substr(tag_end + 1, close - tag_end - 1);
}

// ---- reading ----

// Hands the characters of the text to the JSON reader and remembers how far it has read, so that a fault
// found by the handler can say where it is.
class TrackingIterator {
  public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** seen) : at_(at), seen_(seen) {}
    // Recording on the read, not on the increment, leaves seen_ at the last character read instead
    // of the one after it. Copies write through the same pointer, so it does not matter which copy
    // the parser advances.
    reference operator*() const {
        *seen_ = at_;
        return *at_;
    }
    TrackingIterator& operator++() {
        ++at_;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator before = *this;
        ++at_;
        return before;
    }
    bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

  private:
    const char* at_;
    const char** seen_;
};

// Reads the block's object into entries, going no deeper than an entry can be: a value nested any further
// is a fault at once.
class DeclarationReader {
  public:
    explicit DeclarationReader(std::string_view text) : text_(text), seen_(text.data()) {}

    // Serves a single call: the state is not reset and the entries are moved out. The last
    // argument of sax_parse makes it refuse text after the closing brace.
    std::expected<std::map<std::string, Entry>, std::string> read() {
        TrackingIterator first(text_.data(), &seen_);
        TrackingIterator last(text_.data() + text_.size(), &seen_);
        const bool read = Json::sax_parse(first, last, this, nlohmann::detail::input_format_t::json, true);
        if (!read || !fault_.empty()) {
            return std::unexpected("The brelin-shared block is not valid: " +
                                   (fault_.empty() ? std::string("the text ends too early") : fault_));
        }
        return std::move(entries_);
    }

    // The SAX interface of the JSON reader.
    bool null() { return value(Value{}); }
    bool boolean(bool) { return fail("expected a name or a number, found a boolean"); }
    // The library reports integers written with a minus sign here and the others through
    // number_unsigned, so -1 is refused while -0 is read as 0.
    bool number_integer(Json::number_integer_t v) {
        if (v < 0) return fail(fmt::format("{} is not a whole number from 0 to 4294967295", v));
        return value(Value{.number = static_cast<std::uint64_t>(v)});
    }
    bool number_unsigned(Json::number_unsigned_t v) { return value(Value{.number = v}); }
    // Fractions, exponents and integers too large for 64 bits arrive here; the message quotes the
    // source text, such as 1.5, not a rounded value.
    bool number_float(Json::number_float_t, const std::string& text) {
        return fail(fmt::format("{} is not a whole number from 0 to 4294967295", text));
    }
    bool string(std::string& v) { return value(Value{.name = std::move(v)}); }
    bool binary(Json::binary_t&) { return fail("unexpected binary value"); }
    // Accepts three kinds of object: the outer one, a collection's declaration, and the name form
    // {"owner":null}. In other places the opening brace itself is the fault, which bounds the
    // nesting.
    bool start_object(std::size_t) {
        switch (where_) {
            case Where::start:
                where_ = Where::collections;
                return true;
            case Where::entry_value:
                if (field_ <= 1) {  // {"<name>": null} for write and read
                    where_ = Where::named;
                    // A name left from an earlier field would make the next key look like a second
                    // name.
                    named_.reset();
                    return true;
                }
                return fail(fmt::format("expected a number or null for `{}`", kFields[field_]));
            case Where::collection_value:
                where_ = Where::entry;
                // Starting afresh means that a repeated collection name inherits nothing from the
                // earlier entry and may give the same fields again.
                entry_ = Entry{};
                given_ = {};
                return true;
            case Where::array_item:
                // Has to come before kFields[field_] is used: after four items field_ is 4, one
                // past the last index.
                if (field_ >= kFields.size()) return fail("a declaration array holds exactly four values");
                if (field_ <= 1) {
                    where_ = Where::named;
                    named_.reset();
                    return true;
                }
                return fail(fmt::format("expected a number or null for `{}`", kFields[field_]));
            default:
                return fail("unexpected object");
        }
    }
    bool key(std::string& k) {
        switch (where_) {
            case Where::collections:
                collection_ = std::move(k);
                where_ = Where::collection_value;
                return true;
            case Where::entry: {
                std::size_t f = 0;
                while (f < kFields.size() && kFields[f] != k) ++f;
                if (f == kFields.size())
                    return fail(fmt::format(
                        "unknown field `{}`, expected one of `write`, `read`, `perVisitor`, `max`", k));
                // The mark is set by the key, whatever its value, so
                // {"write":null,"write":"owner"} is a duplicate too. Repeated collection names, by
                // contrast, are accepted.
                if (given_[f]) return fail(fmt::format("duplicate field `{}`", k));
                given_[f] = true;
                field_ = f;
                where_ = Where::entry_value;
                return true;
            }
            case Where::named:
                // named_ stays set after its null, so the second key of
                // {"owner":null,"members":null} is caught here.
                if (named_) return fail(fmt::format("expected one name for `{}`", kFields[field_]));
                named_ = std::move(k);
                where_ = Where::named_value;
                return true;
            default:
                return fail("unexpected key");
        }
    }
    bool end_object() {
        switch (where_) {
            case Where::collections:
                where_ = Where::done;
                return true;
            case Where::entry:
                entries_[collection_] = std::move(entry_);  // a later entry of one name replaces the earlier
                where_ = Where::collections;
                return true;
            case Where::named: {
                if (!named_) return fail(fmt::format("expected a name for `{}`", kFields[field_]));
                // Closing the name form turns it into a plain name. The place before the object is
                // restored first because value acts on where_; it then stores the name as if
                // "owner" had been written and moves on, in an array to the next item.
                where_ = in_array_ ? Where::array_item : Where::entry_value;
                return value(Value{.name = std::move(*named_)});
            }
            default:
                return fail("unexpected end of object");
        }
    }
    bool start_array(std::size_t) {
        if (where_ != Where::collection_value)
            return fail(where_ == Where::start ? "expected an object of collections" : "unexpected array");
        where_ = Where::array_item;
        in_array_ = true;
        entry_ = Entry{};
        // In the array form field_ counts the items and is also the number of the field the next
        // one fills: ["owner",null,null,3] sets write to "owner" and max to 3.
        field_ = 0;
        return true;
    }
    bool end_array() {
        // Nulls count as items, so field_ is 4 only when all four places were written out.
        if (where_ != Where::array_item || field_ != kFields.size())
            return fail("a declaration array holds exactly four values");
        in_array_ = false;
        entries_[collection_] = std::move(entry_);
        where_ = Where::collections;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        // "[json.exception.parse_error.101] parse error at line 1, column 3: syntax error …": the
        // description, then where.
        std::string_view what = ex.what();
        const std::size_t at = what.find("at line ");
        const std::size_t colon = what.find(": ", at);
        if (at != std::string_view::npos && colon != std::string_view::npos) {
            fault_ = fmt::format("{} {}", what.substr(colon + 2), what.substr(at, colon - at));
        } else {
            fault_ = std::string(what);
        }
        return false;
    }

  private:
    // What the reader expects next. {"a":{"write":{"owner":null}}} goes through start,
    // collections, collection_value, entry, entry_value, named and named_value, then back through
    // named, entry_value, entry and collections to done.
    enum class Where {
        start,
        collections,
        collection_value,
        entry,
        entry_value,
        array_item,
        named,
        named_value,
        done
    };
    struct Value {
        std::optional<std::string> name;
        std::optional<std::uint64_t> number;
    };

    // A scalar in the place the reader is at.
    bool value(Value v) {
        const bool null = !v.name && !v.number;
        switch (where_) {
            case Where::named_value:
                if (!null) return fail(fmt::format("expected null after the name of `{}`", kFields[field_]));
                where_ = Where::named;
                if (!named_ || !allowed(field_, *named_)) return fail(unknown_name(*named_));
                return true;
            case Where::entry_value:
                if (!store(std::move(v))) return false;
                where_ = Where::entry;
                return true;
            case Where::array_item:
                if (field_ >= kFields.size()) return fail("a declaration array holds exactly four values");
                if (!store(std::move(v))) return false;
                ++field_;
                return true;
            case Where::start:
                return fail("expected an object of collections");
            default:
                return fail("expected a declaration: an object or an array of four values");
        }
    }

    bool store(Value v) {
        if (!v.name && !v.number) return true;  // null: not given
        if (field_ <= 1) {
            if (!v.name) return fail(fmt::format("expected a name for `{}`", kFields[field_]));
            if (!allowed(field_, *v.name)) return fail(unknown_name(*v.name));
            (field_ == 0 ? entry_.write : entry_.read) = std::move(*v.name);
            return true;
        }
        // Only the 32-bit range is enforced here. The narrower limits belong to checked, so a max
        // of 5000 passes this point and is refused there with the rule's own message.
        if (!v.number || *v.number > UINT32_MAX) {
            return fail(v.number ? fmt::format("{} is not a whole number from 0 to 4294967295", *v.number)
                                 : fmt::format("expected a number for `{}`", kFields[field_]));
        }
        (field_ == 2 ? entry_.per_visitor : entry_.max) = *v.number;
        return true;
    }

    static bool allowed(std::size_t field, std::string_view name) {
        const std::span<const std::string_view> names = field == 0
                                                            ? std::span<const std::string_view>(kWrites)
                                                            : std::span<const std::string_view>(kReads);
        for (std::string_view n : names)
            if (n == name) return true;
        return false;
    }

    std::string unknown_name(std::string_view name) const {
        return field_ == 0
                   ? fmt::format("unknown variant `{}`, expected one of `owner`, `visitors`, `members`", name)
                   : fmt::format("unknown variant `{}`, expected one of `public`, `private`, `members`",
                                 name);
    }

    // Returns false in every case so that a handler can return it directly, and false makes the
    // parser stop. The place is counted from 1, in bytes, up to the last character read; a
    // two-byte letter takes two columns.
    bool fail(std::string description) {
        std::size_t line = 1, column = 1;
        for (const char* p = text_.data(); p < seen_; ++p) {
            if (*p == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        fault_ = fmt::format("{} at line {}, column {}", description, line, column);
        return false;
    }

    std::string_view text_;
    const char* seen_;
    Where where_ = Where::start;
    std::map<std::string, Entry> entries_;  // by name, in byte order
    std::string collection_;
    Entry entry_;
    std::array<bool, 4> given_{};
    std::size_t field_ = 0;
    // Needed because Where::named is entered from both forms and does not tell which one to return
    // to.
    bool in_array_ = false;
    std::optional<std::string> named_;
    std::string fault_;
};

// ---- checking ----

bool collection_name(std::string_view name) {
    // The size is in bytes, which equals characters here because each permitted character is one
    // byte. The bytes of a letter such as é fall outside the ranges below.
    if (name.empty() || name.size() > 40) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

OrderedJson refused(std::string message) {
    // The JSON library makes an object, not an array, of a braced list whose elements are pairs
    // starting with a string.
    return OrderedJson{{"error", std::move(message)}};
}

// Stops at the first broken rule, going through the names in byte order. If b has max 0 and a has
// perVisitor 0, the message is about a, wherever the two stand in the block.
OrderedJson checked(const std::map<std::string, Entry>& entries) {
    if (entries.empty()) return refused("The brelin-shared block names no collections.");
    if (entries.size() > kMaxCollections)
        return refused(fmt::format("A page can have up to {} shared collections.", kMaxCollections));
    OrderedJson collections = OrderedJson::object();
    for (const auto& [name, entry] : entries) {
        if (!collection_name(name)) {
            return refused(fmt::format(
                "\u201c{}\u201d is not a collection name: use letters, digits, _ and - (up to 40).", name));
        }
        const std::string write = entry.write.value_or("visitors");
        // The default for read follows write: {"write":"owner"} becomes public, while {} becomes
        // visitors and private.
        const std::string read = entry.read.value_or(write == "owner" ? "public" : "private");
        // Tested on the completed values, so {"read":"members"} alone is refused, as its write has
        // become visitors.
        if (write == "visitors" && read == "members")
            return refused(
                fmt::format("\u201c{}\u201d: visitors cannot write what only members read.", name));
        const std::uint64_t per_visitor = entry.per_visitor.value_or(10);
        if (per_visitor < 1 || per_visitor > kMaxPerVisitor)
            return refused(
                fmt::format("perVisitor of \u201c{}\u201d must be 1 to {}.", name, kMaxPerVisitor));
        const std::uint64_t max = entry.max.value_or(500);
        if (max < 1 || max > kMaxRecords)
            return refused(fmt::format("max of \u201c{}\u201d must be 1 to {}.", name, kMaxRecords));
        // Insertion order is kept, so names stay in the map's byte order and fields in the order
        // given here.
        collections[name] =
            OrderedJson{{"write", write}, {"read", read}, {"perVisitor", per_visitor}, {"max", max}};
    }
    return OrderedJson{{"collections", std::move(collections)}};
}

}  // namespace

std::optional<OrderedJson> parse(std::string_view page) {
    const auto text = block_text(page_of(page));
    if (!text) return std::nullopt;
    auto entries = DeclarationReader(*text).read();
    if (!entries) return refused(entries.error());
    return checked(*entries);
}

}  // namespace brelin::shared
