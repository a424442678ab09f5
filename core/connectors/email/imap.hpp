#pragma once
// The IMAP session of one mail tool call: connect, the security mode (implicit TLS, STARTTLS negotiated
// before the client takes over, or unencrypted to this computer only), LOGIN, the tool's commands, LOGOUT.
// Answers are read with bounds (a line or literal over 64 MiB, over 128 MiB for one command, ends the call)
// and parsed without recursion.
//
// Not thread-safe: a session belongs to the one blocking call that opened it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tls.hpp"

namespace brelin::mail {

// One parsed item of an IMAP answer.
struct ImapItem {
    enum class Kind { Atom, String, List, Nil };
    Kind kind = Kind::Atom;
    std::string text;              // an atom's or a string's bytes
    std::vector<ImapItem> items;   // a list's members
};

// Parses the items of `data` from `pos` to the end of the answer (nested lists at most 32 deep). None for
// an answer that does not parse.
std::expected<std::vector<ImapItem>, std::string> parse_imap_items(std::string_view data);

// The IMAP quoted form of a text, or "Invalid character in input: '\r'" (or '\n').
std::expected<std::string, std::string> imap_quoted(std::string_view text);

// A line read a byte at a time before the client takes over: at most 8,193 bytes, decoded leniently and
// trimmed; a failure gives "Connection lost: {}".
std::expected<std::string, std::string> read_plain_line(MailStream& stream);

class ImapSession {
  public:
    explicit ImapSession(MailStream stream);

    // The server's greeting, read by the client.
    std::expected<void, std::string> read_greeting();
    // Sends one command under the next tag and gives the untagged answers (raw bytes, literals inline, no
    // final CR LF) once the tagged OK has arrived; NO and BAD give "No Response: {}" and "Bad Response: {}".
    std::expected<std::vector<std::string>, std::string> command(std::string_view text);
    std::expected<void, std::string> login(std::string_view user, std::string_view password);
    void logout();

  private:
    std::expected<std::string, std::string> read_response(std::size_t& budget);
    std::expected<void, std::string> fill();

    MailStream stream_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    unsigned tag_ = 0;
};

// Opens and logs in, or gives the error text the tool call ends with.
std::expected<ImapSession, std::string> open_imap_session(const MailSettings& settings,
                                                          std::shared_ptr<MailCancel> cancel = nullptr);
// LOGOUT, every failure ignored.
void close_imap_session(ImapSession& session);

}  // namespace brelin::mail
