/*
 * Decides whether a T-SQL text can run as a single read, and wraps a statement in a transaction
 * that is rolled back. `check_read_only_tsql` decodes the text and gives it to a `Scanner`, which
 * skips quoted text and comments and refuses listed keywords, text after a `;` and anything left
 * open. Where a server might split the text differently, the scanner queues a second reading from
 * that point and refuses if either reading is bad. Marks shared by the readings keep each place
 * from being scanned twice in the same state.
 */
#include "core/connectors/tsql_guard.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/unicode.hpp"

namespace brelin {

namespace {

// Entries must be lower-case ASCII, since words are lowered before the lookup and raised with
// ASCII arithmetic for the message. The longest, "opendatasource", has 14 letters; a longer one
// needs a larger `kLongest` too, or it would not be found.
constexpr std::array<std::string_view, 41> kRefused = {
    "insert",      "update",     "delete",         "merge",     "drop",    "create",    "alter",
    "truncate",    "exec",       "execute",        "grant",     "revoke",  "deny",      "backup",
    "restore",     "dbcc",       "shutdown",       "kill",      "begin",   "commit",    "rollback",
    "save",        "set",        "declare",        "use",       "bulk",    "waitfor",   "into",
    "reconfigure", "openrowset", "opendatasource", "openquery", "openxml", "writetext", "updatetext",
    "checkpoint",  "if",         "while",          "goto",      "return",  "go"};

bool is_separator_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

bool is_letter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Beyond ASCII, ICU decides, so "ünïcode_update" is one word and does not end in a separate
    // "update".
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_digit(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    const auto type = u_charType(static_cast<UChar32>(c));
    // Letter numbers and other numbers count as well, so a character such as ² continues a word
    // instead of splitting it.
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}

bool is_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool starts_word(char32_t c) {
    // A digit or `$` can continue a word but not start one. `#` and `@` belong to the word, so
    // "@set" and "#into" do not match "set" and "into".
    return is_letter(c) || c == '#' || c == '@' || c == '_';
}

bool continues_word(char32_t c) {
    return is_letter(c) || is_digit(c) || c == '#' || c == '$' || c == '@' || c == '_';
}

// A break that ends a line comment for some readers and not for others.
bool is_doubtful_break(const std::u32string& text, std::size_t i) {
    const char32_t c = text[i];
    // Before `\n` a carriage return raises no doubt, since the `\n` ends the comment in both
    // readings.
    if (c == '\r') return i + 1 >= text.size() || text[i + 1] != '\n';
    return c == 0x85 || c == 0x2028 || c == 0x2029;
}

std::optional<std::string_view> refused_keyword(const std::u32string& text, std::size_t from,
                                                std::size_t to) {
    constexpr std::size_t kLongest = 14;
    // Drops long identifiers before any lowering. The limit here is twice the exact one below, to
    // leave room should lowering change the length.
    if (to - from > kLongest * 2) return std::nullopt;
    std::u32string lower;
    for (std::size_t i = from; i < to; ++i) lower += lower_char(text[i]);
    if (lower.size() > kLongest) return std::nullopt;
    std::string ascii;
    for (char32_t c : lower) {
        // Tested after lowering, so a character that lowers to an ASCII letter still takes part in
        // the match.
        if (c >= 0x80) return std::nullopt;
        ascii += static_cast<char>(c);
    }
    auto found = std::find(kRefused.begin(), kRefused.end(), ascii);
    if (found == kRefused.end()) return std::nullopt;
    return *found;
}

// Where the server's lexer may end a number that starts at `i`: after the digits (and a fraction), after an
// exponent, after the hexadecimal digits of a binary literal.
std::vector<std::size_t> number_ends(const std::u32string& text, std::size_t i) {
    std::vector<std::size_t> ends;
    const std::size_t n = text.size();
    // "0x1SAVE" ends after "0x1", as S is no hexadecimal digit. With no digits at all the end is
    // right after the `x`.
    if (text[i] == '0' && i + 1 < n && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        std::size_t j = i + 2;
        while (j < n && is_hex_digit(text[j])) ++j;
        ends.push_back(j);
        return ends;
    }
    std::size_t j = i;
    while (j < n && is_ascii_digit(text[j])) ++j;
    if (j < n && text[j] == '.') {
        ++j;
        while (j < n && is_ascii_digit(text[j])) ++j;
    }
    ends.push_back(j);
    // The `e` may belong to the number even with no digits after it, so the place right behind it
    // is an end as well. "1.5e+3delete" gives 3, 4 and 6, and "delete" starts at 6.
    if (j < n && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        ends.push_back(k);
        if (k < n && (text[k] == '+' || text[k] == '-')) ++k;
        while (k < n && is_ascii_digit(text[k])) ++k;
        ends.push_back(k);
    }
    return ends;
}

// Good for one `run` only, because the marks stay set afterwards.
class Scanner {
  public:
    explicit Scanner(std::u32string text)
        : text_(std::move(text)), code_(text_.size() + 1), comment_(text_.size() + 1) {}

    // Every reading is scanned; the refusal found furthest to the left is the answer.
    std::optional<std::string> run() {
        pending_.push_back(0);
        std::optional<std::string> reason;
        // One past the last possible position, so the first refusal found is kept.
        std::size_t where = text_.size() + 1;
        while (!pending_.empty()) {
            // The order in which readings are taken does not change the answer, since the leftmost
            // refusal wins.
            const std::size_t start = pending_.back();
            pending_.pop_back();
            if (auto found = scan(start); found && found_at_ < where) {
                where = found_at_;
                reason = std::move(found);
            }
        }
        return reason;
    }

  private:
    // Scans one reading from `i` on, as code; a reading that reaches a place another has scanned in the
    // same state ends there, since the rest is the same.
    std::optional<std::string> scan(std::size_t i) {
        const std::size_t n = text_.size();
        while (i < n) {
            // Another reading has been here as code and has covered the rest, including any
            // refusal in it.
            if (code_[i]) return std::nullopt;
            code_[i] = true;
            found_at_ = i;
            const char32_t c = text_[i];
            if (c == '\'' || c == '"' || c == '[') {
                const char32_t close = c == '[' ? U']' : c;
                std::size_t j = i + 1;
                while (true) {
                    if (j >= n) return std::string("a quote is not closed");
                    if (text_[j] == close) {
                        // A doubled closing character stands for itself, so "[a]]b]" is one name.
                        // Nothing between the quotes is looked up as a keyword.
                        if (j + 1 < n && text_[j + 1] == close) {
                            j += 2;
                            continue;
                        }
                        break;
                    }
                    ++j;
                }
                i = j + 1;
            } else if (c == '-' && i + 1 < n && text_[i + 1] == '-') {
                std::size_t j = i + 2;
                while (j < n && text_[j] != '\n') {
                    // Comment marks are separate from code marks, because after a doubtful break
                    // the same place can be read both ways.
                    if (comment_[j]) return std::nullopt;
                    comment_[j] = true;
                    // This reading stays in the comment while the queued one starts at the break
                    // as code.
                    if (is_doubtful_break(text_, j)) pending_.push_back(j);
                    ++j;
                }
                if (j >= n) return std::nullopt;
                i = j;
            } else if (c == '/' && i + 1 < n && text_[i + 1] == '*') {
                std::size_t depth = 1;
                std::size_t j = i + 2;
                while (depth > 0) {
                    if (j + 1 >= n) return std::string("a comment is not closed");
                    if (text_[j] == '/' && text_[j + 1] == '*') {
                        ++depth;
                        j += 2;
                    } else if (text_[j] == '*' && text_[j + 1] == '/') {
                        --depth;
                        j += 2;
                    } else {
                        ++j;
                    }
                }
                i = j;
            } else if (c == ';') {
                // Only white space may follow, so a comment or a second `;` is refused as well.
                for (std::size_t j = i + 1; j < n; ++j)
                    if (!is_separator_space(text_[j])) return std::string("no `;` between statements");
                return std::nullopt;
            } else if (starts_word(c)) {
                // Takes the longest word before the lookup, so "insert_date" is compared as a
                // whole and passes.
                std::size_t j = i + 1;
                while (j < n && continues_word(text_[j])) ++j;
                if (auto keyword = refused_keyword(text_, i, j)) {
                    std::string upper(*keyword);
                    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
                    return "no " + upper;
                }
                i = j;
            } else {
                // The lexer may end a number where a word then begins ("1e1COMMIT", "0x1SAVE").
                if (is_ascii_digit(c))
                    for (std::size_t end : number_ends(text_, i))
                        if (end > i + 1) pending_.push_back(end);
                // Moves one character only, which is why an end at `i + 1` needs no queue entry.
                // In "12set" this reaches the `s`, where SET is found, while "a1set" is taken
                // whole as a word and passes.
                ++i;
            }
        }
        return std::nullopt;
    }

    // Must stay the first member: the constructor moves the text in here and then sizes both mark
    // vectors from it.
    std::u32string text_;
    std::vector<bool> code_;
    std::vector<bool> comment_;
    std::vector<std::size_t> pending_;
    std::size_t found_at_ = 0;  // where the token being scanned starts
};

}  // namespace

// Returns nothing when the statement passes and the complete message otherwise. The first word is
// not judged here.
std::optional<std::string> check_read_only_tsql(std::string_view statement) {
    auto reason = Scanner(utf8_decode(statement)).run();
    if (!reason) return std::nullopt;
    return fmt::format(
        "`query` runs one read-only statement ({}). To change data or structure use `execute`.", *reason);
}

std::string read_only_envelope(std::string_view statement) {
    while (!statement.empty() && statement.back() == ';') statement.remove_suffix(1);
    // The line break before `;IF` ends a line comment at the end of the statement, which would
    // otherwise swallow the rollback. XACT_ABORT makes a run-time error undo the whole
    // transaction, and the `@@TRANCOUNT` test avoids a rollback when none is open.
    return fmt::format(
        "SET XACT_ABORT ON;\nBEGIN TRANSACTION;\n{}\n;IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION;", statement);
}

}  // namespace brelin
