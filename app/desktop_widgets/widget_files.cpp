/*
 * Converts two JSON files between text and values: a list of widgets, and a map from app id to
 * window rectangle. Reading takes two steps: parse_tree() lets TreeBuilder turn parser events into
 * a tree of Nodes, then widget_entry() or app_window_rect() checks each entry, both gathering
 * rectangles through RectFields. A widget list that cannot be used reads as empty, a window map as
 * nullopt. Writing builds ordered JSON, with rect_json() giving both files the same rectangle
 * fields.
 */
#include "app/desktop_widgets/widget_files.hpp"

#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "core/json.hpp"

namespace brelin {
namespace {

// The files' texts as parsed, with every member kept in file order: the readers decide about duplicate keys
// themselves (a repeated rectangle field costs one widget its place, a repeated app id in "app-windows.json"
// counts last), which a parser that refuses or merges duplicates cannot tell them.
struct Node {
    // Must stay the first member: TreeBuilder writes Node{kind} and relies on the other members
    // keeping their defaults. Only the members that belong to the kind carry meaning.
    enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object } kind = Kind::Null;
    bool boolean = false;
    std::int64_t signed_value = 0;
    std::uint64_t unsigned_value = 0;
    std::vector<std::pair<std::string, Node>> members;
    std::vector<Node> items;
};

// Files of ours nest two or three levels; deeper text is not one of them.
constexpr std::size_t kMaxDepth = 8;

// Receives the parser's events in text order and grows the tree under root. A callback that
// returns false stops the parse, and sax_parse() then returns false as well. The tree is complete
// only after a successful parse.
class TreeBuilder final : public nlohmann::json_sax<Json> {
  public:
    Node root;

    bool null() override { return put(Node{}); }
    bool boolean(bool value) override {
        Node node{Node::Kind::Bool};
        node.boolean = value;
        return put(std::move(node));
    }
    bool number_integer(number_integer_t value) override {
        Node node{Node::Kind::Signed};
        node.signed_value = value;
        return put(std::move(node));
    }
    bool number_unsigned(number_unsigned_t value) override {
        Node node{Node::Kind::Unsigned};
        node.unsigned_value = value;
        return put(std::move(node));
    }
    // Fractions and strings keep only their kind, since no reader uses their value. Integers too
    // large for 64 bits also arrive here as floats, so they are refused wherever an integer is
    // needed.
    bool number_float(number_float_t, const string_t&) override { return put(Node{Node::Kind::Float}); }
    bool string(string_t&) override { return put(Node{Node::Kind::String}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(Node::Kind::Object); }
    bool key(string_t& name) override {
        // Held until the member's value arrives. place() moves it out as soon as a nested
        // container opens, before that container's own keys overwrite it.
        key_ = std::move(name);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Node::Kind::Array); }
    bool end_array() override { return close(); }
    // Returning false makes bad syntax an ordinary failed parse instead of an exception.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

  private:
    // Adds a value to the open container (or makes it the root) and gives where it now lives.
    Node* place(Node node) {
        if (stack_.empty()) {
            root = std::move(node);
            return &root;
        }
        Node* parent = stack_.back();
        if (parent->kind == Node::Kind::Object) {
            parent->members.emplace_back(std::move(key_), std::move(node));
            return &parent->members.back().second;
        }
        parent->items.push_back(std::move(node));
        return &parent->items.back();
    }
    bool put(Node node) {
        place(std::move(node));
        return true;
    }
    bool open(Node::Kind kind) {
        // The outermost container opens with an empty stack, so eight levels pass and the ninth
        // ends the parse. This also bounds the recursion when the nested Nodes are destroyed.
        if (stack_.size() >= kMaxDepth) return false;
        stack_.push_back(place(Node{kind}));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    // The open containers, outermost first. The pointers lead into the parents' vectors and stay
    // valid because only the innermost container grows: a parent gets its next element, and may
    // reallocate, only after close() has popped the child.
    std::vector<Node*> stack_;
    std::string key_;
};

std::optional<Node> parse_tree(std::string_view text) {
    // A byte-order mark is no JSON text (the strict reader says the same).
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    TreeBuilder builder;
    bool ok = false;
    // An exception during the parse, such as a failed allocation, counts as unreadable text too.
    // The last argument of sax_parse() is its strict flag, which refuses anything after the first
    // JSON value.
    try {
        ok =
            Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok) return std::nullopt;
    return std::move(builder.root);
}

// Gives the number if it is an integer that T can hold, else nullopt; nothing is rounded or
// wrapped. The parser reports integers without a minus sign as unsigned and those with one as
// signed, so both kinds need a check: 2147483648 fails for a signed 32-bit T, -3 for an unsigned
// one.
template <typename T>
std::optional<T> integer_in_range(const Node& node) {
    if (node.kind == Node::Kind::Unsigned) {
        if (node.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
            return std::nullopt;
        return static_cast<T>(node.unsigned_value);
    }
    if (node.kind == Node::Kind::Signed) {
        if constexpr (std::is_unsigned_v<T>) {
            if (node.signed_value < 0) return std::nullopt;
            if (static_cast<std::uint64_t>(node.signed_value) > std::numeric_limits<T>::max())
                return std::nullopt;
        } else {
            if (node.signed_value < std::numeric_limits<T>::min() ||
                node.signed_value > std::numeric_limits<T>::max())
                return std::nullopt;
        }
        return static_cast<T>(node.signed_value);
    }
    return std::nullopt;
}

// The members named "x", "y", "w" and "h" of an object, each counted.
struct RectFields {
    std::optional<std::int32_t> x, y;
    std::optional<std::uint32_t> w, h;
    bool bad = false;  // a field repeated or out of its type's range

    void take(const std::string& key, const Node& value) {
        // T follows from the slot, so -20 is fine for x or y but not for w or h. Once set, bad
        // stays set: a valid value later does not make up for an earlier wrong or repeated one.
        auto set = [&]<typename T>(std::optional<T>& slot) {
            if (slot) bad = true;
            auto number = integer_in_range<T>(value);
            if (!number) bad = true;
            slot = number.value_or(T{});
        };
        if (key == "x")
            set(x);
        else if (key == "y")
            set(y);
        else if (key == "w")
            set(w);
        else if (key == "h")
            set(h);
    }
    bool complete() const { return !bad && x && y && w && h; }
    Rect rect() const { return Rect{*x, *y, *w, *h}; }
};

std::optional<SavedWidget> widget_entry(const Node& node) {
    if (node.kind != Node::Kind::Object) return std::nullopt;
    SavedWidget widget;
    bool have_app = false, have_pinned = false;
    RectFields fields;
    for (const auto& [key, value] : node.members) {
        if (key == "app_id") {
            auto id = integer_in_range<std::uint64_t>(value);
            if (have_app || !id) return std::nullopt;
            have_app = true;
            widget.app_id = *id;
        } else if (key == "pinned") {
            if (have_pinned || value.kind != Node::Kind::Bool) return std::nullopt;
            have_pinned = true;
            widget.pinned = value.boolean;
        } else {
            fields.take(key, value);
        }
    }
    if (!have_app) return std::nullopt;
    if (fields.complete()) widget.rect = fields.rect();
    return widget;
}

// Accepts an object with the four fields in any order or an array of exactly four numbers, read as
// x, y, w, h. Unlike in widget_entry(), an incomplete rectangle is a failure.
std::optional<Rect> app_window_rect(const Node& node) {
    RectFields fields;
    if (node.kind == Node::Kind::Object) {
        for (const auto& [key, value] : node.members) fields.take(key, value);
    } else if (node.kind == Node::Kind::Array && node.items.size() == 4) {
        static constexpr const char* kOrder[] = {"x", "y", "w", "h"};
        for (std::size_t i = 0; i < 4; ++i) fields.take(kOrder[i], node.items[i]);
    } else {
        return std::nullopt;
    }
    if (!fields.complete()) return std::nullopt;
    return fields.rect();
}

// Reads digits only, so signs and spaces are refused, but leading zeros pass: "012" is 12.
std::optional<std::uint64_t> decimal_id(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::uint64_t id = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap silently. With id
        // 1844674407370955161, a next digit of 5 gives exactly the largest value and passes; for 6
        // the limit drops to 1844674407370955160 and the key is refused.
        if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        id = id * 10 + digit;
    }
    return id;
}

OrderedJson rect_json(const Rect& rect) {
    OrderedJson out = OrderedJson::object();
    out["x"] = rect.x;
    out["y"] = rect.y;
    out["w"] = rect.w;
    out["h"] = rect.h;
    return out;
}

}  // namespace

std::vector<SavedWidget> parse_desktop_widgets(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree || tree->kind != Node::Kind::Array) return {};
    std::vector<SavedWidget> widgets;
    for (const Node& item : tree->items) {
        auto widget = widget_entry(item);
        // Returns an empty list, not the widgets gathered so far.
        if (!widget) return {};
        widgets.push_back(*widget);
    }
    return widgets;
}

std::string desktop_widgets_text(const std::vector<SavedWidget>& widgets) {
    OrderedJson list = OrderedJson::array();
    for (const SavedWidget& widget : widgets) {
        OrderedJson entry = OrderedJson::object();
        entry["app_id"] = widget.app_id;
        if (widget.rect) {
            // Needs a name of its own: items() only refers to the object, and a temporary could be
            // gone before the loop runs.
            const OrderedJson rect = rect_json(*widget.rect);
            for (const auto& [key, value] : rect.items()) entry[key] = value;
        }
        // False is left out because widget_entry() takes a missing "pinned" as false.
        if (widget.pinned) entry["pinned"] = true;
        list.push_back(std::move(entry));
    }
    return to_json_pretty(list);
}

// One bad key or rectangle refuses the whole file, and an empty object gives an empty map, so
// callers can tell the two apart.
std::optional<AppWindowRects> parse_app_windows(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree || tree->kind != Node::Kind::Object) return std::nullopt;
    AppWindowRects rects;
    for (const auto& [key, value] : tree->members) {
        auto id = decimal_id(key);
        auto rect = app_window_rect(value);
        if (!id || !rect) return std::nullopt;
        // Overwrites, so the last entry for an id wins. Ids are compared as numbers: "12" and
        // "012" are the same entry.
        rects.insert_or_assign(*id, *rect);
    }
    return rects;
}

std::string app_windows_text(const AppWindowRects& rects) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [id, rect] : rects) out[std::to_string(id)] = rect_json(rect);
    return to_json_pretty(out);
}

}  // namespace brelin
