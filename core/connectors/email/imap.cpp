/*
 * Talks IMAP over a MailStream: open_imap_session secures the connection, hands it to an
 * ImapSession and logs in. command then writes one tagged line and calls read_response until that
 * tag comes back, collecting untagged answers in the form parse_imap_items accepts. read_response
 * takes its bytes from one fixed buffer, refilled by fill, and joins a line with the literals it
 * announces into a single string. The plain-text STARTTLS exchange bypasses that buffer and has to
 * be over before the session is built.
 */
#include "core/connectors/email/imap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin::mail {

namespace {

constexpr std::size_t kBufferSize = 8192;
// Bounds one stretch of text between literals, and one literal by itself. An answer with several
// literals may be longer, up to kMaxCommand.
constexpr std::size_t kMaxLine = 64u << 20;
constexpr std::size_t kMaxCommand = 128u << 20;
constexpr std::size_t kMaxPlainLine = 8193;
constexpr int kMaxDepth = 32;

// Shifting by 20 turns bytes into MiB, so 64u << 20 is printed as 64.
std::string too_large(std::size_t limit) {
    return fmt::format("The mail server's answer is too large (over {} MB).", limit >> 20);
}

// Raises `a` alone, and ASCII letters alone, so `b` must already be in upper case: ("ok", "OK")
// matches, ("OK", "ok") does not.
bool upper_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != b[i]) return false;
    }
    return true;
}

// The literal size a line segment ends with ("{12}" or "{12+}"), or none.
std::optional<std::size_t> literal_size(std::string_view line) {
    if (line.empty() || line.back() != '}') return std::nullopt;
    std::size_t open = line.rfind('{');
    if (open == std::string_view::npos) return std::nullopt;
    // The length leaves out both braces: "{12}" has size 4 and open 0, which gives 2 characters.
    std::string_view digits = line.substr(open + 1, line.size() - open - 2);
    if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
    // Twelve digits keep n below 10^12, so the sum below cannot wrap a 64-bit size_t. "{}" and
    // "{+}" have no digits and announce nothing.
    if (digits.empty() || digits.size() > 12) return std::nullopt;
    std::size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    return n;
}

// The text of a status answer after its status word and its response code.
std::string status_text(std::string_view rest) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '[') {
        std::size_t close = rest.find(']');
        // "[ALERT] Disk full" becomes "Disk full"; a bracket that is never closed leaves an empty
        // text.
        rest = close == std::string_view::npos ? std::string_view() : rest.substr(close + 1);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    }
    return utf8_lossy(rest);
}

struct Status {
    std::string word;  // OK, NO, BAD, BYE, PREAUTH in upper case
    std::string text;
};

// "OK [code] text" after the tag.
std::optional<Status> parse_status(std::string_view rest) {
    std::size_t space = rest.find(' ');
    // Without a space, substr takes the whole rest, so a bare "OK" is a status with empty text.
    std::string_view word = rest.substr(0, space);
    for (std::string_view known : {"OK", "NO", "BAD", "BYE", "PREAUTH"})
        if (upper_equals(word, known))
            return Status{std::string(known), space == std::string_view::npos
                                                  ? std::string()
                                                  : status_text(rest.substr(space + 1))};
    // Data answers such as "5 EXISTS" end here, which is how command tells them from a BYE.
    return std::nullopt;
}

}  // namespace

// One pass with an explicit stack: the bottom entry gathers the top-level items, and each open
// list has its own entry above it until its ")" arrives.
std::expected<std::vector<ImapItem>, std::string> parse_imap_items(std::string_view data) {
    const std::string failure = "Encountered unexpected parse response";
    std::vector<std::vector<ImapItem>> stack(1);
    std::size_t pos = 0;
    while (pos < data.size()) {
        char c = data[pos];
        if (c == ' ') {
            ++pos;
        } else if (c == '(') {
            // The stack holds one entry before any list opens, so its size is 33 with 32 lists
            // open and the 33rd "(" fails.
            if (stack.size() > kMaxDepth) return std::unexpected(failure);
            stack.emplace_back();
            ++pos;
        } else if (c == ')') {
            if (stack.size() < 2) return std::unexpected(failure);
            ImapItem list;
            list.kind = ImapItem::Kind::List;
            // The finished list leaves its own entry before the pop, then becomes the last item of
            // the list around it.
            list.items = std::move(stack.back());
            stack.pop_back();
            stack.back().push_back(std::move(list));
            ++pos;
        } else if (c == '"') {
            ImapItem item;
            item.kind = ImapItem::Kind::String;
            ++pos;
            bool closed = false;
            while (pos < data.size()) {
                char d = data[pos++];
                // A backslash takes the next byte as it stands, so an escaped quote does not end
                // the string. As the very last byte it is kept, and the string then fails as
                // unclosed.
                if (d == '\\' && pos < data.size()) {
                    item.text += data[pos++];
                } else if (d == '"') {
                    closed = true;
                    break;
                } else {
                    item.text += d;
                }
            }
            if (!closed) return std::unexpected(failure);
            stack.back().push_back(std::move(item));
        } else if (c == '{') {
            std::size_t close = data.find('}', pos);
            if (close == std::string_view::npos) return std::unexpected(failure);
            auto size = literal_size(data.substr(pos, close - pos + 1));
            if (!size || close + 3 > data.size() || data.substr(close + 1, 2) != "\r\n")
                return std::unexpected(failure);
            std::size_t start = close + 3;
            // start is at most data.size() after the check above, so the subtraction cannot wrap.
            // For "{3}\r\nabc", close is 2, start is 5 and pos ends at 8.
            if (data.size() - start < *size) return std::unexpected(failure);
            ImapItem item;
            item.kind = ImapItem::Kind::String;
            item.text = std::string(data.substr(start, *size));
            stack.back().push_back(std::move(item));
            pos = start + *size;
        } else {
            std::size_t start = pos;
            int brackets = 0;
            // Atoms such as BODY[HEADER] keep their bracketed section, spaces included.
            while (pos < data.size()) {
                char d = data[pos];
                if (d == '[')
                    ++brackets;
                else if (d == ']' && brackets > 0)
                    --brackets;
                else if (brackets == 0 && (d == ' ' || d == '(' || d == ')' || d == '\r' || d == '\n'))
                    break;
                ++pos;
            }
            ImapItem item;
            item.text = std::string(data.substr(start, pos - start));
            // Just the bare atom becomes Nil; a quoted "NIL" went through the string branch and
            // stays text.
            if (upper_equals(item.text, "NIL")) item.kind = ImapItem::Kind::Nil;
            stack.back().push_back(std::move(item));
        }
    }
    // More than one entry left means a list was opened and never closed.
    if (stack.size() != 1) return std::unexpected(failure);
    return std::move(stack.front());
}

std::expected<std::string, std::string> imap_quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // A quoted string cannot carry a line break, and one would end the command line early, so
        // it is refused instead of escaped.
        if (c == '\r') return std::unexpected("Invalid character in input: '\\r'");
        if (c == '\n') return std::unexpected("Invalid character in input: '\\n'");
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Reading single bytes leaves whatever follows the newline in the stream, where the TLS handshake
// can find it. A line longer than the limit is no error: its first 8,193 bytes are returned and
// the next call goes on inside it.
std::expected<std::string, std::string> read_plain_line(MailStream& stream) {
    std::string bytes;
    while (bytes.size() < kMaxPlainLine) {
        char c = 0;
        auto n = stream.read_some(&c, 1);
        if (!n) return std::unexpected(fmt::format("Connection lost: {}", n.error()));
        if (*n == 0) return std::unexpected("Connection lost: the server closed the connection");
        bytes += c;
        if (c == '\n') break;
    }
    std::string text = utf8_lossy(bytes);
    return std::string(trim_white(text));
}

ImapSession::ImapSession(MailStream stream) : stream_(std::move(stream)), buffer_(kBufferSize) {}

// Callers come here with the buffer used up, so it is rewound and the read gets all 8,192 bytes.
// With unread bytes still held, there could be no room left after end_.
std::expected<void, std::string> ImapSession::fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    auto n = TRY(stream_.read_some(buffer_.data() + end_, buffer_.size() - end_));
    if (n == 0) return std::unexpected("Connection Lost");
    end_ += n;
    return {};
}

// Returns one whole answer. `budget` is the caller's remaining allowance, lowered by text and
// literals alike, so the answers to one command count together.
std::expected<std::string, std::string> ImapSession::read_response(std::size_t& budget) {
    std::string out;
    std::size_t segment = 0;
    for (;;) {
        if (begin_ == end_) {
            begin_ = end_ = 0;
            TRY(fill());
        }
        const char* start = buffer_.data() + begin_;
        const char* lf = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
        std::size_t take = lf ? static_cast<std::size_t>(lf - start) + 1 : end_ - begin_;
        // Checked before the append, so `out` does not grow past a limit. The stream is closed
        // because the rest of the oversized answer is still to come and a later read would take it
        // for a new one.
        if (segment + take > kMaxLine || take > budget) {
            stream_.close();
            return std::unexpected(too_large(segment + take > kMaxLine ? kMaxLine : kMaxCommand));
        }
        out.append(start, take);
        segment += take;
        budget -= take;
        begin_ += take;
        if (!lf) continue;
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
        // The tail searched is sized by the current segment, not by large literals already in
        // `out`. The min is needed because segment still counts the line end: "ab\r\n" gives
        // segment 4 but an `out` of 2 bytes.
        auto literal = literal_size(std::string_view(out).substr(out.size() - std::min(out.size(), segment)));
        if (!literal) return out;
        if (*literal > kMaxLine || *literal > budget) {
            stream_.close();
            return std::unexpected(too_large(*literal > kMaxLine ? kMaxLine : kMaxCommand));
        }
        // Puts back the line end removed above, as parse_imap_items requires it between "}" and
        // the literal's bytes.
        out += "\r\n";
        budget -= *literal;
        std::size_t want = *literal;
        out.reserve(out.size() + want);
        // Copied by count, not by line, so line feeds inside a mail do not end the answer.
        while (want > 0) {
            if (begin_ == end_) {
                TRY(fill());
            }
            std::size_t n = std::min(want, end_ - begin_);
            out.append(buffer_.data() + begin_, n);
            begin_ += n;
            want -= n;
        }
        // The same answer continues after its literal, if only with ")", and the text limit starts
        // anew.
        segment = 0;
    }
}

std::expected<void, std::string> ImapSession::read_greeting() {
    std::size_t budget = kMaxCommand;
    auto line = TRY(read_response(budget));
    if (line.size() < 2 || line.substr(0, 2) != "* ")
        return std::unexpected("Unable to parse status response");
    auto status = parse_status(std::string_view(line).substr(2));
    if (!status) return std::unexpected("Unable to parse status response");
    if (status->word == "BYE") return std::unexpected("Connection Lost");
    if (status->word != "OK" && status->word != "PREAUTH")
        return std::unexpected("Encountered unexpected parse response");
    return {};
}

// `text` is sent as given, so user values in it must have gone through imap_quoted first.
std::expected<std::vector<std::string>, std::string> ImapSession::command(std::string_view text) {
    std::string tag = fmt::format("A{}", ++tag_);
    std::string line = fmt::format("{} {}\r\n", tag, text);
    TRY(stream_.write_all(line));
    std::vector<std::string> untagged;
    std::size_t budget = kMaxCommand;
    for (;;) {
        // Checked by hand: GCC 12 misreads the moved-out string of TRY here (-Wmaybe-uninitialized).
        auto response = read_response(budget);
        if (!response) return std::unexpected(response.error());
        std::string_view view = *response;
        if (view.starts_with("* ")) {
            if (auto status = parse_status(view.substr(2)); status && status->word == "BYE")
                continue;  // the server's farewell; the tagged answer or the close follows
            // `view` points into the string moved away here and must not be used afterwards; the
            // continue sees to that.
            untagged.push_back(std::move(*response));
            continue;
        }
        // Continuation requests are passed over, since the command went out as one line and there
        // is nothing more to send.
        if (view.starts_with("+")) continue;
        // The space after the tag keeps "A1" from matching an answer to "A10".
        if (!view.starts_with(tag + " ")) continue;
        auto status = parse_status(view.substr(tag.size() + 1));
        if (!status) return std::unexpected("Unable to parse status response");
        if (status->word == "OK") return untagged;
        if (status->word == "NO") return std::unexpected(fmt::format("No Response: {}", status->text));
        if (status->word == "BAD") return std::unexpected(fmt::format("Bad Response: {}", status->text));
        return std::unexpected("Unable to parse status response");
    }
}

std::expected<void, std::string> ImapSession::login(std::string_view user, std::string_view password) {
    auto quoted_user = TRY(imap_quoted(user));
    auto quoted_password = TRY(imap_quoted(password));
    // Both values are quoted by now, so a line break in either has failed before anything was
    // sent.
    TRY(command(fmt::format("LOGIN {} {}", quoted_user, quoted_password)));
    return {};
}

void ImapSession::logout() {
    (void)command("LOGOUT");
}

std::expected<ImapSession, std::string> open_imap_session(const MailSettings& settings,
                                                          std::shared_ptr<MailCancel> cancel) {
    auto stream = TRY(MailStream::connect(settings.imap_host, settings.imap_port, std::move(cancel)));
    const CertCheck check = settings.allow_invalid_certs ? CertCheck::None : CertCheck::Full;
    // ImapSession has no default constructor, and each branch must settle encryption before
    // building it.
    std::optional<ImapSession> session;
    if (settings.imap_security == "starttls") {
        // Takes the server's greeting, whatever it says; this branch therefore has no
        // read_greeting later.
        TRY(read_plain_line(stream));
        TRY(stream.write_all("moxalt STARTTLS\r\n"));
        std::string answer;
        for (;;) {
            auto line = TRY(read_plain_line(stream));
            if (line.size() >= 7 && line.starts_with("moxalt ")) {
                answer = line.substr(7);
                break;
            }
        }
        if (!upper_equals(std::string_view(answer).substr(0, 2), "OK"))
            return std::unexpected(fmt::format("The server refused STARTTLS: {}", answer));
        TRY(stream.start_tls(settings.imap_host, check));
        session.emplace(std::move(stream));
    } else if (settings.imap_security == "ssl") {
        TRY(stream.start_tls(settings.imap_host, check));
        session.emplace(std::move(stream));
        if (auto greeting = session->read_greeting(); !greeting)
            return std::unexpected(add_certificate_hint(greeting.error()));
    } else {
        // Any value other than "starttls" and "ssl" lands here. The connection is open by now, but
        // a host that is not local is turned away before the password is sent.
        if (!is_local_host(settings.imap_host))
            return std::unexpected("Unencrypted IMAP is only allowed for servers on this computer.");
        session.emplace(std::move(stream));
        TRY(session->read_greeting());
    }
    if (auto login = session->login(settings.username, settings.password); !login)
        return std::unexpected(add_certificate_hint(fmt::format("Login failed: {}", login.error())));
    // *session is an lvalue, so without the move the return would ask for a copy.
    return std::move(*session);
}

void close_imap_session(ImapSession& session) {
    session.logout();
}

}  // namespace brelin::mail
