/*
 * Reads the sealed privacy log back for display. Listing takes the newest rows, finds the request
 * behind each task entry, unseals that request for its prompt and sums the counts. Showing one
 * entry unseals its text, lays it out if it is JSON, and cuts it into parts with the pattern the
 * log writer counts with. Searching unseals row by row and also looks at the real values behind
 * placeholders. All of them need a store whose connection is open.
 */
#include "core/privacy/privacy_log_reading.hpp"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/privacy/privacy_log.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/scrubbing.hpp"

namespace brelin {
namespace {

// Leaves out the sealed text, so a listing only loads the texts of the requests it needs.
constexpr std::string_view kListLog =
    "SELECT id, at, task, kind, source, model, counts FROM log ORDER BY id DESC LIMIT ?1";
// The newest request of the task at or before the given row. With requests at ids 3 and 9, entry 7
// belongs to 3, and a request row finds itself.
constexpr std::string_view kRequestOfTask =
    "SELECT id, sent FROM log WHERE kind = 'request' AND task = ?1 AND id <= ?2 ORDER BY id DESC LIMIT 1";
constexpr std::string_view kOneEntry =
    "SELECT id, at, task, kind, source, model, counts, sent FROM log WHERE id = ?1";
constexpr std::string_view kSearchLog = "SELECT id, sent FROM log ORDER BY id DESC LIMIT ?1";
constexpr std::string_view kClearLog = "DELETE FROM log";

constexpr std::size_t kPromptChars = 160;
// A logged text is read as JSON only this deep; deeper, it is shown as plain text.
constexpr std::size_t kJsonDepth = 64;

// Counts that are too deep, do not parse or are not an object give an empty map, so one bad row
// does not fail the listing. Values that are not integers are skipped.
std::map<std::string, std::int64_t> read_counts(std::string_view text) {
    std::map<std::string, std::int64_t> counts;
    if (json_nesting_offset(text, kJsonDepth) != text.size()) return counts;
    auto json = parse_json(text);
    if (!json || !json->is_object()) return counts;
    for (const auto& [key, value] : json->items()) {
        if (value.is_number_unsigned())
            counts[key] =
                static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), INT64_MAX));
        else if (value.is_number_integer())
            counts[key] = value.get<std::int64_t>();
    }
    return counts;
}

// Reads by position, so the first seven columns of kListLog and kOneEntry must keep this same
// order. A column that does not read fails the whole entry.
StoreResult<PrivacyLogEntry> entry_of(const Row& row) {
    PrivacyLogEntry entry;
    entry.id = TRY(col_int(row, 0));
    entry.at = TRY(col_int(row, 1));
    entry.task = TRY(col_int(row, 2));
    entry.kind = TRY(col_text(row, 3));
    entry.source = TRY(col_text(row, 4));
    entry.model = TRY(col_text(row, 5));
    entry.counts = read_counts(TRY(col_text(row, 6)));
    return entry;
}

std::expected<std::string, std::string> open_sent(const PlaceholderStore& store, std::string_view sealed) {
    return unseal_with_key(store.seal_key, kPrivacyLogPurpose, sealed);
}

// Falls back to the text as it is when lowering gives no result, so such a text can still match
// exactly.
std::string lowered(std::string_view text) {
    std::optional<std::string> lower = unicode_lower(text);
    return lower ? std::move(*lower) : std::string(text);
}

// The query must already be lowered, as only the text and the real values are lowered here. The
// text is tried first; placeholders are looked up only when it does not match.
bool matches_query(const PlaceholderStore& store, std::string_view text, std::string_view query) {
    if (lowered(text).find(query) != std::string::npos) return true;
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece match;
    while (re2::RE2::FindAndConsume(&rest, privacy_log_pattern(), &match)) {
        const std::string_view token(match.data(), match.size());
        if (token == "[withheld]") continue;
        std::optional<std::string> real = placeholder_display(store, token);
        if (real && lowered(*real).find(query) != std::string::npos) return true;
    }
    return false;
}

// A bare number or quoted string is valid JSON too, but this check keeps such texts from being
// laid out as JSON.
bool starts_json(std::string_view text) {
    text = trim_white_start(text);
    return !text.empty() && (text.front() == '{' || text.front() == '[');
}

// The depth is checked before parsing, so a very deeply nested text never reaches the parser.
bool whole_json(std::string_view text) {
    return json_nesting_offset(text, kJsonDepth) == text.size() && parse_json(text).has_value();
}

// "Hi [email-1a2b3c4d]!" gives plain "Hi ", a placeholder of category "email" and plain "!".
// Without reveal, the parts joined in order give the input back.
std::vector<PrivacyLogPart> split_parts(const PlaceholderStore& store, std::string_view text, bool reveal) {
    std::vector<PrivacyLogPart> parts;
    auto plain = [&parts](std::string_view stretch) {
        if (!stretch.empty())
            parts.push_back({PrivacyLogPart::Kind::plain, std::string(stretch), {}, {}, false});
    };
    re2::StringPiece rest(text.data(), text.size());
    re2::StringPiece match;
    // The end of the last match. The stretch from here to the next match is plain text, and the
    // final one is added after the loop.
    const char* done = text.data();
    while (re2::RE2::FindAndConsume(&rest, privacy_log_pattern(), &match)) {
        plain(std::string_view(done, static_cast<std::size_t>(match.data() - done)));
        done = match.data() + match.size();
        const std::string_view token(match.data(), match.size());
        if (token == "[withheld]") {
            parts.push_back({PrivacyLogPart::Kind::withheld, std::string(token), {}, {}, false});
            continue;
        }
        // The shown text starts as the token and stays so when the store has no real value for it;
        // `real` tells the two cases apart.
        PrivacyLogPart part{PrivacyLogPart::Kind::placeholder, std::string(token), std::string(token),
                            std::string(token.substr(1, token.find('-') - 1)), false};
        if (reveal) {
            if (std::optional<std::string> real = placeholder_display(store, token)) {
                part.text = std::move(*real);
                part.real = true;
            }
        }
        parts.push_back(std::move(part));
    }
    plain(std::string_view(done, static_cast<std::size_t>(text.data() + text.size() - done)));
    return parts;
}

void new_line(std::string& out, int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

}  // namespace

std::optional<std::string> privacy_log_prompt(std::string_view sent) {
    std::string_view rest = trim_white_start(sent);
    // Leading blank lines are already trimmed, so this is the first line with content. Without a
    // line break, substr takes the whole rest.
    std::string_view line = rest.substr(0, rest.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_white(line);
    if (line.empty()) return std::nullopt;
    std::string first = first_chars(line, kPromptChars);
    // Both sizes are in bytes; a shorter result means that characters were cut.
    if (first.size() < line.size()) first += "\u2026";
    return first;
}

// Works character by character without checking syntax, so the caller first makes sure the text is
// whole JSON. For example, {"a":[1],"b":{}} puts "a": [ at two spaces, 1 at four, ] at two and
// "b": {} at two. Copying characters instead of writing out parsed values leaves key order and
// number forms alone.
std::string reindent_json_text(std::string_view text) {
    const std::u32string chars = utf8_decode(text);
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    int level = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (in_string) {
            utf8_append(out, c);
            // The character after a backslash never ends the string: in "a\"b" the middle quote is
            // skipped. After a double backslash the flag is off again, so a following quote does
            // end it.
            if (escaped) {
                escaped = false;
            } else if (c == U'\\') {
                escaped = true;
            } else if (c == U'"') {
                in_string = false;
            }
            continue;
        }
        if (is_white_space(c)) continue;
        switch (c) {
            case U'"':
                out += '"';
                in_string = true;
                break;
            case U',':
                out += ',';
                new_line(out, level);
                break;
            case U':':
                out += ": ";
                break;
            case U'{':
            case U'[': {
                utf8_append(out, c);
                const char32_t close = c == U'{' ? U'}' : U']';
                // An empty pair stays on one line. The closing bracket is consumed here, so the
                // level must not be raised for it.
                if (i + 1 < chars.size() && chars[i + 1] == close) {
                    utf8_append(out, close);
                    ++i;
                } else {
                    new_line(out, ++level);
                }
                break;
            }
            case U'}':
            case U']':
                // Keeps the level from going negative, which would become a huge indent when
                // converted to an unsigned size.
                if (level > 0) --level;
                new_line(out, level);
                utf8_append(out, c);
                break;
            default:
                utf8_append(out, c);
        }
    }
    return out;
}

// A row that does not read fails the listing, but a request text that does not unseal only leaves
// the prompt empty.
std::expected<PrivacyLogListing, std::string> list_privacy_log(PlaceholderStore& store) {
    if (!store.conn) return std::unexpected(std::string("The privacy store is not open."));
    auto rows = store.conn->query(kListLog, {kPrivacyLogReadRows});
    if (!rows) return std::unexpected(rows.error().text());
    PrivacyLogListing listing;
    // The prompt of each request row, worked out once.
    std::unordered_map<std::int64_t, std::optional<std::string>> prompts;
    for (const Row& row : *rows) {
        auto entry = entry_of(row);
        if (!entry) return std::unexpected(entry.error().text());
        // Entries with task 0 are not looked up and get no prompt.
        if (entry->task != 0) {
            auto request = store.conn->query_opt(kRequestOfTask, {entry->task, entry->id});
            if (!request) return std::unexpected(request.error().text());
            if (*request) {
                auto request_id = col_int(**request, 0);
                if (!request_id) return std::unexpected(request_id.error().text());
                auto known = prompts.find(*request_id);
                // Failed prompts are stored as well, so many entries of one task unseal their
                // request only once.
                if (known == prompts.end()) {
                    std::optional<std::string> prompt;
                    if (auto sealed = col_text(**request, 1)) {
                        if (auto sent = open_sent(store, *sealed)) prompt = privacy_log_prompt(*sent);
                    }
                    known = prompts.emplace(*request_id, std::move(prompt)).first;
                }
                entry->prompt = known->second;
            }
        }
        for (const auto& [key, count] : entry->counts) {
            std::int64_t& sum = listing.total[key];
            // The sum stops at INT64_MAX instead of overflowing; it is never negative, so the
            // subtraction is in range. Negative counts add nothing, though their key still appears
            // with 0.
            if (count > 0) sum = count > INT64_MAX - sum ? INT64_MAX : sum + count;
        }
        // Moved last, because the totals above still read the entry's counts.
        listing.entries.push_back(std::move(*entry));
    }
    return listing;
}

std::expected<PrivacyLogShown, std::string> show_privacy_log_entry(PlaceholderStore& store, std::int64_t id,
                                                                   bool reveal) {
    if (!store.conn) return std::unexpected(std::string("The privacy store is not open."));
    auto row = store.conn->query_opt(kOneEntry, {id});
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::unexpected(std::string(kPrivacyLogGoneText));
    auto entry = entry_of(**row);
    if (!entry) return std::unexpected(entry.error().text());
    auto sealed = col_text(**row, 7);
    if (!sealed) return std::unexpected(sealed.error().text());
    auto sent = open_sent(store, *sealed);
    if (!sent) return std::unexpected(std::move(sent.error()));
    std::string text = std::move(*sent);
    // Laid out before the split, while the text still holds tokens: a real value with quotes or
    // brackets would upset the layout. A JSON text cut by the log's cap no longer parses and stays
    // as stored.
    if (starts_json(text) && whole_json(text)) text = reindent_json_text(text);
    PrivacyLogShown shown;
    shown.entry = std::move(*entry);
    shown.parts = split_parts(store, text, reveal);
    return shown;
}

std::expected<std::vector<std::int64_t>, std::string> search_privacy_log(PlaceholderStore& store,
                                                                         std::string_view query) {
    const std::string wanted = lowered(trim_white(query));
    std::vector<std::int64_t> found;
    // Checked before the connection, so a blank query gives an empty result even on a closed
    // store.
    if (wanted.empty()) return found;
    if (!store.conn) return std::unexpected(std::string("The privacy store is not open."));
    // Row by row: 500 sealed texts of 200 KB are not held at once.
    auto read =
        store.conn->each_row(kSearchLog, {kPrivacyLogReadRows}, [&](const Row& row) -> StoreResult<void> {
            auto id = col_int(row, 0);
            auto sealed = col_text(row, 1);
            // A row that does not read or unseal is passed over, so the others can still be found.
            if (!id || !sealed) return {};
            auto sent = open_sent(store, *sealed);
            if (sent && matches_query(store, *sent, wanted)) found.push_back(*id);
            return {};
        });
    if (!read) return std::unexpected(read.error().text());
    return found;
}

// Deletes every row, including those beyond the newest ones that the listing and the search read.
std::expected<void, std::string> clear_privacy_log(PlaceholderStore& store) {
    if (!store.conn) return std::unexpected(std::string("The privacy store is not open."));
    if (auto cleared = store.conn->execute(kClearLog); !cleared)
        return std::unexpected(cleared.error().text());
    return {};
}

}  // namespace brelin
