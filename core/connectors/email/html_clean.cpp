/*
 * Handles mail HTML in two separate ways. `clean_html_fragment` parses it with gumbo and writes
 * new HTML from the tree, keeping only listed elements and attributes, so source tags are rebuilt
 * and not copied. For each kept element `write_element_open` filters the attributes, checks URLs
 * by scheme and counts blocked remote content in the result. `html_to_text` builds no tree: it
 * scans the source once and drops the tags. The two share only constant tables and small helpers.
 */
#include "core/connectors/email/html_clean.hpp"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <vector>

#include "core/html_escape.hpp"

namespace brelin::mail {

namespace {

// Checked before parsing, which bounds the work one message can cause: 20000 counted tags are
// accepted, 20001 are refused.
constexpr std::size_t kMaxTags = 20000;

// Names must be lower case, since the lookup compares exactly. The array size has to match the
// list: a longer list does not compile, and a shorter one leaves empty names at the end. An
// element missing here loses its tags but keeps its children, apart from script and style.
constexpr std::array<std::string_view, 75> kAllowedElements = {
    "a",      "abbr",  "acronym", "area",   "article", "aside",  "b",       "bdi",    "bdo",   "blockquote",
    "br",     "caption", "center", "cite",  "code",    "col",    "colgroup", "data",  "dd",    "del",
    "details", "dfn",  "div",     "dl",     "dt",      "em",     "figcaption", "figure", "footer", "h1",
    "h2",     "h3",    "h4",      "h5",     "h6",      "header", "hgroup",  "hr",     "i",     "img",
    "ins",    "kbd",   "li",      "map",    "mark",    "nav",    "ol",      "p",      "pre",   "q",
    "rp",     "rt",    "rtc",     "ruby",   "s",       "samp",   "small",   "span",   "strike", "strong",
    "sub",    "summary", "sup",   "table",  "tbody",   "td",     "th",      "thead",  "time",  "tr",
    "tt",     "u",     "ul",      "var",    "wbr"};

// Accepted on every allowed element, whatever the table below says. Event handlers, `id` and
// `name` are in neither list, so they are dropped.
constexpr std::array<std::string_view, 15> kGlobalAttributes = {
    "lang",   "title", "style",  "class",   "align",       "valign",      "bgcolor", "width",
    "height", "colspan", "rowspan", "cellpadding", "cellspacing", "border", "dir"};

struct ElementAttributes {
    std::string_view element;
    std::vector<std::string_view> attributes;
};

const std::vector<ElementAttributes>& element_attributes() {
    static const std::vector<ElementAttributes> table = {
        {"a", {"href", "hreflang"}},
        {"bdo", {"dir"}},
        {"blockquote", {"cite"}},
        {"col", {"align", "char", "charoff", "span"}},
        {"colgroup", {"align", "char", "charoff", "span"}},
        {"del", {"cite", "datetime"}},
        {"ins", {"cite", "datetime"}},
        {"hr", {"align", "size", "width"}},
        {"img", {"align", "alt", "height", "src", "width"}},
        {"ol", {"start"}},
        {"q", {"cite"}},
        {"table", {"align", "char", "charoff", "summary"}},
        {"tbody", {"align", "char", "charoff"}},
        {"tfoot", {"align", "char", "charoff"}},
        {"thead", {"align", "char", "charoff"}},
        {"tr", {"align", "char", "charoff"}},
        {"td", {"align", "char", "charoff", "colspan", "headers", "rowspan"}},
        {"th", {"align", "char", "charoff", "colspan", "headers", "rowspan", "scope"}},
    };
    return table;
}

// A URL with a scheme outside this list, such as javascript, loses its attribute. "data" is listed
// only to get past that first test; `write_element_open` then limits it to pictures in an img
// `src`.
constexpr std::array<std::string_view, 26> kSchemes = {
    "bitcoin", "ftp",   "ftps", "geo",    "http",   "https", "im",          "irc", "ircs",
    "magnet",  "mailto", "mms", "mx",     "news",   "nntp",  "openpgp4fpr", "sip", "sms",
    "smsto",   "ssh",   "tel",  "url",    "webcal", "wtai",  "xmpp",        "data"};

bool allowed_element(std::string_view name) {
    return std::find(kAllowedElements.begin(), kAllowedElements.end(), name) != kAllowedElements.end();
}

bool allowed_attribute(std::string_view element, std::string_view attribute) {
    if (std::find(kGlobalAttributes.begin(), kGlobalAttributes.end(), attribute) != kGlobalAttributes.end())
        return true;
    // The first entry for the element decides, so a second entry for the same element would have
    // no effect. An element without an entry has only the global attributes.
    for (const ElementAttributes& entry : element_attributes())
        if (entry.element == element)
            return std::find(entry.attributes.begin(), entry.attributes.end(), attribute) !=
                   entry.attributes.end();
    return false;
}

// Covers the attributes in the two lists that hold a URL. A new URL attribute added to a list must
// be added here too, or its value would be written without the scheme check.
bool is_url_attribute(std::string_view attribute) {
    return attribute == "href" || attribute == "src" || attribute == "cite";
}

// Changes ASCII letters only, independent of the locale, and leaves the bytes of UTF-8 characters
// as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The URL as a browser reads it: tab, LF and CR anywhere go, C0 controls and spaces at both ends go.
std::string browser_url(std::string_view value) {
    std::string out;
    // Without this, a scheme split by a line break, "java", newline, "script:", would not be
    // recognised here although a browser joins it.
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    // The cast matters where `char` is signed: bytes of 0x80 and above would be negative, count as
    // control characters and be trimmed from the ends.
    auto outer = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!out.empty() && outer(out.back())) out.pop_back();
    std::size_t start = 0;
    while (start < out.size() && outer(out[start])) ++start;
    return out.substr(start);
}

// The lower-case scheme, or none for a relative reference.
std::optional<std::string> url_scheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string_view scheme = url.substr(0, colon);
    // A slash, question mark or hash before the colon puts the colon inside a path, query or
    // fragment, so "/a:b" is a relative reference.
    if (scheme.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alpha(scheme.front())) return std::string(":");  // not a scheme a browser reads: refuse
    // The returned ":" matches no entry of `kSchemes`, so the caller drops the attribute. "my
    // file:x" ends here because of its space.
    for (char c : scheme)
        if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::string(":");
    return lower(scheme);
}

bool risky_style(std::string_view style) {
    std::string text = lower(style);
    // The backslash is listed because CSS escapes can spell the other words in disguise: "u\72l("
    // means "url(". One match rejects the whole style attribute, not just the declaration that
    // holds it.
    for (std::string_view bad : {"url(", "image-set(", "@import", "expression(", "\\"})
        if (text.find(bad) != std::string::npos) return true;
    return false;
}

std::string element_name(const GumboElement& element) {
    // Gumbo has names only for the tags it knows. For others the name is cut out of the source
    // tag; `piece` is a copy, so trimming it leaves the node unchanged.
    if (element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(element.tag);
    GumboStringPiece piece = element.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string_view(piece.data, piece.length));
}

// These elements take no end tag. An element without an end tag that is added to
// `kAllowedElements` must be added here as well.
bool is_void(std::string_view name) {
    return name == "br" || name == "hr" || name == "img" || name == "col" || name == "wbr" || name == "area";
}

void write_element_open(std::string& out, const GumboElement& element, const std::string& name,
                        std::size_t& blocked) {
    out += '<';
    out += name;
    const GumboVector& attributes = element.attributes;
    for (unsigned i = 0; i < attributes.length; ++i) {
        const auto* attribute = static_cast<const GumboAttribute*>(attributes.data[i]);
        std::string key = lower(attribute->name);
        if (!allowed_attribute(name, key)) continue;
        std::string value = attribute->value;
        // Any risky style raises the count, even one that names no picture, so the count can be
        // higher than the number of images.
        if (key == "style" && risky_style(value)) {
            ++blocked;
            continue;
        }
        if (is_url_attribute(key)) {
            // The normalised URL replaces the original, so the text that is checked is also the
            // text that is written.
            value = browser_url(value);
            auto scheme = url_scheme(value);
            // A relative reference has no scheme and passes this test. A refused scheme is dropped
            // without being counted, even on an img.
            if (scheme && std::find(kSchemes.begin(), kSchemes.end(), *scheme) == kSchemes.end()) continue;
            bool data = scheme && *scheme == "data";
            if (name == "img" && key == "src") {
                // Whatever is left that is not data: would have to be fetched, so the `src` goes
                // and the count rises. This includes relative sources: "pic.png" is blocked here,
                // while the same text in a link's `href` is kept. The img element itself stays,
                // with its `alt` text.
                if (!data) {
                    ++blocked;
                    continue;
                }
                // "data:image/" is 11 characters long; lowering the prefix accepts any letter
                // case.
                if (lower(value.substr(0, 11)) != "data:image/") continue;
            } else if (data) {
                continue;  // data: serves pictures only
            }
        }
        out += ' ';
        out += key;
        out += "=\"";
        // Gumbo has already decoded the entities in the value, so it must be escaped again before
        // it goes between quotes.
        out += escape_html(value);
        out += '"';
    }
    // `rel` is in neither attribute list, so one from the source has been dropped and this is the
    // only one written.
    if (name == "a") out += " rel=\"noopener noreferrer nofollow\"";
    out += '>';
}

// Estimates the tag count without parsing. A "<" counts only before a letter, "/", "!" or "?", so
// "<p>a < b</p>" counts 2.
std::size_t count_tags(std::string_view html) {
    std::size_t tags = 0;
    for (std::size_t i = 0; i + 1 < html.size(); ++i) {
        if (html[i] != '<') continue;
        char c = html[i + 1];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '!' || c == '?') ++tags;
    }
    return tags;
}

}  // namespace

std::optional<CleanedHtml> clean_html_fragment(std::string_view html) {
    if (count_tags(html) > kMaxTags) return std::nullopt;
    GumboOptions options = kGumboDefaultOptions;
    options.max_errors = 0;
    // Parses the input as the content of a body element, so the children of the root are the
    // fragment's own nodes.
    options.fragment_context = GUMBO_TAG_BODY;
    options.fragment_namespace = GUMBO_NAMESPACE_HTML;
    GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
    if (!output) return std::nullopt;
    CleanedHtml result;
    struct Frame {
        const GumboNode* node;
        unsigned next = 0;
        std::string close;  // the end tag to write after the children, empty when unwrapped
    };
    // An explicit stack replaces recursion, so deeply nested mail does not use up the call stack.
    // Only element and template nodes go on it, which makes reading `v.element` valid.
    std::vector<Frame> stack;
    // The root's own tags are not written: it starts with an empty end tag and only its children
    // are visited.
    stack.push_back({output->root, 0, {}});
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const GumboVector& children = frame.node->v.element.children;
        if (frame.next >= children.length) {
            result.html += frame.close;
            stack.pop_back();
            continue;
        }
        // `next` is advanced before the child is handled because a push below can move the stack's
        // storage and leave `frame` dangling.
        const auto* child = static_cast<const GumboNode*>(children.data[frame.next++]);
        switch (child->type) {
            case GUMBO_NODE_TEXT:
            case GUMBO_NODE_WHITESPACE:
            case GUMBO_NODE_CDATA:
                // The tree holds decoded text: a source "&lt;" is a plain "<" here and would turn
                // into markup if it were not escaped again.
                result.html += escape_html(child->v.text.text);
                break;
            case GUMBO_NODE_ELEMENT:
            case GUMBO_NODE_TEMPLATE: {
                const GumboElement& element = child->v.element;
                std::string name = element_name(element);
                if (name == "script" || name == "style") break;  // with their content, in any namespace
                // Elements inside SVG or MathML are unwrapped even when their name is listed, such
                // as an `a` within an svg.
                bool keep = element.tag_namespace == GUMBO_NAMESPACE_HTML && allowed_element(name);
                std::string close;
                if (keep) {
                    write_element_open(result.html, element, name, result.remote_images_blocked);
                    if (!is_void(name)) close = "</" + name + ">";
                }
                // Pushed even when not kept, so the content survives with an empty end tag:
                // "<form><b>x</b></form>" becomes "<b>x</b>".
                stack.push_back({child, 0, std::move(close)});
                break;
            }
            default:
                break;  // comments and the document node
        }
    }
    // The result owns copies of all its text, so the tree can go. Gumbo needs the same options
    // here because they carry the deallocator.
    gumbo_destroy_output(&options, output);
    return result;
}

// The result is plain text and may contain "<" and "&" from decoded entities, so it must be
// escaped before being placed in HTML.
std::string html_to_text(std::string_view html) {
    std::string out;
    std::size_t i = 0;
    auto block_end = [](std::string_view tag) {
        for (std::string_view b : {"p", "div", "br", "li", "tr", "h1", "h2", "h3", "h4", "h5", "h6", "table",
                                   "blockquote", "pre", "hr", "ul", "ol"})
            if (tag == b) return true;
        return false;
    };
    while (i < html.size()) {
        char c = html[i];
        if (c == '<') {
            // The tag ends at the first ">" outside quoted attribute values.
            std::size_t close = i + 1;
            // Holds the open quote character, or 0 outside quotes, so the ">" in title="a>b" does
            // not end the tag.
            char quote = 0;
            for (; close < html.size(); ++close) {
                char d = html[close];
                if (quote) {
                    if (d == quote) quote = 0;
                } else if (d == '"' || d == '\'') {
                    quote = d;
                } else if (d == '>') {
                    break;
                }
            }
            // A tag that is not closed ends the conversion, and the text gathered so far is the
            // result.
            if (close >= html.size()) break;
            std::string_view inside = html.substr(i + 1, close - i - 1);
            bool end_tag = !inside.empty() && inside.front() == '/';
            if (end_tag) inside.remove_prefix(1);
            std::size_t name_end = inside.find_first_of(" \t\r\n/>");
            std::string name = lower(inside.substr(0, name_end));
            i = close + 1;
            // Skips the content up to the end tag, which the next round handles like any other
            // tag. Without an end tag the search yields the end of the input and the loop stops.
            // Only the source side is lowered, as the searched name already is.
            if (!end_tag && (name == "script" || name == "style")) {
                std::string end_tag_text = "</" + name;
                auto rest = html.substr(i);
                auto found = std::search(rest.begin(), rest.end(), end_tag_text.begin(), end_tag_text.end(),
                                         [](char a, char b) {
                                             if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
                                             return a == b;
                                         });
                i += static_cast<std::size_t>(found - rest.begin());
                continue;
            }
            // Start and end tags both break the line, but not at the beginning or after another
            // break: "<p>a</p><p>b</p>" gives a and b on two lines with no blank line between
            // them.
            if (block_end(name) && !out.empty() && out.back() != '\n') out += '\n';
            continue;
        }
        if (c == '&') {
            std::size_t semi = html.find(';', i);
            // The distance limit keeps a stray "&" from pairing with a distant semicolon. An
            // entity not listed below is copied as written.
            if (semi != std::string_view::npos && semi - i <= 8) {
                std::string_view entity = html.substr(i + 1, semi - i - 1);
                const char* text = entity == "amp" ? "&" : entity == "lt" ? "<" : entity == "gt" ? ">"
                                 : entity == "quot" ? "\"" : entity == "apos" || entity == "#39" ? "'"
                                 : entity == "nbsp" ? " " : nullptr;
                if (text) {
                    out += text;
                    // Moves past the entity, so a decoded "<" is not read again as the start of a
                    // tag.
                    i = semi + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

}  // namespace brelin::mail
