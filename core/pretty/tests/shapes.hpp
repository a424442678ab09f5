#pragma once
// The inputs the layout benchmarks measure, shared with the tests that pin their output: ordinary pages and
// scripts of the sizes users have, and the hostile shapes a page the model or another person wrote may hold.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace brelin::pretty::shapes {

inline std::string repeated(std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

// Minified application code of the kind generated pages carry.
inline std::string minified_script(std::size_t bytes) {
    const std::string chunk =
        "function r(e,t){if(!e)return null;const "
        "n={id:e.id,name:e.name||\"\",items:(e.items||[]).map(x=>({k:x.k,"
        "v:x.v*2}))};for(let i=0;i<t.length;i++){n.items.push({k:t[i],v:i%3?i/2:-i})}return n}"
        "document.querySelectorAll(\".row\").forEach((el,i)=>{el.addEventListener(\"click\",()=>{state.sel=i;"
        "render(state)});el.style.color=i&1?\"#333\":`hsl(${i*7},60%,40%)`});var re=/^[a-z]+\\d*$/i;";
    return repeated(chunk, bytes);
}

inline std::string page(std::size_t bytes) {
    const std::string card =
        "<section class=\"card\"><h2>Monthly <em>budget</em></h2><p>Rent, food and travel for the month, "
        "with a "
        "note on anything unusual &amp; a link to <a "
        "href=\"#more\">details</a>.</p><ul><li>Rent<li>Food<li>Travel"
        "</ul><table><tr><td>1<td>2<td>3<tr><td>4<td>5<td>6</table><div><div><span>nested</span> "
        "text</div></div>"
        "</section>\n";
    std::string body;
    while (body.size() < bytes - 4096) body += card;
    return "<!DOCTYPE html><html><head><style>body{margin:0;font:14px system-ui}.card{padding:8px;border:1px "
           "solid #ccc}@media (max-width:600px){.card{padding:4px}}</style></head><body>" +
           body + "<script>" + minified_script(2048) + "</script></body></html>";
}

// Brackets nested `depth` deep with a line break in every object.
inline std::string nested_brackets(std::size_t depth) {
    std::string script;
    for (std::size_t i = 0; i < depth; ++i) script += "f([{a:";
    script += "1";
    for (std::size_t i = 0; i < depth; ++i) script += "}])";
    return script;
}

inline std::string nested_parentheses(std::size_t depth) {
    return std::string(depth, '(') + "x" + std::string(depth, ')');
}

inline std::string nested_tags(std::size_t depth) {
    std::string source;
    for (std::size_t i = 0; i < depth; ++i) source += "<div><span>";
    return source;
}

constexpr int kHostileScripts = 3;
constexpr int kHostilePages = 4;

// The hostile script shapes, 1 MB each.
inline std::string hostile_script(int shape) {
    switch (shape) {
        case 0:  // a "/" that might start a regular expression whose line never ends it
            return repeated("(/[", 1 << 20);
        case 1:  // nested braces, each on a line of its own
            return repeated("{\n", 1 << 19) + repeated("}\n", 1 << 19);
        default:  // nested blocks of statements on one line
            return repeated("{a;", 3 << 18) + repeated("}", 1 << 18);
    }
}

// The hostile scripts inside a page's <script>, and elements past the nesting limit; 1 MB each.
inline std::string hostile_page(int shape) {
    if (shape < kHostileScripts)
        return "<!DOCTYPE html><html><body><script>" + hostile_script(shape) + "</script></body></html>";
    return repeated("<div>", 1 << 20);
}

// A script of `pieces` random pieces of code, the same for the same seed everywhere: tokens, brackets,
// slashes, quotes and line breaks in the mixes that steer the layout.
inline std::string random_script(std::uint64_t seed, std::size_t pieces) {
    static constexpr std::array<std::string_view, 48> kPieces{
        "{",   "}",  "(",    ")",      "[",     "]",     ";",   ",",   ":",     "?",      "/",    "/",
        "*",   "\\", "\"",  "'",      "`",     "${",    "\n",  "\n",  "\r\n",  " ",      "  ",   "\t",
        "=",   "+",  "-",    "++",     "=>",    "&&",    "<",   ">",   "!",     ".",      "...",  "//",
        "/*",  "*/", "a",    "foo",    "1e-5",  "return", "if", "else", "typeof", "function", "x.y", "é"};
    std::mt19937_64 random(seed);
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) out += kPieces[random() % kPieces.size()];
    return out;
}

// A page of random pieces of markup around random scripts and style sheets.
inline std::string random_page(std::uint64_t seed, std::size_t pieces) {
    static constexpr std::array<std::string_view, 20> kPieces{
        "<div>", "</div>", "<p>", "<span>", "</span>", "text ", "\n", "  ", "<!-- c -->", "<br>",
        "<pre> a\n  b</pre>", "<style>a{b:c;d{e:f}}</style>", "<li>", "<table><tr><td>", "<b>", "</b>",
        "<script type=\"text/plain\">\n  x\n    y\n</script>", "<input/>", "&amp;", "<!DOCTYPE html>"};
    std::mt19937_64 random(seed);
    std::string out;
    for (std::size_t i = 0; i < pieces; ++i) {
        if (random() % 8 == 0) {
            out += "<script>" + random_script(random(), 40) + "</script>";
        } else {
            out += kPieces[random() % kPieces.size()];
        }
    }
    return out;
}

// FNV-1a over the text: a layout's fingerprint, to pin large outputs in a test.
inline std::uint64_t fingerprint(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ULL) {
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

}  // namespace brelin::pretty::shapes
