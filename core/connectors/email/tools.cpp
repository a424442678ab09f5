/*
 * Runs mail tools, chosen by name, against an IMAP server and returns their results as JSON.
 * `run_mail_tool` opens a session, lets `run_tool` work on it and closes it whether or not the
 * tool succeeded. `run_tool` reads the arguments, opens a folder and then sends UID commands; that
 * order matters because the commands act on the folder the session has open. Untagged answer lines
 * are parsed into `FetchAnswer` values, which become list summaries or a full message. Optional
 * numbers fall back to defaults or are clamped, whereas a bad folder, uid or date ends the call
 * with a message for the user.
 */
#include "core/connectors/email/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/email/imap.hpp"
#include "core/connectors/email/message.hpp"

namespace brelin::mail {

namespace {

// 1,048,576 bytes; `summary` doesn't parse a header section larger than this.
constexpr std::size_t kMaxHeaderSection = 1u << 20;

// Yields a shared null for an absent key or a non-object, so callers just test the type they want.
// Otherwise the reference points into `arguments`, which must outlive it.
const Json& member(const Json& arguments, const char* key) {
    static const Json missing;
    if (!arguments.is_object()) return missing;
    auto found = arguments.find(key);
    return found == arguments.end() ? missing : *found;
}

// Negative numbers, fractions such as 5.0 and numbers in strings give no value, which callers
// treat like an absent argument.
std::optional<std::uint64_t> whole_number(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

// Only a JSON `true` counts: the string "true" and the number 1 are off.
bool is_on(const Json& arguments, const char* key) {
    const Json& value = member(arguments, key);
    return value.is_boolean() && value.get<bool>();
}

std::optional<unsigned> date_part(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // Nine digits at most keep the sum below within 32 bits: 999999999 fits, while ten digits
    // might not.
    if (text.empty() || text.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// Turns `2024-03-05` into `5-Mar-2024`, the form IMAP's date searches take. There must be exactly
// two hyphens, so a negative year or a fourth part is refused.
std::expected<std::string, std::string> imap_date(std::string_view text) {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::string bad = fmt::format("`{}` is not a date; use YYYY-MM-DD.", text);
    std::size_t first = text.find('-');
    if (first == std::string_view::npos) return std::unexpected(bad);
    std::size_t second = text.find('-', first + 1);
    if (second == std::string_view::npos || text.find('-', second + 1) != std::string_view::npos)
        return std::unexpected(bad);
    auto year = date_part(text.substr(0, first));
    auto month = date_part(text.substr(first + 1, second - first - 1));
    auto day = date_part(text.substr(second + 1));
    if (!year || !month || !day || *year < 1900 || *year > 2200 || *month < 1 || *month > 12 || *day < 1 ||
        *day > 31)
        return std::unexpected(bad);
    return fmt::format("{}-{}-{}", *day, kMonths[*month - 1], *year);
}

// A FETCH list alternates names and values, hence the step of two; a name left without a value at
// the end is ignored. `key` must be upper case, since just the server's name is folded. The
// pointer refers into `items`.
const ImapItem* fetch_value(const std::vector<ImapItem>& items, std::string_view key) {
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        std::string name = items[i].text;
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (name == key) return &items[i + 1];
    }
    return nullptr;
}

// The server may send a FETCH answer with only some items, so what is missing stays empty. Flags
// can't show that: without a FLAGS item they read as false.
struct FetchAnswer {
    std::optional<std::uint32_t> uid;
    FetchedFlags flags;
    std::optional<std::uint64_t> size;
    std::optional<std::string> section;  // BODY[HEADER] or BODY[]
};

// A decimal number of at most 19 digits.
std::optional<std::uint64_t> decimal(std::string_view text) {
    // The largest 19-digit number, 9999999999999999999, is below 2^64, so the sum can't overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

std::optional<std::uint64_t> number_of(const ImapItem* item) {
    // Accepts the null that `fetch_value` returns for an absent name, so the two can be chained. A
    // string or list in place of a number gives no value.
    if (!item || item->kind != ImapItem::Kind::Atom) return std::nullopt;
    return decimal(item->text);
}

// The FETCH answers among the untagged ones, in the server's order.
std::expected<std::vector<FetchAnswer>, std::string> fetch_answers(std::vector<std::string>& untagged,
                                                                   std::string_view section_key) {
    // Lines that aren't FETCH answers are skipped, but one FETCH answer that doesn't parse to a
    // single list fails the whole call. `section_key` is the upper-case name under which the
    // wanted body part comes back.
    std::vector<FetchAnswer> out;
    for (std::string& raw : untagged) {
        std::string_view view = raw;
        // Drops the leading `* `. From `* 12 FETCH (UID 7)` this leaves `12 FETCH (UID 7)`, where
        // 12 is the sequence number and is passed over.
        view.remove_prefix(2);
        std::size_t space = view.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view rest = view.substr(space + 1);
        if (rest.size() < 6 || (rest.substr(0, 6) != "FETCH " && rest.substr(0, 6) != "fetch ")) continue;
        auto items = TRY(parse_imap_items(rest.substr(6)));
        if (items.size() != 1 || items.front().kind != ImapItem::Kind::List)
            return std::unexpected("Encountered unexpected parse response");
        const std::vector<ImapItem>& pairs = items.front().items;
        FetchAnswer answer;
        // IMAP UIDs are 32-bit. A larger number is treated as missing instead of being cut down to
        // some other message's uid.
        if (auto uid = number_of(fetch_value(pairs, "UID")); uid && *uid <= 0xffffffffu)
            answer.uid = static_cast<std::uint32_t>(*uid);
        answer.size = number_of(fetch_value(pairs, "RFC822.SIZE"));
        if (const ImapItem* flags = fetch_value(pairs, "FLAGS");
            flags && flags->kind == ImapItem::Kind::List) {
            for (const ImapItem& flag : flags->items) {
                std::string name = flag.text;
                for (char& c : name)
                    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                if (name == "\\SEEN") answer.flags.seen = true;
                if (name == "\\FLAGGED") answer.flags.flagged = true;
                if (name == "\\ANSWERED") answer.flags.answered = true;
            }
        }
        // A NIL body isn't a string, so `section` stays empty and the reader of the answer can
        // tell.
        if (const ImapItem* body = fetch_value(pairs, section_key);
            body && body->kind == ImapItem::Kind::String)
            answer.section = body->text;
        out.push_back(std::move(answer));
        // The parsed copy is already in `out`; releasing the raw line keeps a large message from
        // being held twice. The caller's lines are therefore used up.
        raw.clear();
        raw.shrink_to_fit();
    }
    return out;
}

// `answer.uid` must be set, as it is dereferenced without a test; `list_summaries` filters for
// that. A missing, oversized or unparseable header still gives an entry, with placeholder fields
// and the uid, size and flags.
Json summary(const FetchAnswer& answer) {
    std::optional<Json> fields;
    if (answer.section && answer.section->size() <= kMaxHeaderSection)
        fields = header_fields(*answer.section);
    Json out = fields ? std::move(*fields) : unparsed_header_fields();
    out["uid"] = *answer.uid;
    out["size"] = answer.size ? Json(*answer.size) : Json(nullptr);
    out["seen"] = answer.flags.seen;
    out["flagged"] = answer.flags.flagged;
    out["answered"] = answer.flags.answered;
    return out;
}

// Opens the folder with `SELECT` or `EXAMINE` and returns its message count, taken from a line
// such as `* 23 EXISTS`. The last such line counts, and 0 is returned if there is none.
std::expected<std::uint64_t, std::string> open_folder(ImapSession& session, std::string_view verb,
                                                      const std::string& folder) {
    auto quoted = TRY(imap_quoted(folder));
    auto answer = TRY(session.command(fmt::format("{} {}", verb, quoted)));
    std::uint64_t exists = 0;
    for (const std::string& line : answer) {
        std::string_view view = std::string_view(line).substr(2);
        std::size_t space = view.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view word = view.substr(space + 1);
        if (word == "EXISTS" || word == "exists")
            if (auto n = decimal(view.substr(0, space))) exists = *n;
    }
    return exists;
}

// Searches first, then fetches headers for one page of the hits. `total` counts the hits before
// paging, so it can exceed the number of messages returned.
std::expected<Json, std::string> list_summaries(ImapSession& session, const std::string& folder,
                                                std::uint64_t count, const std::string& key,
                                                std::uint64_t offset, std::size_t limit) {
    Json result = {{"folder", folder}, {"messages", Json::array()}, {"total", 0}};
    // An empty folder is answered without sending a search.
    if (count == 0) return result;
    auto answer = TRY(session.command(fmt::format("UID SEARCH {}", key)));
    std::vector<std::uint32_t> uids;
    for (std::string& line : answer) {
        std::string_view view = std::string_view(line).substr(2);
        if (view.size() < 6 || (view.substr(0, 6) != "SEARCH" && view.substr(0, 6) != "search")) continue;
        view.remove_prefix(6);
        // Takes the numbers one at a time: ` 4 9 2` gives 4, 9 and 2. Runs of spaces are skipped,
        // and a word that isn't a valid uid is dropped.
        while (!view.empty()) {
            while (!view.empty() && view.front() == ' ') view.remove_prefix(1);
            std::size_t end = view.find(' ');
            auto n = decimal(view.substr(0, end));
            if (n && *n <= 0xffffffffu) uids.push_back(static_cast<std::uint32_t>(*n));
            view = end == std::string_view::npos ? std::string_view() : view.substr(end);
        }
        line.clear();
    }
    // Higher uids were added to the folder later, so descending order puts the newest first.
    // Sorting also brings duplicates together, which `unique` needs, and must come before the page
    // is cut.
    std::sort(uids.begin(), uids.end(), std::greater<>());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    result["total"] = uids.size();
    // Returning here also keeps the addition below from overflowing, because the offset is now
    // known to be smaller than the list.
    if (offset >= uids.size()) return result;
    // With 60 hits, offset 50 and limit 25, the end is min(60, 75) = 60, so the page has 10
    // messages.
    std::size_t end = std::min<std::size_t>(uids.size(), static_cast<std::size_t>(offset) + limit);
    std::string set;
    for (std::size_t i = static_cast<std::size_t>(offset); i < end; ++i) {
        if (!set.empty()) set += ',';
        set += std::to_string(uids[i]);
    }
    // `BODY.PEEK` reads the headers without setting the messages' \Seen flag; the server names the
    // item `BODY[HEADER]` in its answer, which is the key looked up next.
    auto fetched =
        TRY(session.command(fmt::format("UID FETCH {} (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER])", set)));
    auto answers = TRY(fetch_answers(fetched, "BODY[HEADER]"));
    std::vector<Json> summaries;
    for (const FetchAnswer& a : answers)
        if (a.uid) summaries.push_back(summary(a));
    // A server may answer in its own order, so the page is sorted by uid again.
    std::stable_sort(summaries.begin(), summaries.end(), [](const Json& a, const Json& b) {
        return a["uid"].get<std::uint64_t>() > b["uid"].get<std::uint64_t>();
    });
    result["messages"] = std::move(summaries);
    return result;
}

struct Folder {
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
};

std::expected<std::vector<Folder>, std::string> list_folders(ImapSession& session) {
    // The empty reference and `*` ask for folders at every level of the hierarchy.
    auto answer = TRY(session.command("LIST \"\" *"));
    std::vector<Folder> out;
    for (const std::string& line : answer) {
        std::string_view view = std::string_view(line).substr(2);
        if (view.size() < 5 || (view.substr(0, 5) != "LIST " && view.substr(0, 5) != "list ")) continue;
        auto items = TRY(parse_imap_items(view.substr(5)));
        // A LIST answer has three parts: attributes, delimiter and name. Anything else fails the
        // call instead of giving a partial folder list.
        if (items.size() != 3 || items[0].kind != ImapItem::Kind::List)
            return std::unexpected("Encountered unexpected parse response");
        Folder folder;
        for (const ImapItem& a : items[0].items) folder.attributes.push_back(a.text);
        // NIL means the folder has no hierarchy delimiter, which becomes null in the tool's JSON.
        if (items[1].kind != ImapItem::Kind::Nil) folder.delimiter = items[1].text;
        folder.name = items[2].text;
        // The JSON library throws when it serialises invalid UTF-8, so such names are refused
        // here.
        if (!valid_utf8(folder.name) || (folder.delimiter && !valid_utf8(*folder.delimiter)))
            return std::unexpected("Unable to parse data as UTF-8 text");
        out.push_back(std::move(folder));
    }
    return out;
}

// Folders marked \Noselect can't be opened and merely hold others. The attribute is compared
// without regard to case.
bool no_select(const Folder& folder) {
    for (const std::string& a : folder.attributes) {
        std::string lower = a;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "\\noselect") return true;
    }
    return false;
}

std::expected<Json, std::string> run_tool(ImapSession& session, std::string_view tool,
                                          const Json& arguments) {
    if (tool == "email_list_folders") {
        auto folders = TRY(list_folders(session));
        std::vector<Folder> kept;
        for (Folder& f : folders)
            if (!no_select(f)) kept.push_back(std::move(f));
        std::stable_sort(kept.begin(), kept.end(),
                         [](const Folder& a, const Folder& b) { return a.name < b.name; });
        Json list = Json::array();
        for (const Folder& f : kept)
            list.push_back(
                {{"delimiter", f.delimiter ? Json(*f.delimiter) : Json(nullptr)}, {"name", f.name}});
        return Json{{"folders", std::move(list)}};
    }
    if (tool == "email_list_messages") {
        auto folder = TRY(mail_folder_argument(arguments));
        // `EXAMINE` opens the folder read-only, so listing can't change message flags.
        auto count = TRY(open_folder(session, "EXAMINE", folder));
        bool unread = is_on(arguments, "unread_only");
        std::uint64_t offset = whole_number(member(arguments, "offset")).value_or(0);
        std::size_t limit = mail_limit_argument(arguments);
        return list_summaries(session, folder, count, unread ? "UNSEEN" : "ALL", offset, limit);
    }
    if (tool == "email_search") {
        auto folder = TRY(mail_folder_argument(arguments));
        auto count = TRY(open_folder(session, "EXAMINE", folder));
        // The key is built after the folder is opened, so a folder error is reported ahead of a
        // bad date.
        auto key = TRY(mail_search_key(arguments));
        return list_summaries(session, folder, count, key, 0, mail_limit_argument(arguments));
    }
    if (tool == "email_read_message") {
        auto folder = TRY(mail_folder_argument(arguments));
        auto uid = TRY(mail_uid_argument(arguments));
        std::size_t max_chars = mail_max_chars_argument(arguments);
        TRY(open_folder(session, "EXAMINE", folder));
        auto fetched = TRY(session.command(fmt::format("UID FETCH {} (UID FLAGS BODY.PEEK[])", uid)));
        auto answers = TRY(fetch_answers(fetched, "BODY[]"));
        // Servers may add unsolicited FETCH answers for other messages; the asked one counts.
        const FetchAnswer* chosen = nullptr;
        // An answer without a uid doesn't match, as an empty optional differs from any number.
        for (const FetchAnswer& a : answers)
            if (a.uid == uid) {
                chosen = &a;
                break;
            }
        if (!chosen) return std::unexpected("No message with that uid in this folder.");
        return read_message_result(chosen->section, folder, uid, max_chars, chosen->flags);
    }
    if (tool == "email_mark") {
        auto folder = TRY(mail_folder_argument(arguments));
        auto uid = TRY(mail_uid_argument(arguments));
        const Json& seen = member(arguments, "seen");
        const Json& flagged = member(arguments, "flagged");
        // Checked before the folder is opened; a value that isn't a boolean counts as not given.
        if (!seen.is_boolean() && !flagged.is_boolean())
            return std::unexpected("Give `seen` and/or `flagged`.");
        // Changing flags needs `SELECT`, since a folder opened with `EXAMINE` is read-only.
        TRY(open_folder(session, "SELECT", folder));
        // Sends one command per given flag: `seen` true gives `+FLAGS.SILENT (\Seen)`, false gives
        // `-FLAGS.SILENT (\Seen)`. If the second command fails, the first change stays in place.
        // `.SILENT` asks the server not to send the new flags back.
        for (auto [value, flag] : {std::pair{&seen, "\\Seen"}, std::pair{&flagged, "\\Flagged"}}) {
            if (!value->is_boolean()) continue;
            TRY(session.command(
                fmt::format("UID STORE {} {}FLAGS.SILENT ({})", uid, value->get<bool>() ? '+' : '-', flag)));
        }
        return Json{{"folder", folder}, {"ok", true}, {"uid", uid}};
    }
    return std::unexpected(fmt::format("Unknown email tool `{}`.", tool));
}

}  // namespace

// A missing, non-string or blank value means `INBOX`.
std::expected<std::string, std::string> mail_folder_argument(const Json& arguments) {
    const Json& value = member(arguments, "folder");
    if (!value.is_string()) return std::string("INBOX");
    std::string folder(trim_white(value.get_ref<const std::string&>()));
    if (folder.empty()) return std::string("INBOX");
    // Tests decoded characters, not bytes: in UTF-8 the bytes 0x80 to 0x9F also occur inside
    // ordinary letters and would be refused by mistake.
    for (char32_t c : utf8_decode(folder))
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::unexpected("Bad folder name.");
    return folder;
}

// There is no default here, since a guessed uid would act on the wrong message. Zero isn't a valid
// IMAP uid.
std::expected<std::uint32_t, std::string> mail_uid_argument(const Json& arguments) {
    auto n = whole_number(member(arguments, "uid"));
    if (!n || *n < 1 || *n > 0xffffffffu)
        return std::unexpected("Give the message `uid` (a positive number from the message list).");
    return static_cast<std::uint32_t>(*n);
}

// 0 becomes 1 and 500 becomes 100; a missing or unusable value gives 25.
std::size_t mail_limit_argument(const Json& arguments) {
    auto n = whole_number(member(arguments, "limit"));
    if (!n) return 25;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 1, 100));
}

// Works like the limit: 50 is raised to 200, and no value means 20000.
std::size_t mail_max_chars_argument(const Json& arguments) {
    auto n = whole_number(member(arguments, "max_chars"));
    if (!n) return 20000;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*n, 200, 200000));
}

// Joins the given conditions with spaces, which IMAP reads as "and". For `since` 2024-03-05 with
// `unread_only` the key is `SINCE 5-Mar-2024 UNSEEN`. Blank or non-string values are left out, and
// with nothing left the key is `ALL`.
std::expected<std::string, std::string> mail_search_key(const Json& arguments) {
    std::string key;
    bool non_ascii = false;
    auto add = [&key](std::string_view part) {
        if (!key.empty()) key += ' ';
        key += part;
    };
    for (auto [name, word] : {std::pair{"text", "TEXT"}, std::pair{"from", "FROM"}, std::pair{"to", "TO"},
                              std::pair{"subject", "SUBJECT"}}) {
        const Json& value = member(arguments, name);
        if (!value.is_string()) continue;
        std::string text(trim_white(value.get_ref<const std::string&>()));
        if (text.empty()) continue;
        // The length 3 is needed because the literal starts with a NUL, which would otherwise end
        // it at once. This test must stay ahead of the `imap_quoted` call below, whose result is
        // dereferenced without looking for an error.
        if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
            return std::unexpected(fmt::format("`{}` contains characters that can't be searched.", name));
        for (unsigned char c : text)
            if (c >= 0x80) non_ascii = true;
        add(fmt::format("{} {}", word, *imap_quoted(text)));
    }
    for (auto [name, word] : {std::pair{"since", "SINCE"}, std::pair{"before", "BEFORE"}}) {
        const Json& value = member(arguments, name);
        if (!value.is_string()) continue;
        std::string text(trim_white(value.get_ref<const std::string&>()));
        if (text.empty()) continue;
        auto date = TRY(imap_date(text));
        add(fmt::format("{} {}", word, date));
    }
    if (is_on(arguments, "unread_only")) add("UNSEEN");
    if (is_on(arguments, "flagged_only")) add("FLAGGED");
    if (key.empty()) return std::string("ALL");
    // IMAP wants the charset ahead of the conditions, so it is put in front once the key is
    // complete. Pure ASCII searches go without it.
    if (non_ascii) key = "CHARSET UTF-8 " + key;
    return key;
}

std::expected<Json, std::string> run_mail_tool(const MailSettings& settings, std::string_view tool,
                                               const Json& arguments, std::shared_ptr<MailCancel> cancel) {
    auto session = TRY(open_imap_session(settings, std::move(cancel)));
    // The result is kept, not unwrapped with `TRY`, so a failed tool still reaches the close
    // below.
    auto result = run_tool(session, tool, arguments);
    close_imap_session(session);
    return result;
}

std::expected<std::size_t, std::string> count_mail_folders(const MailSettings& settings,
                                                           std::shared_ptr<MailCancel> cancel) {
    auto session = TRY(open_imap_session(settings, std::move(cancel)));
    auto folders = TRY(list_folders(session));
    close_imap_session(session);
    // Counts every listed folder, including the \Noselect ones that `email_list_folders` leaves
    // out, so the two numbers can differ.
    return folders.size();
}

}  // namespace brelin::mail
