#include "core/pretty/script.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brelin::pretty {
namespace {

enum class Kind : std::uint8_t { Blank, LineBreak, Word, String, BlockComment, LineComment, Regex, Punct };

// Positions and counts are kept in 32 bits (scripts are far below 4 GiB; larger ones are not laid out), so
// that the per-token tables of a hostile megabyte stay small.
using Index = std::uint32_t;
constexpr std::size_t kMaxScriptBytes = std::numeric_limits<Index>::max() - 1;

// A token's text runs up to the next token's start; the list ends with one more entry, at the script's end.
// Eight bytes a token: a hostile megabyte is a million of them, and the memory first touched is much of the
// time a layout takes.
struct Token {
    Index start;
    Kind kind;
};

// What the tokenizer finds at a position.
struct Scanned {
    std::size_t start;
    std::size_t end;
    Kind kind;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr Index kNoMatch = std::numeric_limits<Index>::max();
// Brackets look for their opener among this many entries of the stack, so pairing stays linear.
constexpr std::size_t kPairingReach = 64;
constexpr std::size_t kMaxTemplateNesting = 200;
// Indentation written for deeper levels stays here: a page of nothing but brackets must not blow the output
// up quadratically.
constexpr std::size_t kMaxIndentLevel = 200;
constexpr std::size_t kBrokenBraceBytes = 65;

bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_word_start(unsigned char c) {
    return is_letter(c) || c == '_' || c == '$' || c == '#' || c == '\\' || c >= 0x80;
}
bool is_word_char(unsigned char c) {
    return is_word_start(c) || is_digit(c);
}
bool is_blank(unsigned char c) {
    return c == '\t' || c == '\v' || c == '\f' || c == ' ';
}

// Words after which a "/" starts a regular expression and which do not make an operand.
constexpr std::array<std::string_view, 14> kExpressionWords{
    "in",    "of",    "do",    "new",    "void",   "case",   "else",
    "throw", "yield", "await", "return", "typeof", "delete", "instanceof"};

constexpr std::array<std::string_view, 33> kOperators{
    ">>>=", "...", "===", "!==", "**=", "<<=", ">>=", ">>>", "&&=", "||=", "?\?=",
    "=>",   "==",  "!=",  "<=",  ">=",  "&&",  "||",  "??",  "?.",  "++",  "--",
    "+=",   "-=",  "*=",  "/=",  "%=",  "&=",  "|=",  "^=",  "**",  "<<",  ">>"};

constexpr std::array<std::string_view, 40> kBinaryOperators{
    "=",  "==",  "===", "!=",  "!==",  "<",  "<=", ">",  ">=",  "+",   "-",    "*",  "/",  "%",
    "**", "&&",  "||",  "??",  "&",    "|",  "^",  "<<", ">>",  ">>>", "+=",   "-=", "*=", "/=",
    "%=", "**=", "&&=", "||=", "?\?=", "&=", "|=", "^=", "<<=", ">>=", ">>>=", "=>"};

// The bytes the items of a list start with, so that most tokens are ruled out by one look-up.
template <std::size_t N>
constexpr std::array<bool, 256> first_bytes(const std::array<std::string_view, N>& list) {
    std::array<bool, 256> table{};
    for (std::string_view item : list) table[static_cast<unsigned char>(item[0])] = true;
    return table;
}

// Called for nearly every token: cheap first-byte and length checks come before comparing texts.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list,
            const std::array<bool, 256>& starts) {
    if (text.empty() || !starts[static_cast<unsigned char>(text[0])]) return false;
    for (std::string_view item : list) {
        if (item.size() == text.size() && item[0] == text[0] && item == text) return true;
    }
    return false;
}

constexpr auto kExpressionWordStarts = first_bytes(kExpressionWords);
constexpr auto kOperatorStarts = first_bytes(kOperators);
constexpr auto kBinaryOperatorStarts = first_bytes(kBinaryOperators);

bool is_expression_word(std::string_view text) {
    return one_of(text, kExpressionWords, kExpressionWordStarts);
}
bool is_binary_operator(std::string_view text) {
    return one_of(text, kBinaryOperators, kBinaryOperatorStarts);
}

class Tokenizer {
  public:
    explicit Tokenizer(std::string_view src) : s_(src) {}

    std::vector<Token> run() {
        std::vector<Token> tokens;
        // At most one token per byte; pages not written to cost nothing, and the list never moves.
        tokens.reserve(s_.size() + 1);
        std::size_t prev_sig = kNone;
        std::size_t i = 0;
        while (i < s_.size()) {
            const Scanned t = next(i, tokens, prev_sig);
            if (t.kind != Kind::Blank && t.kind != Kind::LineBreak && t.kind != Kind::BlockComment &&
                t.kind != Kind::LineComment) {
                prev_sig = tokens.size();
            }
            tokens.push_back({static_cast<Index>(t.start), t.kind});
            i = t.end;
        }
        tokens.push_back({static_cast<Index>(s_.size()), Kind::Blank});
        return tokens;
    }

  private:
    unsigned char at(std::size_t i) const { return i < s_.size() ? static_cast<unsigned char>(s_[i]) : 0; }

    std::size_t skip_string(std::size_t i) const {
        const unsigned char quote = at(i);
        ++i;
        while (i < s_.size()) {
            const unsigned char c = at(i);
            if (c == '\\') {
                i += 2;
                continue;
            }
            if (c == '\n') return i;
            ++i;
            if (c == quote) return i;
        }
        return s_.size();
    }

    // A template literal with its ${…} expressions, nested templates included; without recursion.
    std::size_t skip_template(std::size_t i) const {
        struct Frame {
            bool in_template;
            std::size_t braces;
        };
        std::vector<Frame> frames{{true, 0}};
        std::size_t templates = 1;
        ++i;
        while (i < s_.size()) {
            const unsigned char c = at(i);
            Frame& top = frames.back();
            if (top.in_template) {
                if (c == '\\') {
                    i += 2;
                } else if (c == '`') {
                    frames.pop_back();
                    --templates;
                    ++i;
                    if (frames.empty()) return i;
                } else if (c == '$' && at(i + 1) == '{') {
                    frames.push_back({false, 0});
                    i += 2;
                } else {
                    ++i;
                }
                continue;
            }
            if (c == '"' || c == '\'') {
                i = skip_string(i);
            } else if (c == '/' && at(i + 1) == '/') {
                while (i < s_.size() && at(i) != '\n') ++i;
            } else if (c == '/' && at(i + 1) == '*') {
                const std::size_t close = s_.find("*/", i + 2);
                if (close == std::string_view::npos) return s_.size();
                i = close + 2;
            } else if (c == '`') {
                if (templates >= kMaxTemplateNesting) return s_.size();
                frames.push_back({true, 0});
                ++templates;
                ++i;
            } else if (c == '{') {
                ++top.braces;
                ++i;
            } else if (c == '}') {
                if (top.braces == 0) {
                    frames.pop_back();
                } else {
                    --top.braces;
                }
                ++i;
            } else {
                ++i;
            }
        }
        return s_.size();
    }

    // `i`: where the token after the ones in `tokens` starts.
    bool regex_allowed(const std::vector<Token>& tokens, std::size_t prev_sig, std::size_t i) const {
        if (prev_sig == kNone) return true;
        const Token& p = tokens[prev_sig];
        const std::size_t end = prev_sig + 1 < tokens.size() ? tokens[prev_sig + 1].start : i;
        const std::string_view text = s_.substr(p.start, end - p.start);
        if (p.kind == Kind::Punct) return text[0] != ')' && text[0] != ']';
        if (p.kind == Kind::Word) return is_expression_word(text);
        return false;
    }

    // The end of a regular expression starting at `i`, or kNone when its line ends first.
    //
    // A line of many slashes that might each start one ("(/[" repeated) would be rescanned to its end from
    // every slash. The scan is a function of the position and whether it is inside a class, so every state
    // it passes is marked: a later scan that reaches a marked state fails as the first one did. A scan that
    // succeeds marks only bytes inside its own token, which no later scan visits, so marking eagerly is
    // sound and every state is scanned at most once.
    std::size_t scan_regex(std::size_t i) {
        if (scanned_.empty()) scanned_.assign(2 * s_.size(), false);
        bool in_class = false;
        ++i;
        while (i < s_.size()) {
            const std::size_t state = 2 * i + (in_class ? 1 : 0);
            if (scanned_[state]) return kNone;
            scanned_[state] = true;
            const unsigned char c = at(i);
            if (c == '\n' || c == '\r') return kNone;
            if (c == '\\') {
                if (at(i + 1) == '\n' || at(i + 1) == '\r' || i + 1 >= s_.size()) return kNone;
                i += 2;
                continue;
            }
            if (c == '[') {
                in_class = true;
            } else if (c == ']') {
                in_class = false;
            } else if (c == '/' && !in_class) {
                ++i;
                while (is_letter(at(i))) ++i;
                return i;
            }
            ++i;
        }
        return kNone;
    }

    Scanned next(std::size_t i, const std::vector<Token>& tokens, std::size_t prev_sig) {
        const unsigned char c = at(i);
        if (c == '\n') return {i, i + 1, Kind::LineBreak};
        if (c == '\r' && at(i + 1) == '\n') return {i, i + 2, Kind::LineBreak};
        if (is_blank(c) || c == '\r') {
            std::size_t j = i;
            while (j < s_.size() && (is_blank(at(j)) || (at(j) == '\r' && at(j + 1) != '\n'))) ++j;
            return {i, j, Kind::Blank};
        }
        if (c == '"' || c == '\'') return {i, skip_string(i), Kind::String};
        if (c == '`') return {i, skip_template(i), Kind::String};
        if (c == '/' && at(i + 1) == '*') {
            const std::size_t close = s_.find("*/", i + 2);
            return {i, close == std::string_view::npos ? s_.size() : close + 2, Kind::BlockComment};
        }
        if (c == '/' && at(i + 1) == '/') {
            std::size_t j = i;
            while (j < s_.size() && at(j) != '\n') ++j;
            if (j < s_.size() && j > i && at(j - 1) == '\r') --j;
            return {i, j, Kind::LineComment};
        }
        if (c == '/' && regex_allowed(tokens, prev_sig, i)) {
            const std::size_t end = scan_regex(i);
            if (end != kNone) return {i, end, Kind::Regex};
            return {i, i + 1, Kind::Punct};
        }
        if (is_digit(c) || (c == '.' && is_digit(at(i + 1)))) {
            const bool hex = c == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X');
            std::size_t j = i + 1;
            while (j < s_.size()) {
                const unsigned char d = at(j);
                if (is_word_char(d) || d == '.') {
                    ++j;
                } else if ((d == '+' || d == '-') && !hex && (at(j - 1) == 'e' || at(j - 1) == 'E')) {
                    ++j;
                } else {
                    break;
                }
            }
            return {i, j, Kind::Word};
        }
        if (is_word_start(c)) {
            std::size_t j = i + 1;
            while (j < s_.size() && is_word_char(at(j))) ++j;
            return {i, j, Kind::Word};
        }
        if (!kOperatorStarts[c]) return {i, i + 1, Kind::Punct};
        const std::string_view rest = s_.substr(i);
        for (std::string_view op : kOperators) {
            if (op[0] != static_cast<char>(c) || !rest.starts_with(op)) continue;
            if (op == "?." && is_digit(at(i + 2))) continue;
            return {i, i + op.size(), Kind::Punct};
        }
        // One character; a multi-byte character is never split (only ASCII reaches here).
        return {i, i + 1, Kind::Punct};
    }

    std::string_view s_;
    // Regular-expression scan states already passed, two per byte (outside and inside a class).
    std::vector<bool> scanned_;
};

struct Brace {
    bool paired : 1 = false;
    bool broken : 1 = false;
    bool object : 1 = false;
    bool empty : 1 = true;
};

class Writer {
  public:
    Writer(std::string_view src, std::string_view prefix, std::vector<Token> tokens, IndentBudget& budget,
           std::string& out)
        : s_(src), prefix_(prefix), t_(std::move(tokens)), n_(t_.size() - 1), budget_(budget), out_(out) {}

    void run() {
        pair_brackets();
        write();
    }

  private:
    std::size_t length(std::size_t i) const { return t_[i + 1].start - t_[i].start; }
    std::string_view text(std::size_t i) const { return s_.substr(t_[i].start, length(i)); }
    // The token paired with bracket `i`, or kNone.
    std::size_t match(std::size_t i) const { return match_[i] == kNoMatch ? kNone : match_[i]; }
    bool is_punct(std::size_t i, std::string_view p) const {
        return t_[i].kind == Kind::Punct && text(i) == p;
    }
    bool is_word(std::size_t i, std::string_view w) const { return t_[i].kind == Kind::Word && text(i) == w; }
    static bool significant(Kind k) {
        return k != Kind::Blank && k != Kind::LineBreak && k != Kind::BlockComment && k != Kind::LineComment;
    }
    bool is_opener(std::size_t i) const {
        return t_[i].kind == Kind::Punct && length(i) == 1 &&
               (s_[t_[i].start] == '(' || s_[t_[i].start] == '[' || s_[t_[i].start] == '{');
    }
    char closer_of(char opener) const { return opener == '(' ? ')' : opener == '[' ? ']' : '}'; }

    // Pairs brackets and classifies each paired "{". Content measures are differences of running counts
    // taken when the opener was pushed, so that deep nesting stays linear.
    void pair_brackets() {
        const std::size_t n = n_;
        match_.assign(n, kNoMatch);
        braces_.assign(n, Brace{});

        std::vector<Open>& stack = stack_;
        // Untouched pages cost nothing; growing would copy a deep stack again and again. Writing uses the
        // stack next.
        stack.reserve(n);
        Index forcing = 0;  // line breaks, line comments and ";" so far
        Index bytes = 0;    // bytes of tokens other than blanks so far
        std::size_t prev_sig = kNone;
        for (std::size_t i = 0; i < n; ++i) {
            const Kind k = t_[i].kind;
            if (k == Kind::Punct && length(i) == 1) {
                const char c = s_[t_[i].start];
                if (c == '(' || c == '[' || c == '{') {
                    if (c == '{') braces_[i].object = opens_object_literal(prev_sig);
                    Open open;
                    open.token = static_cast<Index>(i);
                    open.forcing = forcing;
                    open.bytes = bytes + 1;
                    stack.push_back(open);
                } else if (c == ')' || c == ']' || c == '}') {
                    const std::size_t reach = std::min(stack.size(), kPairingReach);
                    for (std::size_t r = 0; r < reach; ++r) {
                        const std::size_t pos = stack.size() - 1 - r;
                        const Open& open = stack[pos];
                        if (closer_of(s_[t_[open.token].start]) != c) continue;
                        match_[open.token] = static_cast<Index>(i);
                        match_[i] = open.token;
                        if (c == '}') {
                            Brace& b = braces_[open.token];
                            const Index content_bytes = bytes - open.bytes;
                            b.paired = true;
                            b.broken = forcing > open.forcing || content_bytes >= kBrokenBraceBytes;
                            b.empty = content_bytes == 0;
                        }
                        stack.resize(pos);
                        break;
                    }
                }
            }
            if (k == Kind::LineBreak || k == Kind::LineComment || is_punct(i, ";")) ++forcing;
            if (k != Kind::Blank) bytes += length(i);
            if (significant(k)) prev_sig = i;
        }
        stack.clear();
    }

    // The first significant token from `i` on, or kNone. Each run of other tokens is passed by one call
    // only (the ";" just before it), so the calls stay linear together.
    std::size_t next_significant(std::size_t i) const {
        while (i < n_ && !significant(t_[i].kind)) ++i;
        return i < n_ ? i : kNone;
    }

    // `prev_sig`: the significant token before the "{".
    bool opens_object_literal(std::size_t prev_sig) const {
        if (prev_sig == kNone) return false;
        if (is_word(prev_sig, "return")) return true;
        if (t_[prev_sig].kind != Kind::Punct) return false;
        const std::string_view x = text(prev_sig);
        return x == "(" || x == "," || x == ":" || x == "=" || x == "?" || x == "[" || x == "||" ||
               x == "&&" || x == "??";
    }

    // The layout of a paired "{", or nullptr.
    const Brace* brace(std::size_t opener) const {
        return braces_[opener].paired ? &braces_[opener] : nullptr;
    }

    bool is_operand(std::size_t p, bool before_plus_minus) const {
        if (p == kNone) return false;
        switch (t_[p].kind) {
            case Kind::Word:
                return !is_expression_word(text(p));
            case Kind::String:
            case Kind::Regex:
                return true;
            case Kind::Punct: {
                const std::string_view x = text(p);
                if (x == ")" || x == "]" || x == "++" || x == "--") return true;
                return x == "}" && !before_plus_minus;
            }
            default:
                return false;
        }
    }


    Index& pending_conditionals() {
        return stack_.empty() ? top_conditionals_ : stack_.back().pending_conditionals;
    }

    bool innermost_is(char c) const { return !stack_.empty() && s_[t_[stack_.back().token].start] == c; }

    const Brace* innermost_brace() const { return innermost_is('{') ? brace(stack_.back().token) : nullptr; }

    // Lines go straight into the output: its start (after a blank line held back) once the line's first
    // token and so its level are known, then the tokens, then the line feed.
    void start_line() {
        if (blank_line_held_) out_ += '\n';
        blank_line_held_ = false;
        const std::size_t indent = std::min(level_, kMaxIndentLevel) * 2;
        if (budget_.take(prefix_.size() + indent)) {
            out_.append(prefix_);
            out_.append(indent, ' ');
        }
        line_text_ = out_.size();
        line_empty_ = false;
    }

    void flush() {
        std::size_t end = out_.size();
        while (end > line_text_ &&
               (is_blank(static_cast<unsigned char>(out_[end - 1])) || out_[end - 1] == '\r'))
            --end;
        out_.resize(end);
        out_ += '\n';
        line_empty_ = true;
        wrote_line_ = true;
    }

    enum class Role : std::uint8_t { Other, Binary, Unary, Conditional, ObjectColon };

    // `b`: the token being written; `a`: the one before it.
    bool wants_space(std::size_t a, std::size_t b) const {
        const Role role_a = role_before_;
        const Role role_b = role_;
        const std::string_view ta = text(a);
        const std::string_view tb = text(b);
        const Kind ka = t_[a].kind;
        const Kind kb = t_[b].kind;
        const bool a_punct = ka == Kind::Punct;
        const bool b_punct = kb == Kind::Punct;

        // Never.
        if (a_punct && (ta == "(" || ta == "[" || ta == "." || ta == "?." || ta == "..." || ta == "!" ||
                        ta == "~" || role_a == Role::Unary)) {
            return false;
        }
        if (b_punct && (tb == ")" || tb == "]" || tb == "," || tb == ";" || tb == ".")) return false;
        if (b_punct && tb == "(" && ka == Kind::Word) {
            return ta == "if" || ta == "for" || ta == "while" || ta == "switch" || ta == "catch" ||
                   ta == "with";
        }
        const bool b_after_brace_keyword = tb == "else" || tb == "catch" || tb == "finally" || tb == "while";
        if (kb == Kind::Word && a_punct && (ta == "]" || ta == "}"))
            return ta == "}" && b_after_brace_keyword;

        // Around operators.
        if (role_a == Role::Binary || role_a == Role::Conditional || role_a == Role::ObjectColon)
            return true;
        if (role_b == Role::Binary || role_b == Role::Conditional) return true;

        if (a_punct && (ta == "," || ta == "{" || ta == ";")) {
            return !(b_punct && (tb == ")" || tb == "]" || tb == "}" || tb == "," || tb == ";" || tb == "."));
        }
        if (b_punct && tb == "}") {
            const Brace* br = match(b) == kNone ? nullptr : brace(match(b));
            if (br != nullptr && !br->broken && !br->empty) return true;
        }
        if (b_punct && tb == "{" && (ka == Kind::Word || ka == Kind::String || (a_punct && ta == ")"))) {
            return true;
        }
        if (a_punct && ta == ")") {
            return kb == Kind::Word || kb == Kind::String || kb == Kind::LineComment ||
                   (b_punct && tb == "{");
        }
        if (ka == Kind::Word && (ta == "else" || ta == "try" || ta == "finally" || ta == "do")) return true;
        if (kb == Kind::Word && b_after_brace_keyword && a_punct && ta == "}") return true;
        return false;
    }

    void write() {
        const std::size_t n = n_;
        std::size_t prev_sig = kNone;
        std::size_t prev_visible = kNone;  // the last token that is neither blank nor a line break
        bool want_break = false;

        for (std::size_t i = 0; i < n; ++i) {
            role_before_ = role_;
            role_ = Role::Other;
            const Token& tok = t_[i];
            if (tok.kind == Kind::LineBreak) {
                if (!line_empty_) {
                    flush();
                } else if (wrote_line_ && !blank_line_held_) {
                    // Written before the next line only: the layout ends with no blank lines.
                    blank_line_held_ = true;
                }
                want_break = false;
                prev_visible = kNone;
                continue;
            }
            if (tok.kind == Kind::Blank) {
                if (!line_empty_ && !want_break) out_.append(text(i));
                continue;
            }
            if (tok.kind == Kind::LineComment && want_break) {
                // A comment at a line end the layout made stays on that line.
                out_ += ' ';
                out_.append(text(i));
                continue;
            }
            if (want_break) {
                flush();
                want_break = false;
            }

            const std::string_view x = text(i);
            const bool punct = tok.kind == Kind::Punct;

            // Breaks before this token.
            if (punct && x == "}" && match(i) != kNone) {
                const Brace* br = brace(match(i));
                if (br != nullptr && br->broken && !line_empty_) flush();
            }
            if ((tok.kind == Kind::Word || tok.kind == Kind::BlockComment) && !line_empty_ &&
                prev_visible != kNone && is_punct(prev_visible, "}") && match(prev_visible) != kNone) {
                const Brace* br = brace(match(prev_visible));
                const bool joins =
                    tok.kind == Kind::Word && (x == "else" || x == "catch" || x == "finally" ||
                                               x == "while" || x == "in" || x == "of" || x == "instanceof");
                if (br != nullptr && !br->object && !joins) flush();
            }

            // Closing brackets return to the level of the line that opened them.
            std::size_t opener_level = kNone;
            if (punct && (x == ")" || x == "]" || x == "}") && match(i) != kNone) {
                while (!stack_.empty()) {
                    const Open e = stack_.back();
                    stack_.pop_back();
                    if (e.token == match(i)) {
                        opener_level = e.level;
                        break;
                    }
                }
            }

            // The role of operators decides the spaces around them.
            if (punct) {
                if (is_binary_operator(x)) {
                    role_ = is_operand(prev_sig, x == "+" || x == "-") ? Role::Binary : Role::Unary;
                } else if (x == "?" && is_operand(prev_sig, false)) {
                    role_ = Role::Conditional;
                    ++pending_conditionals();
                } else if (x == ":") {
                    if (pending_conditionals() > 0) {
                        role_ = Role::Conditional;
                        --pending_conditionals();
                    } else if (const Brace* br = innermost_brace(); br != nullptr && br->object) {
                        role_ = Role::ObjectColon;
                    }
                }
            }

            if (line_empty_) {
                level_ = opener_level != kNone ? opener_level : stack_.empty() ? 0 : stack_.back().level + 1;
                start_line();
            } else if (i > 0 && t_[i - 1].kind != Kind::Blank && t_[i - 1].kind != Kind::LineBreak &&
                       !is_blank(static_cast<unsigned char>(out_.back())) && wants_space(i - 1, i)) {
                out_ += ' ';
            }
            out_.append(x);

            if (punct && is_opener(i)) {
                Open open;
                open.token = static_cast<Index>(i);
                open.level = static_cast<Index>(level_);
                open.pending_conditionals = 0;
                stack_.push_back(open);
            }

            // Breaks after this token.
            if (punct && x == "{" && match(i) != kNone) {
                const Brace* br = brace(i);
                if (br != nullptr && br->broken) want_break = true;
            } else if (punct && x == ";") {
                const std::size_t next = next_significant(i + 1);
                const bool else_follows = next != kNone && is_word(next, "else");
                if ((stack_.empty() || innermost_is('{')) && !else_follows) want_break = true;
            } else if (punct && x == ",") {
                const Brace* br = innermost_brace();
                if (br != nullptr && br->broken && br->object) want_break = true;
            }

            if (significant(tok.kind)) prev_sig = i;
            prev_visible = i;
        }
        if (!line_empty_) flush();
    }

    std::string_view s_;
    std::string_view prefix_;
    std::vector<Token> t_;
    std::size_t n_;  // tokens, the entry at the end not counted
    std::vector<Index> match_;  // the paired bracket, or kNoMatch
    std::vector<Brace> braces_;
    // The role of the token being written and of the one before it: the spaces between them depend on both.
    Role role_ = Role::Other;
    Role role_before_ = Role::Other;
    IndentBudget& budget_;

    // An open bracket. Pairing keeps with it the counts up to and including it, writing the level of its line
    // and the conditionals inside it still waiting for their ":". Both use `stack_`, one after the other, so
    // that the memory of a deep stack is touched once.
    struct Open {
        Index token;
        union {
            Index forcing;  // line breaks, line comments and ";"
            Index level;
        };
        union {
            Index bytes;  // bytes of tokens other than blanks
            Index pending_conditionals;
        };
    };
    std::vector<Open> stack_;
    Index top_conditionals_ = 0;
    std::string& out_;
    std::size_t line_text_ = 0;  // where the current line's text starts in `out_`
    bool line_empty_ = true;
    bool wrote_line_ = false;
    bool blank_line_held_ = false;
    std::size_t level_ = 0;
};

}  // namespace

void format_script(std::string_view script, std::string_view prefix, IndentBudget& budget, std::string& out) {
    Writer(script, prefix, Tokenizer(script).run(), budget, out).run();
}

std::string format_script(std::string_view script, std::string_view prefix) {
    IndentBudget budget = IndentBudget::for_input(script.size());
    std::string out;
    out.reserve(layout_room(script.size()));
    format_script(script, prefix, budget, out);
    return out;
}

}  // namespace brelin::pretty
