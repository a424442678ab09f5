#include "core/pretty/script.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brelin::pretty {
namespace {

enum class Kind : std::uint8_t { Blank, LineBreak, Word, String, BlockComment, LineComment, Regex, Punct };

// Positions, counts and bracket numbers are kept in 32 bits (larger scripts are not laid out), so that the
// stacks of a hostile megabyte stay small.
using Index = std::uint32_t;
constexpr std::size_t kMaxBytes = std::numeric_limits<Index>::max();

// A token: its kind and its text, which is never changed.
struct Token {
    Index start = 0;
    Index end = 0;
    Kind kind = Kind::Blank;

    Token() = default;
    Token(std::size_t from, std::size_t to, Kind k)
        : start(static_cast<Index>(from)), end(static_cast<Index>(to)), kind(k) {}
    std::size_t size() const { return end - start; }
};

bool significant(Kind k) {
    return k != Kind::Blank && k != Kind::LineBreak && k != Kind::BlockComment && k != Kind::LineComment;
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Brackets look for their opener among this many entries of the stack, so pairing stays linear.
constexpr std::size_t kPairingReach = 64;
constexpr std::size_t kMaxTemplateNesting = 200;
// Indentation written for deeper levels stays here: a page of nothing but brackets must not blow the output
// up quadratically.
constexpr std::size_t kMaxIndentLevel = 200;
constexpr std::size_t kBrokenBraceBytes = 65;

constexpr bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
constexpr bool is_letter(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_word_start(unsigned char c) {
    return is_letter(c) || c == '_' || c == '$' || c == '#' || c == '\\' || c >= 0x80;
}
constexpr bool is_word_char(unsigned char c) {
    return is_word_start(c) || is_digit(c);
}
constexpr bool is_blank(unsigned char c) {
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

// For each byte, the operators that start with it, as bits in the order of the list (longest first).
constexpr std::array<std::uint64_t, 256> kOperatorsByFirstByte = [] {
    static_assert(kOperators.size() <= 64);
    std::array<std::uint64_t, 256> table{};
    for (std::size_t k = 0; k < kOperators.size(); ++k)
        table[static_cast<unsigned char>(kOperators[k][0])] |= std::uint64_t{1} << k;
    return table;
}();

// The bytes that are a token of their own whatever follows (brackets, ";", "," and the like): most tokens of
// a hostile script are, and they skip the tokenizer's other checks.
constexpr std::array<bool, 256> kSingleBytePunct = [] {
    std::array<bool, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const auto c = static_cast<unsigned char>(b);
        table[c] = c != '\n' && c != '\r' && !is_blank(c) && c != '"' && c != '\'' && c != '`' && c != '/' &&
                   c != '.' && !is_word_char(c) && !kOperatorStarts[c];
    }
    return table;
}();

bool is_expression_word(std::string_view text) {
    return one_of(text, kExpressionWords, kExpressionWordStarts);
}
bool is_binary_operator(std::string_view text) {
    return one_of(text, kBinaryOperators, kBinaryOperatorStarts);
}

// What the tokenizer finds at a position: sixteen bytes, handed back in registers.
struct Scanned {
    std::size_t end;
    Kind kind;
};

class Tokenizer {
  public:
    // `scanned`: room for the regular-expression scan states, emptied here; tokenizing the script again with
    // it gives the same tokens.
    Tokenizer(std::string_view src, std::vector<bool>& scanned) : s_(src), scanned_(scanned) {
        scanned_.clear();
    }

    bool done() const { return i_ >= s_.size(); }

    Token next() {
        const Scanned t = scan(i_);
        last_ = Token(i_, t.end, t.kind);
        if (significant(last_.kind)) last_sig_ = last_;
        i_ = last_.end;
        return last_;
    }
    // The token `next` gave last.
    const Token& last() const { return last_; }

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

    bool regex_allowed() const {
        if (last_sig_.kind == Kind::Blank) return true;  // none yet
        const std::string_view text = s_.substr(last_sig_.start, last_sig_.size());
        if (last_sig_.kind == Kind::Punct) return text[0] != ')' && text[0] != ']';
        if (last_sig_.kind == Kind::Word) return is_expression_word(text);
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

    // The end and kind of the token at `i`.
    Scanned scan(std::size_t i) {
        const unsigned char c = at(i);
        if (kSingleBytePunct[c]) return {i + 1, Kind::Punct};
        if (c == '\n') return {i + 1, Kind::LineBreak};
        if (c == '\r' && at(i + 1) == '\n') return {i + 2, Kind::LineBreak};
        if (is_blank(c) || c == '\r') {
            std::size_t j = i;
            while (j < s_.size() && (is_blank(at(j)) || (at(j) == '\r' && at(j + 1) != '\n'))) ++j;
            return {j, Kind::Blank};
        }
        if (c == '"' || c == '\'') return {skip_string(i), Kind::String};
        if (c == '`') return {skip_template(i), Kind::String};
        if (c == '/' && at(i + 1) == '*') {
            const std::size_t close = s_.find("*/", i + 2);
            return {close == std::string_view::npos ? s_.size() : close + 2, Kind::BlockComment};
        }
        if (c == '/' && at(i + 1) == '/') {
            std::size_t j = i;
            while (j < s_.size() && at(j) != '\n') ++j;
            if (j < s_.size() && j > i && at(j - 1) == '\r') --j;
            return {j, Kind::LineComment};
        }
        if (c == '/' && regex_allowed()) {
            const std::size_t end = scan_regex(i);
            if (end != kNone) return {end, Kind::Regex};
            return {i + 1, Kind::Punct};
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
            return {j, Kind::Word};
        }
        if (is_word_start(c)) {
            std::size_t j = i + 1;
            while (j < s_.size() && is_word_char(at(j))) ++j;
            return {j, Kind::Word};
        }
        if (!kOperatorStarts[c]) return {i + 1, Kind::Punct};
        const std::string_view rest = s_.substr(i);
        for (std::uint64_t left = kOperatorsByFirstByte[c]; left != 0; left &= left - 1) {
            const std::string_view op = kOperators[static_cast<std::size_t>(std::countr_zero(left))];
            if (!rest.starts_with(op)) continue;
            if (op == "?." && is_digit(at(i + 2))) continue;
            return {i + op.size(), Kind::Punct};
        }
        // One character; a multi-byte character is never split (only ASCII reaches here).
        return {i + 1, Kind::Punct};
    }

    std::string_view s_;
    std::size_t i_ = 0;
    Token last_;
    Token last_sig_;  // the last significant token; a blank one while there is none
    // Regular-expression scan states already passed, two per byte (outside and inside a class).
    std::vector<bool>& scanned_;
};

// What pairing learns of each bracket, one byte each in the order of the script; writing reads them in the
// same order. An opener keeps its kind in the low two bits and, once a "{" is paired, its layout; a closer
// whether it found its opener and, in the low six bits, how many unpaired openers it passes on the way.
// A byte per bracket instead of tables per token: a hostile megabyte is a million tokens, and the memory
// first touched is most of the time a layout takes.
using Bracket = std::uint8_t;
constexpr Bracket kParen = 1;
constexpr Bracket kSquare = 2;
constexpr Bracket kCurly = 3;
constexpr Bracket kKindBits = 3;
constexpr Bracket kPaired = 1 << 2;
constexpr Bracket kBroken = 1 << 3;
constexpr Bracket kObject = 1 << 4;
constexpr Bracket kEmpty = 1 << 5;
constexpr Bracket kMatched = 1 << 7;
constexpr Bracket kPassedBits = 63;
static_assert(kPairingReach - 1 <= kPassedBits);

Bracket bracket_kind(char c) {
    switch (c) {
        case '(':
        case ')':
            return kParen;
        case '[':
        case ']':
            return kSquare;
        case '{':
        case '}':
            return kCurly;
        default:
            return 0;
    }
}
bool opens(char c) {
    return c == '(' || c == '[' || c == '{';
}

constexpr std::array<std::uint8_t, 256> kBracketClass = [] {
    std::array<std::uint8_t, 256> table{};
    table['('] = table['['] = 1;
    table['{'] = 2;
    table[')'] = table[']'] = table['}'] = 3;
    return table;
}();

// Lays a script out in two passes over its tokens, tokenized afresh for each so that no per-token table is
// kept: the first pairs the brackets, the second writes.
class Writer {
  public:
    Writer(std::string_view src, std::string_view prefix, IndentBudget& budget, std::string& out)
        : s_(src), prefix_(prefix), budget_(budget), out_(out) {}

    void run() {
        pair_brackets();
        write();
    }

  private:
    std::string_view text(const Token& t) const { return s_.substr(t.start, t.size()); }
    bool is_punct(const Token& t, std::string_view p) const { return t.kind == Kind::Punct && text(t) == p; }
    // The kind of a bracket token, 0 for any other token.
    Bracket bracket_of(const Token& t) const {
        return t.kind == Kind::Punct && t.size() == 1 ? bracket_kind(s_[t.start]) : 0;
    }

    // Pairs brackets and classifies each paired "{". Content measures are differences of running counts
    // taken when the opener was pushed, so that deep nesting stays linear.
    void pair_brackets() {
        // Room for every bracket byte, so that the lists never move, and no more: memory the allocator has
        // to fetch anew is much of the time a large layout takes.
        // Bytes by what they may open or close: other, "(" or "[", "{", a closer.
        std::size_t curlies = 0;
        std::size_t openers = 0;
        std::size_t closers = 0;
        for (const char c : s_) {
            const std::uint8_t b = kBracketClass[static_cast<unsigned char>(c)];
            curlies += b == 2;
            openers += b == 1 || b == 2;
            closers += b == 3;
        }
        brackets_.reserve(openers + closers);
        stack_.reserve(openers);
        std::vector<Index> open;  // the numbers of the openers not yet paired
        open.reserve(openers);
        struct Counts {
            Index forcing;
            Index bytes;
        };
        std::vector<Counts> curly;  // for each "{" in `open`: the counts up to and including it
        curly.reserve(curlies);
        Index forcing = 0;  // line breaks, line comments and ";" so far
        Index bytes = 0;    // bytes of tokens other than blanks so far
        Token prev_sig;     // a blank one while there is none
        Tokenizer tokens(s_, scanned_);
        while (!tokens.done()) {
            const Token t = tokens.next();
            const Kind k = t.kind;
            if (const Bracket kind = bracket_of(t); kind != 0 && opens(s_[t.start])) {
                Bracket b = kind;
                if (kind == kCurly) {
                    if (opens_object_literal(prev_sig)) b |= kObject;
                    curly.push_back({forcing, bytes + 1});
                }
                open.push_back(static_cast<Index>(brackets_.size()));
                brackets_.push_back(b);
            } else if (kind != 0) {
                Bracket closer = 0;
                const std::size_t reach = std::min(open.size(), kPairingReach);
                std::size_t curly_passed = 0;
                for (std::size_t r = 0; r < reach; ++r) {
                    const std::size_t pos = open.size() - 1 - r;
                    Bracket& opener = brackets_[open[pos]];
                    if ((opener & kKindBits) != kind) {
                        if ((opener & kKindBits) == kCurly) ++curly_passed;
                        continue;
                    }
                    closer = static_cast<Bracket>(kMatched | r);
                    if (kind == kCurly) {
                        const Counts at_open = curly[curly.size() - 1 - curly_passed];
                        const Index content_bytes = bytes - at_open.bytes;
                        opener |= kPaired;
                        if (forcing > at_open.forcing || content_bytes >= kBrokenBraceBytes)
                            opener |= kBroken;
                        if (content_bytes == 0) opener |= kEmpty;
                        ++curly_passed;
                    }
                    curly.resize(curly.size() - curly_passed);
                    open.resize(pos);
                    break;
                }
                brackets_.push_back(closer);
            }
            if (k == Kind::LineBreak || k == Kind::LineComment || is_punct(t, ";")) ++forcing;
            if (k != Kind::Blank) bytes += static_cast<Index>(t.size());
            if (significant(k)) prev_sig = t;
        }
    }

    // Whether the first significant token from `i` on is "else". Only white space and comments are passed,
    // each run of them by one look only (the one from the ";" just before it), so the looks stay linear.
    bool else_follows(std::size_t i) const {
        const auto at = [&](std::size_t j) { return j < s_.size() ? static_cast<unsigned char>(s_[j]) : 0; };
        while (i < s_.size()) {
            const unsigned char c = at(i);
            if (c == '\n' || c == '\r' || is_blank(c)) {
                ++i;
            } else if (c == '/' && at(i + 1) == '*') {
                const std::size_t close = s_.find("*/", i + 2);
                if (close == std::string_view::npos) return false;
                i = close + 2;
            } else if (c == '/' && at(i + 1) == '/') {
                while (i < s_.size() && at(i) != '\n') ++i;
            } else {
                return s_.substr(i).starts_with("else") && !is_word_char(at(i + 4));
            }
        }
        return false;
    }

    // `prev_sig`: the significant token before the "{".
    bool opens_object_literal(const Token& prev_sig) const {
        if (prev_sig.kind == Kind::Word) return text(prev_sig) == "return";
        if (prev_sig.kind != Kind::Punct) return false;
        const std::string_view x = text(prev_sig);
        return x == "(" || x == "," || x == ":" || x == "=" || x == "?" || x == "[" || x == "||" ||
               x == "&&" || x == "??";
    }

    // `p`: a blank token when there is none.
    bool is_operand(const Token& p, bool before_plus_minus) const {
        switch (p.kind) {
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

    // An open bracket while writing: its byte from pairing and the level of the line that opened it, which
    // past the indentation cap no longer matters.
    struct Open {
        Bracket bracket;
        std::uint8_t level;
    };
    static_assert(kMaxIndentLevel < 255);

    // The conditionals still waiting for their ":" inside the innermost open bracket (or outside all).
    // Kept apart, for the brackets that have any: most have none, and every byte of the deep stack counts.
    Index& pending_conditionals() {
        const auto depth = static_cast<Index>(stack_.size());
        if (pending_.empty() || pending_.back().depth != depth) pending_.push_back({depth, 0});
        return pending_.back().count;
    }

    void pop_to(std::size_t depth) {
        stack_.resize(depth);
        while (!pending_.empty() && pending_.back().depth > depth) pending_.pop_back();
    }

    bool innermost_is(Bracket kind) const {
        return !stack_.empty() && (stack_.back().bracket & kKindBits) == kind;
    }

    // The layout of the innermost "{" if it is the innermost bracket and paired, else 0.
    Bracket innermost_brace() const {
        return innermost_is(kCurly) && (stack_.back().bracket & kPaired) ? stack_.back().bracket : 0;
    }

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

    // `b`: the token being written; `a`: the one before it; `b_opener`: for a paired "}", its opener's byte.
    bool wants_space(const Token& a, const Token& b, Bracket b_opener) const {
        const Role role_a = role_before_;
        const Role role_b = role_;
        const std::string_view ta = text(a);
        const std::string_view tb = text(b);
        const Kind ka = a.kind;
        const Kind kb = b.kind;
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
        if (role_a == Role::Binary || role_a == Role::Conditional || role_a == Role::ObjectColon) return true;
        if (role_b == Role::Binary || role_b == Role::Conditional) return true;

        if (a_punct && (ta == "," || ta == "{" || ta == ";")) {
            return !(b_punct && (tb == ")" || tb == "]" || tb == "}" || tb == "," || tb == ";" || tb == "."));
        }
        if (b_punct && tb == "}" && (b_opener & kPaired) && !(b_opener & kBroken) && !(b_opener & kEmpty))
            return true;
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
        std::size_t next_bracket = 0;
        Token prev;      // the token before this one
        Token prev_sig;  // the last significant one; blank ones while there is none
        // For the last token that is neither blank nor a line break, when it is a paired "}": its opener's
        // byte; else 0.
        Bracket prev_visible_closes = 0;
        bool want_break = false;

        Tokenizer tokens(s_, scanned_);
        for (; !tokens.done(); prev = tokens.last()) {
            const Token tok = tokens.next();
            const Bracket kind = bracket_of(tok);
            const Bracket bracket = kind != 0 ? brackets_[next_bracket++] : 0;
            role_before_ = role_;
            role_ = Role::Other;
            if (tok.kind == Kind::LineBreak) {
                if (!line_empty_) {
                    flush();
                } else if (wrote_line_ && !blank_line_held_) {
                    // Written before the next line only: the layout ends with no blank lines.
                    blank_line_held_ = true;
                }
                want_break = false;
                prev_visible_closes = 0;
                continue;
            }
            if (tok.kind == Kind::Blank) {
                if (!line_empty_ && !want_break) out_.append(text(tok));
                continue;
            }
            if (tok.kind == Kind::LineComment && want_break) {
                // A comment at a line end the layout made stays on that line.
                out_ += ' ';
                out_.append(text(tok));
                continue;
            }
            if (want_break) {
                flush();
                want_break = false;
            }

            const std::string_view x = text(tok);
            const bool punct = tok.kind == Kind::Punct;
            // A paired closer's opener: its byte and the level of its line.
            const bool closes = (bracket & kMatched) != 0;
            const std::size_t opener_depth = closes ? stack_.size() - 1 - (bracket & kPassedBits) : 0;
            const Bracket opener = closes ? stack_[opener_depth].bracket : 0;

            // Breaks before this token.
            if (kind == kCurly && closes && (opener & kPaired) && (opener & kBroken) && !line_empty_) flush();
            if ((tok.kind == Kind::Word || tok.kind == Kind::BlockComment) && !line_empty_ &&
                prev_visible_closes != 0) {
                const bool joins =
                    tok.kind == Kind::Word && (x == "else" || x == "catch" || x == "finally" ||
                                               x == "while" || x == "in" || x == "of" || x == "instanceof");
                if (!(prev_visible_closes & kObject) && !joins) flush();
            }

            // Closing brackets return to the level of the line that opened them.
            std::size_t opener_level = kNone;
            if (closes) {
                opener_level = stack_[opener_depth].level;
                pop_to(opener_depth);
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
                    } else if (innermost_brace() & kObject) {
                        role_ = Role::ObjectColon;
                    }
                }
            }

            if (line_empty_) {
                level_ = opener_level != kNone ? opener_level : stack_.empty() ? 0 : stack_.back().level + 1;
                start_line();
            } else if (prev.kind != Kind::Blank && prev.kind != Kind::LineBreak &&
                       !is_blank(static_cast<unsigned char>(out_.back())) && wants_space(prev, tok, opener)) {
                out_ += ' ';
            }
            out_.append(x);

            if (kind != 0 && opens(x[0])) {
                stack_.push_back({bracket, static_cast<std::uint8_t>(std::min(level_, kMaxIndentLevel))});
            }

            // Breaks after this token.
            if (kind == kCurly && opens(x[0])) {
                if ((bracket & kPaired) && (bracket & kBroken)) want_break = true;
            } else if (punct && x == ";") {
                if ((stack_.empty() || innermost_is(kCurly)) && !else_follows(tok.end)) want_break = true;
            } else if (punct && x == ",") {
                const Bracket br = innermost_brace();
                if ((br & kBroken) && (br & kObject)) want_break = true;
            }

            if (significant(tok.kind)) prev_sig = tok;
            prev_visible_closes = kind == kCurly && closes ? opener : 0;
        }
        if (!line_empty_) flush();
    }

    std::string_view s_;
    std::string_view prefix_;
    IndentBudget& budget_;
    std::string& out_;
    std::vector<bool> scanned_;  // the tokenizers' regular-expression scan states
    std::vector<Bracket> brackets_;
    // The role of the token being written and of the one before it: the spaces between them depend on both.
    Role role_ = Role::Other;
    Role role_before_ = Role::Other;
    std::vector<Open> stack_;
    struct Pending {
        Index depth;  // of `stack_`
        Index count;
    };
    std::vector<Pending> pending_;
    std::size_t line_text_ = 0;  // where the current line's text starts in `out_`
    bool line_empty_ = true;
    bool wrote_line_ = false;
    bool blank_line_held_ = false;
    std::size_t level_ = 0;
};

}  // namespace

void format_script(std::string_view script, std::string_view prefix, IndentBudget& budget, std::string& out) {
    if (script.size() >= kMaxBytes) {
        out.append(script);
        out += '\n';
        return;
    }
    Writer(script, prefix, budget, out).run();
}

std::string format_script(std::string_view script, std::string_view prefix) {
    IndentBudget budget = IndentBudget::for_input(script.size());
    std::string out;
    out.reserve(layout_room(script.size()));
    format_script(script, prefix, budget, out);
    return out;
}

}  // namespace brelin::pretty
