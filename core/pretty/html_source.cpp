/*
 * Lays out an HTML page for reading: block elements get their own lines, two spaces deeper for
 * each level, and runs of text and inline elements share one. Parser cuts the page into Tree's
 * flat list of nodes, which are offsets into the source, so the source must outlive the tree.
 * Renderer then needs mark_inline() before render_list(), which reads its flags. Style content
 * goes through StyleSheet, scripts through format_script() or write_reindented(). They share one
 * IndentBudget; when it refuses a request made here, the indentation is left out and the text is
 * still written.
 */
#include "core/pretty/html_source.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/pretty/script.hpp"

namespace brelin::pretty {
namespace {

// An element met at this depth still becomes a node but is never opened, so what follows it
// becomes its siblings. This bounds the recursion of the renderer.
constexpr std::size_t kMaxOpenElements = 200;
// With this many blocks open, a further "{" is kept as ordinary text and opens nothing.
constexpr std::size_t kMaxStyleBlocks = 200;  // the root block counts
// Compared with the bytes of open tag, content and end tag together; indentation is not counted.
constexpr std::size_t kLongLine = 120;

bool is_space(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_alnum(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9');
}
// Only ASCII letters change, so the bytes of a UTF-8 sequence pass through untouched.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// The result is a view into the same memory as `s`, so it lives no longer than that.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// True for an empty text too.
bool only_space(std::string_view s) {
    return std::ranges::all_of(s, is_space);
}

// A tag's name as the page writes it, compared without regard to ASCII case.
struct TagName {
    std::string_view text;

    std::size_t size() const { return text.size(); }
    friend bool operator==(TagName a, TagName b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (lower(a.text[i]) != lower(b.text[i])) return false;
        }
        return true;
    }
    // `lowered`: a name in lower case.
    friend bool operator==(TagName a, std::string_view lowered) { return a == TagName{lowered}; }
};

template <std::size_t N>
bool one_of(TagName name, const std::array<std::string_view, N>& list) {
    return std::ranges::any_of(list, [&](std::string_view item) { return name == item; });
}

// The parser looks for no tags inside these, so a "<" in a script or a style sheet starts no node.
constexpr std::array<std::string_view, 4> kRawText{"pre", "textarea", "style", "script"};
// These are never opened, so they wait for no end tag and the content after them becomes their
// siblings.
constexpr std::array<std::string_view, 14> kVoid{"br",    "hr",    "col",   "img",   "wbr",
                                                 "area",  "base",  "link",  "meta",  "embed",
                                                 "input", "param", "track", "source"};
// Being listed is not enough to share a line: mark_inline() also asks that all children are
// inline.
constexpr std::array<std::string_view, 33> kInline{
    "a",    "b",    "i",    "q",    "s",    "u",     "br",    "em",    "tt",     "bdi",    "bdo",
    "dfn",  "img",  "kbd",  "sub",  "sup",  "var",   "wbr",   "abbr",  "cite",   "code",   "data",
    "font", "mark", "samp", "span", "time", "input", "label", "small", "button", "strike", "strong"};

enum class Kind : std::uint8_t { Text, Markup, Element };

using NodeId = std::uint32_t;
constexpr NodeId kNoNode = std::numeric_limits<NodeId>::max();

// 32 bytes, as offsets into the page and links to the first child and the next sibling: a hostile page holds
// a node for every few bytes, and the memory first touched is most of the time a layout takes.
struct Node {
    // With `size` this covers the whole text or the whole open tag, from its "<" to past its ">".
    std::uint32_t start;  // of the text, or of the open tag
    std::uint32_t size;
    // Elements:
    std::uint32_t name_size = 0;  // the name follows the "<"
    // An element that is not raw text and has no end tag keeps 0 here and in `close_size`, which
    // makes its close_tag() an empty view.
    std::uint32_t close_start =
        0;  // the end tag; for raw text, also where it ends (the page's end without one)
    std::uint32_t close_size = 0;
    NodeId first_child = kNoNode;
    NodeId next_sibling = kNoNode;
    Kind kind;
    // Set by Renderer::mark_inline(), not by the parser; it means nothing before that pass.
    bool is_inline = false;
    bool raw_text = false;  // its content is raw text: "pre", "textarea", "style" and "script"
    // False where the end tag was left out, as in "<li>a<li>b"; the renderer then writes none
    // rather than making one up.
    bool closed = false;    // it has its end tag
};

// The nodes of a page in document order (a parent before its children) and the views of their texts.
class Tree {
  public:
    explicit Tree(std::string_view src) : s_(src) {}

    std::string_view source() const { return s_; }
    std::vector<Node>& nodes() { return nodes_; }
    const std::vector<Node>& nodes() const { return nodes_; }
    const Node& operator[](NodeId id) const { return nodes_[id]; }
    Node& operator[](NodeId id) { return nodes_[id]; }
    NodeId first_root = kNoNode;

    // Text and markup: the text; elements: the open tag.
    std::string_view text(const Node& n) const { return s_.substr(n.start, n.size); }
    // For elements only. "<div id=x>" at offset 10 has a name_size of 3, so the name is bytes 11
    // to 13.
    TagName name(const Node& n) const { return TagName{s_.substr(n.start + 1, n.name_size)}; }
    // For raw text elements only: others may have a `close_start` of 0, and the subtraction would
    // wrap around. In "<pre>ab</pre>" at offset 0 the open tag has 5 bytes and close_start is 7,
    // so the content is the 2 bytes at 5.
    std::string_view raw(const Node& n) const {
        const std::size_t from = n.start + n.size;
        return s_.substr(from, n.close_start - from);
    }
    std::string_view close_tag(const Node& n) const { return s_.substr(n.close_start, n.close_size); }

    // Calls `f` with each child of `n` in order, while it returns true; whether it always did.
    template <typename F>
    bool all_children(const Node& n, F&& f) const {
        for (NodeId c = n.first_child; c != kNoNode; c = nodes_[c].next_sibling) {
            if (!f(nodes_[c])) return false;
        }
        return true;
    }

  private:
    std::string_view s_;
    std::vector<Node> nodes_;
};

// --- reading the page
// ---------------------------------------------------------------------------------------

class Parser {
  public:
    explicit Parser(Tree& tree) : tree_(tree), s_(tree.source()) {}

    void run() {
        // Start of the text not yet recorded, while `pos` is where the search for "<" goes on.
        // They differ after an ordinary "<": in "a < b<br>" the search restarts at 3 but
        // text_start stays 0, so "a < b" is one node.
        std::size_t text_start = 0;
        std::size_t pos = 0;
        while (pos < s_.size()) {
            const std::size_t lt = s_.find('<', pos);
            if (lt == std::string_view::npos) break;
            const char next = at(lt + 1);
            std::size_t end = 0;
            // Tested before the plain "<!" case, which would end a comment at the first ">" inside
            // it. An unclosed comment takes the rest of the page.
            if (s_.substr(lt).starts_with("<!--")) {
                const std::size_t close = s_.find("-->", lt + 4);
                end = close == std::string_view::npos ? s_.size() : close + 3;
                add_text(text_start, lt);
                add_markup(lt, end);
            } else if (next == '!' || next == '?') {
                const std::size_t close = s_.find('>', lt + 1);
                end = close == std::string_view::npos ? s_.size() : close + 1;
                add_text(text_start, lt);
                add_markup(lt, end);
            } else if (is_alpha(next)) {
                // The text goes in before the tag is handled, because start_tag() and end_tag()
                // may close the element this text belongs to.
                add_text(text_start, lt);
                end = start_tag(lt);
            } else if (next == '/' && is_alpha(at(lt + 2))) {
                add_text(text_start, lt);
                end = end_tag(lt);
            } else {
                pos = lt + 1;  // an ordinary "<"
                continue;
            }
            pos = text_start = end;
        }
        // The text after the last tag. When a tag or comment ran to the end of the page, the range
        // is empty and adds nothing.
        add_text(text_start, s_.size());
        open_.clear();
    }

  private:
    // Past the end it gives a null character, which none of the tests in run() accept, so looking
    // ahead needs no bounds check.
    char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
    // Loses nothing, since format_html_source() does not parse a source whose size does not fit.
    static std::uint32_t u32(std::size_t n) { return static_cast<std::uint32_t>(n); }

    // An open element and its last child so far.
    struct Open {
        NodeId node;
        // Lets add() append a child in constant time instead of walking the sibling links.
        NodeId last_child;
    };

    NodeId add(const Node& node) {
        std::vector<Node>& nodes = tree_.nodes();
        const auto id = static_cast<NodeId>(nodes.size());
        nodes.push_back(node);
        // These references are taken after push_back(), which may move the nodes and would leave
        // earlier ones dangling. The first child is linked from its parent (or first_root), later
        // ones from the sibling before them.
        NodeId& parents_first = open_.empty() ? tree_.first_root : nodes[open_.back().node].first_child;
        NodeId& last = open_.empty() ? last_root_ : open_.back().last_child;
        if (last == kNoNode) {
            parents_first = id;
        } else {
            nodes[last].next_sibling = id;
        }
        last = id;
        return id;
    }

    // Empty ranges are dropped, so "<b><i>" has no text node between its tags.
    void add_text(std::size_t from, std::size_t to) {
        if (to > from) add(Node{.start = u32(from), .size = u32(to - from), .kind = Kind::Text});
    }
    void add_markup(std::size_t from, std::size_t to) {
        add(Node{.start = u32(from), .size = u32(to - from), .kind = Kind::Markup});
    }

    // The end of a tag: the first ">" outside a quoted attribute value (a quote opens one only after "=").
    std::size_t tag_end(std::size_t lt) const {
        // The last character that was no space, so the quote in `title = "x > y"` still opens a
        // value and the ">" within it does not end the tag.
        char last = '\0';
        for (std::size_t i = lt + 1; i < s_.size(); ++i) {
            const char c = s_[i];
            if (c == '>') return i + 1;
            if ((c == '"' || c == '\'') && last == '=') {
                const std::size_t close = s_.find(c, i + 1);
                // A value whose quote is never closed makes the tag run to the end of the page.
                if (close == std::string_view::npos) return s_.size();
                i = close;
                // Remembering the closing quote instead of the "=" keeps a quote right after it
                // from opening another value.
                last = c;
                continue;
            }
            if (!is_space(c)) last = c;
        }
        return s_.size();
    }

    TagName tag_name(std::size_t from) const {
        std::size_t end = from;
        while (end < s_.size() && !is_space(s_[end]) && s_[end] != '/' && s_[end] != '>') ++end;
        return TagName{s_.substr(from, end - from)};
    }

    // Looks from the innermost open element outwards and returns where parsing goes on. In
    // "<ul><li>a</ul>" the match is "ul"; the "li" inside is dropped from the open list with it
    // and stays marked as not closed.
    std::size_t end_tag(std::size_t lt) {
        const std::size_t end = tag_end(lt);
        const TagName name = tag_name(lt + 2);
        for (std::size_t k = open_.size(); k-- > 0;) {
            Node& node = tree_[open_[k].node];
            if (tree_.name(node) != name) continue;
            node.close_start = u32(lt);
            node.close_size = u32(end - lt);
            node.closed = true;
            open_.resize(k);
            return end;
        }
        // An end tag that matches nothing open is kept as markup, so it still appears in the
        // output.
        add_markup(lt, end);
        return end;
    }

    // Where the raw text of an element ends: the first "</name" followed by neither a letter nor a digit.
    std::size_t raw_text_end(std::size_t from, TagName name) const {
        std::size_t p = from;
        while ((p = s_.find("</", p)) != std::string_view::npos) {
            // Checked first, so that the comparison below never reads past the end of the page.
            bool same = p + 2 + name.size() <= s_.size();
            for (std::size_t k = 0; same && k < name.size(); ++k)
                same = lower(s_[p + 2 + k]) == lower(name.text[k]);
            // The character after the name decides: "</scripts>" does not end a "script", while
            // "</script >" does.
            if (same && !is_alnum(at(p + 2 + name.size()))) return p;
            p += 2;
        }
        return std::string_view::npos;
    }

    // Adds the element's node and returns where parsing goes on: after the open tag, or after the
    // end tag for raw text, whose content is skipped as a whole.
    std::size_t start_tag(std::size_t lt) {
        const std::size_t end = tag_end(lt);
        const TagName name = tag_name(lt + 1);
        const std::string_view tag = s_.substr(lt, end - lt);
        const bool self_closed = tag.ends_with("/>");

        // Only the innermost element is ever closed implicitly.
        if (!open_.empty()) {
            const TagName inner = tree_.name(tree_[open_.back().node]);
            // In "<td>1<td>2" the second "td" closes the first and becomes its sibling instead of
            // its child. The closed one keeps `closed` false.
            const bool closes =
                (name == "p" && inner == "p") || (name == "option" && inner == "option") ||
                ((name == "li" || name == "tr" || name == "dt" || name == "dd") && inner == name) ||
                ((name == "td" || name == "th") && (inner == "td" || inner == "th"));
            if (closes) open_.pop_back();
        }

        Node node{
            .start = u32(lt), .size = u32(tag.size()), .name_size = u32(name.size()), .kind = Kind::Element};
        // A self-closed one such as "<script/>" has no content to look for and is added as a plain
        // childless element.
        const bool raw_text = one_of(name, kRawText) && !self_closed;
        const bool childless = one_of(name, kVoid) || self_closed || open_.size() >= kMaxOpenElements;
        std::size_t next = end;
        if (raw_text) {
            const std::size_t close = raw_text_end(end, name);
            node.raw_text = true;
            if (close == std::string_view::npos) {
                // Without an end tag the content is the rest of the page, and `close_size` stays
                // 0.
                node.close_start = u32(s_.size());
                next = s_.size();
            } else {
                const std::size_t gt = s_.find('>', close);
                next = gt == std::string_view::npos ? s_.size() : gt + 1;
                node.close_start = u32(close);
                node.close_size = u32(next - close);
                node.closed = true;
            }
            // Never put on the open list, as its end tag is already consumed here.
            add(node);
            return next;
        }
        // Added before it is opened, because add() hangs a new node under the innermost open
        // element.
        const NodeId id = add(node);
        if (!childless) open_.push_back({id, kNoNode});
        return next;
    }

    Tree& tree_;
    std::string_view s_;
    // Does for the top level what Open::last_child does for an element.
    NodeId last_root_ = kNoNode;
    // Outermost first. It holds ids, not pointers, because the node list moves as it grows.
    std::vector<Open> open_;
};

// --- style sheets
// -------------------------------------------------------------------------------------------

class StyleSheet {
  public:
    // Block 0 stands for the sheet itself and has no selector; its items are the top-level rules,
    // comments and statements.
    explicit StyleSheet(std::string_view css) : s_(css) { blocks_.push_back(Block{}); }

    // To be called once for each object: parse() appends to the stored blocks, so a second call
    // would write the content twice.
    void write(std::string_view prefix, IndentBudget& budget, std::string& out) {
        parse();
        // Blocks nest at most kMaxStyleBlocks deep, so recursion is bounded.
        write_children(0, prefix, 0, budget, out);
    }

  private:
    enum class ItemKind : std::uint8_t { Declaration, Comment, Block };
    struct Item {
        ItemKind kind;
        // A comment standing on its own keeps its inner line breaks; one within a declaration is
        // collapsed into that declaration's text.
        std::string text;     // declaration (collapsed) or comment
        // An index into `blocks_`, not a pointer, since that vector moves as it grows.
        std::size_t block{};  // for blocks
    };
    struct Block {
        // Everything before the "{", so also the head of an at-rule such as "@media print".
        std::string selector;
        std::vector<Item> items;
    };

    // Collapses white space. A space is only noted, and written when another character follows, so
    // the buffer never starts or ends with a collapsed one: "a \n b " becomes "a b".
    void put(char c) {
        if (is_space(c)) {
            if (!buffer_.empty()) pending_space_ = true;
            return;
        }
        if (pending_space_) buffer_ += ' ';
        pending_space_ = false;
        buffer_ += c;
    }

    // An empty buffer adds no item, so the second ";" of ";;" leaves nothing behind.
    void end_declaration() {
        if (!buffer_.empty())
            blocks_[open_.back()].items.push_back({ItemKind::Declaration, std::move(buffer_)});
        // Needed after the move above, which leaves the string with unspecified content.
        buffer_.clear();
        pending_space_ = false;
    }

    void parse() {
        open_.push_back(0);
        std::size_t depth = 0;
        std::size_t i = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            // Strings are copied byte for byte, so a ";", "{" or double space within one neither
            // ends a declaration nor gets collapsed.
            if (c == '"' || c == '\'') {
                std::size_t j = i + 1;
                // An unclosed string stops at the line's end, so one missing quote does not
                // swallow the rest of the sheet. An escaped line break is stepped over and the
                // string goes on.
                while (j < s_.size() && s_[j] != '\n') {
                    if (s_[j] == '\\') {
                        j += 2;
                        continue;
                    }
                    if (s_[j++] == c) break;
                }
                // The step of two over a backslash at the very end goes one past it.
                j = std::min(j, s_.size());
                // The string bypasses put(), so the noted space has to be written here or "a 'b'"
                // would lose it.
                if (pending_space_) buffer_ += ' ';
                pending_space_ = false;
                buffer_.append(s_.substr(i, j - i));
                i = j;
                continue;
            }
            if (c == '/' && i + 1 < s_.size() && s_[i + 1] == '*') {
                const std::size_t close = s_.find("*/", i + 2);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close + 2;
                const std::string_view comment = s_.substr(i, end - i);
                // With nothing collected the comment gets its own line. Otherwise it goes into the
                // statement around it, where a ";" within it ends nothing because put() does not
                // look at it.
                if (buffer_.empty()) {
                    blocks_[open_.back()].items.push_back({ItemKind::Comment, std::string(trim(comment))});
                } else {
                    for (char x : comment) put(x);
                }
                i = end;
                continue;
            }
            if (c == '(') {
                // Within parentheses ";" and "{" are plain text, which keeps
                // "url(data:image/png;base64,AA)" in one piece.
                ++depth;
            } else if (c == ')') {
                // A stray ")" is ignored; the unsigned count would wrap otherwise.
                if (depth > 0) --depth;
            } else if (c == ';' && depth == 0) {
                end_declaration();
                ++i;
                continue;
            } else if (c == '{' && depth == 0 && open_.size() < kMaxStyleBlocks) {
                Block block;
                block.selector = std::move(buffer_);
                buffer_.clear();
                pending_space_ = false;
                blocks_.push_back(std::move(block));
                const std::size_t index = blocks_.size() - 1;
                // The parent is looked up only after the push, which may have moved the blocks.
                blocks_[open_.back()].items.push_back({ItemKind::Block, std::string(), index});
                open_.push_back(index);
                ++i;
                continue;
            } else if (c == '}') {
                // The last declaration of a block may lack its ";", as in "a{b:c}";
                // write_declaration() adds one.
                end_declaration();
                // The root stays open whatever comes, since the code above relies on open_.back().
                if (open_.size() > 1) open_.pop_back();
                // An unclosed "(" thus affects nothing beyond the block it stands in.
                depth = 0;
                ++i;
                continue;
            }
            put(c);
            ++i;
        }
        // Text left at the end still becomes a declaration. Blocks left open need nothing here:
        // write_children() writes a "}" for each block that has items.
        end_declaration();
    }

    static bool is_property_char(char c) { return is_alnum(c) || c == '*' || c == '-' || c == '_'; }

    // Sets one space after the colon, so "color :red" becomes "color: red;". Where the part before
    // the first colon is no plain property name, as in "@import url(data:x)", the text is written
    // as collected.
    static void write_declaration(std::string_view decl, std::string& out) {
        const std::size_t colon = decl.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view name = trim(decl.substr(0, colon));
            if (!name.empty() && std::ranges::all_of(name, is_property_char)) {
                out.append(name);
                out += ": ";
                out.append(trim(decl.substr(colon + 1)));
                out += ';';
                return;
            }
        }
        out.append(decl);
        out += ';';
    }

    static void line_start(std::string_view prefix, std::size_t level, IndentBudget& budget,
                           std::string& out) {
        // Prefix and indentation are taken from the budget together: either both are written or
        // neither.
        if (!budget.take(prefix.size() + level * 2)) return;
        out.append(prefix);
        out.append(level * 2, ' ');
    }

    void write_children(std::size_t block, std::string_view prefix, std::size_t level, IndentBudget& budget,
                        std::string& out) const {
        for (const Item& item : blocks_[block].items) {
            line_start(prefix, level, budget, out);
            switch (item.kind) {
                case ItemKind::Declaration:
                    write_declaration(item.text, out);
                    out += '\n';
                    break;
                case ItemKind::Comment:
                    out += item.text;
                    out += '\n';
                    break;
                case ItemKind::Block: {
                    // This reference stays valid through the recursion, as no block is added once
                    // parse() is done.
                    const Block& child = blocks_[item.block];
                    out += child.selector;
                    if (child.items.empty()) {
                        out += " {}\n";
                        break;
                    }
                    out += " {\n";
                    write_children(item.block, prefix, level + 1, budget, out);
                    line_start(prefix, level, budget, out);
                    out += "}\n";
                    break;
                }
            }
        }
    }

    std::string_view s_;
    std::vector<Block> blocks_;
    std::vector<std::size_t> open_;
    std::string buffer_;
    bool pending_space_ = false;
};

// --- scripts
// ------------------------------------------------------------------------------------------------

// The value of a script's type attribute, lowered; empty when there is none.
std::string script_type(std::string_view open_tag) {
    std::string tag(open_tag);
    // Lowering the whole copy makes both the search for the attribute and the returned value
    // independent of case.
    for (char& c : tag) c = lower(c);
    std::size_t p = 0;
    while ((p = tag.find("type", p)) != std::string::npos) {
        const std::size_t after = p + 4;
        // The name has to follow white space, so "data-type=" does not count as "type".
        const bool preceded = p > 0 && is_space(tag[p - 1]);
        std::size_t q = after;
        while (q < tag.size() && is_space(tag[q])) ++q;
        if (!preceded || q >= tag.size() || tag[q] != '=') {
            p = after;
            continue;
        }
        ++q;
        while (q < tag.size() && is_space(tag[q])) ++q;
        while (q < tag.size() && (tag[q] == '"' || tag[q] == '\'')) ++q;
        std::size_t end = q;
        while (end < tag.size() && tag[end] != ' ' && tag[end] != '"' && tag[end] != '\'' && tag[end] != '>')
            ++end;
        return tag.substr(q, end - q);
    }
    return std::string();
}

// Found by parts of the type: "application/ld+json" holds "json" and counts as code,
// "text/template" holds none of the words and does not. No type at all means code.
bool script_is_code(std::string_view open_tag) {
    const std::string type = script_type(open_tag);
    if (type.empty()) return true;
    for (std::string_view word :
         {"javascript", "module", "ecmascript", "json", "importmap", "babel", "jsx", "shader", "glsl"}) {
        if (type.find(word) != std::string::npos) return true;
    }
    return false;
}

// Content the layout does not understand keeps its lines and their relative indentation.
void write_reindented(std::string_view content, std::string_view prefix, IndentBudget& budget,
                      std::string& out) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = content.find('\n', start);
        std::string_view line =
            content.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        // Removed only in front of a line feed, as half of a Windows line end.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    const auto blank = [](std::string_view l) { return only_space(l); };
    // Blank lines at both ends are left out, such as the rest of the line after the open tag;
    // those in between are kept, but emptied.
    std::size_t first = 0, last = lines.size();
    while (first < last && blank(lines[first])) ++first;
    while (last > first && blank(lines[last - 1])) --last;
    // The smallest indentation among lines that are not blank, in bytes, so a tab counts the same
    // as a space. Blank lines are skipped, or an empty one would force it to 0.
    std::size_t common = std::string_view::npos;
    for (std::size_t i = first; i < last; ++i) {
        if (blank(lines[i])) continue;
        std::size_t w = 0;
        while (w < lines[i].size() && is_space(lines[i][w])) ++w;
        common = std::min(common, w);
    }
    for (std::size_t i = first; i < last; ++i) {
        if (blank(lines[i])) {
            out += '\n';
            continue;
        }
        // Never beyond the line's end, as no line here has less than the common indentation. With
        // indentations of 8 and 12 and a prefix of 4 spaces, the lines come out at 4 and 8.
        std::string_view line = lines[i].substr(common);
        while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
        // When this is refused only the prefix is missing; the indentation relative to the other
        // lines stays.
        if (budget.take(prefix.size())) out.append(prefix);
        out.append(line);
        out += '\n';
    }
}

// --- writing
// ------------------------------------------------------------------------------------------------

class Renderer {
  public:
    Renderer(Tree& tree, IndentBudget& budget, std::string& out) : tree_(tree), budget_(budget), out_(out) {}

    void mark_inline() {
        // Children come after their parent, so one backward pass sees every child first.
        std::vector<Node>& nodes = tree_.nodes();
        for (std::size_t i = nodes.size(); i-- > 0;) {
            Node& node = nodes[i];
            if (node.kind != Kind::Element) {
                // Text is inline, comments and other markup are not: one comment in a "span" gives
                // that "span", and every element around it, lines of their own.
                node.is_inline = node.kind == Kind::Text;
                continue;
            }
            // An element without children passes the last test, which is how "br" and "img" become
            // inline.
            node.is_inline = one_of(tree_.name(node), kInline) && !node.raw_text && all_inline(node);
        }
    }

    // Nesting is at most kMaxOpenElements deep, so this recursion is bounded.
    void render_list(NodeId first, std::size_t level) {
        // Gathers neighbouring inline nodes for one line, written before the next block and at the
        // end: "a <b>c</b><div>" gives the line "a <b>c</b>", then the block.
        std::string pending;
        for (NodeId id = first; id != kNoNode; id = tree_[id].next_sibling) {
            const Node& node = tree_[id];
            if (node.is_inline) {
                render_inline(node, pending);
                continue;
            }
            flush_pending(pending, level);
            render_block(node, level);
        }
        flush_pending(pending, level);
    }

  private:
    // Looks at the direct children only; their flags already cover everything below them.
    bool all_inline(const Node& node) const {
        return tree_.all_children(node, [](const Node& c) { return c.is_inline; });
    }

    void indent(std::size_t level) {
        if (budget_.take(level * 2)) out_.append(level * 2, ' ');
    }

    void line(std::size_t level, std::string_view text) {
        indent(level);
        out_.append(text);
        out_ += '\n';
    }

    void flush_pending(std::string& pending, std::size_t level) {
        const std::string_view text = trim(pending);
        // White space between two blocks ends up empty here, so it makes no blank line.
        if (!text.empty()) line(level, text);
        pending.clear();
    }

    // Adds the node and all below it to `buf`. White space in text becomes single spaces and is
    // dropped at the start of the buffer; a space left at the end is for the caller to trim.
    void render_inline(const Node& node, std::string& buf) const {
        if (node.kind == Kind::Text) {
            for (char c : tree_.text(node)) {
                if (is_space(c)) {
                    if (!buf.empty() && buf.back() != ' ') buf += ' ';
                } else {
                    buf += c;
                }
            }
            return;
        }
        // Tags are copied as they are, so a line break between attributes stays.
        buf.append(tree_.text(node));
        tree_.all_children(node, [&](const Node& c) {
            render_inline(c, buf);
            return true;
        });
        buf.append(tree_.close_tag(node));
    }

    void render_block(const Node& node, std::size_t level) {
        const std::string_view text = tree_.text(node);
        if (node.kind == Kind::Markup) {
            line(level, trim(text));
            return;
        }
        if (node.raw_text) {
            render_raw(node, level);
            return;
        }
        const std::string_view close = tree_.close_tag(node);
        // With only inline children the element goes on one line, or on three when that is too
        // long.
        if (all_inline(node)) {
            std::string buf;
            tree_.all_children(node, [&](const Node& c) {
                render_inline(c, buf);
                return true;
            });
            const std::string_view inner = trim(buf);
            // "<p>" and "</p>" take 7 bytes, so a content of 113 bytes makes 120 and stays on the
            // line, while 114 splits it. An element without content is never split, however long
            // its tag.
            if (!inner.empty() && text.size() + inner.size() + close.size() > kLongLine) {
                line(level, text);
                line(level + 1, inner);
                if (node.closed) line(level, close);
                return;
            }
            indent(level);
            out_.append(text);
            out_.append(inner);
            // Needs no test of `closed`, as the view is empty when there is no end tag.
            out_.append(close);
            out_ += '\n';
            return;
        }
        line(level, text);
        render_list(node.first_child, level + 1);
        if (node.closed) line(level, close);
    }

    void render_raw(const Node& node, std::size_t level) {
        const std::string_view text = tree_.text(node);
        const std::string_view raw = tree_.raw(node);
        const std::string_view close = tree_.close_tag(node);
        const TagName name = tree_.name(node);
        // White space shows in these two, so their content is copied byte for byte, with no line
        // break or indentation added inside the tags.
        if (name == "pre" || name == "textarea") {
            indent(level);
            out_.append(text);
            out_.append(raw);
            out_.append(close);
            out_ += '\n';
            return;
        }
        // A script or style holding nothing but white space, as is usual with a "src" attribute,
        // stays on one line and loses that space.
        if (only_space(raw)) {
            indent(level);
            out_.append(text);
            out_.append(close);
            out_ += '\n';
            return;
        }
        line(level, text);
        // The content stands one level below its tag: at level 1 the prefix is 4 spaces.
        const std::string prefix((level + 1) * 2, ' ');
        if (name == "style") {
            StyleSheet(raw).write(prefix, budget_, out_);
        } else if (script_is_code(text)) {
            format_script(raw, prefix, budget_, out_);
        } else {
            write_reindented(raw, prefix, budget_, out_);
        }
        if (node.closed) line(level, close);
    }

    Tree& tree_;
    IndentBudget& budget_;
    std::string& out_;
};

}  // namespace

// Returns an empty or blank source, and one too large for 32-bit offsets, unchanged. Otherwise the
// result is a string of its own that keeps no view into the source.
std::string format_html_source(std::string_view source) {
    // Nodes keep 32-bit offsets.
    if (only_space(source) || source.size() >= std::numeric_limits<std::uint32_t>::max())
        return std::string(source);
    Tree tree(source);
    // Every node but a text one starts at a "<", and text lies only between them: reserving for that many
    // nodes once spares moving (and touching anew) a large page's nodes as the list grows.
    tree.nodes().reserve(2 * static_cast<std::size_t>(std::ranges::count(source, '<')) + 1);
    Parser(tree).run();
    std::string out;
    out.reserve(layout_room(source.size()));
    // One budget, sized by the page, covers the markup, the style sheets and the scripts together,
    // so deep nesting cannot blow up the output through indentation alone.
    IndentBudget budget = IndentBudget::for_input(source.size());
    Renderer renderer(tree, budget, out);
    renderer.mark_inline();
    renderer.render_list(tree.first_root, 0);
    if (out.empty()) out.push_back('\n');
    return out;
}

}  // namespace brelin::pretty
