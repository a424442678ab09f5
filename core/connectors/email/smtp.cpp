/*
 * Speaks the client side of one SMTP conversation over a MailStream, one command and one reply at
 * a time. smtp_session drives it: connect, TLS at the start or after STARTTLS, EHLO, login, then
 * either a NOOP probe or the delivery of an envelope. SmtpConnection owns the stream and its read
 * buffer, so once it exists replies must be read through it. A failed step before the final QUIT
 * ends the session with a text.
 */
#include "core/connectors/email/smtp.hpp"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <span>

#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin::mail {

namespace {

// These limits bound what a server can make the client store or repeat: the characters in a line,
// the lines in a reply and the answers in a login.
constexpr std::size_t kMaxReplyLine = 8192;
constexpr std::size_t kMaxReplyLines = 1000;
constexpr int kMaxChallenges = 10;

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text after the code of each line
    std::string text() const {
        std::string out;
        for (const std::string& line : lines) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        return out;
    }
};

std::string b64(std::string_view text) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

class SmtpConnection {
  public:
    explicit SmtpConnection(MailStream stream) : stream_(std::move(stream)) {}

    MailStream& stream() { return stream_; }

    // Returns one line without its line end. Bytes past it stay in the buffer for the next call,
    // and a connection that closes in mid-line is an error, not a short line.
    std::expected<std::string, std::string> read_line() {
        std::string line;
        for (;;) {
            if (at_ == size_) {
                auto n = TRY(stream_.read_some(buffer_, sizeof buffer_));
                if (n == 0) return std::unexpected("The server closed the connection");
                at_ = 0;
                size_ = n;
            }
            char c = buffer_[at_++];
            if (c == '\n') break;
            if (line.size() >= kMaxReplyLine) return std::unexpected("The server's reply is too long");
            line += c;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }

    // Collects a multi-line reply: "250-SIZE" has a hyphen after the code and continues, "250
    // HELP" ends it. The code of the last line is the one kept, and a bare "250" counts as a last
    // line with empty text.
    std::expected<Reply, std::string> read_reply() {
        Reply reply;
        for (std::size_t count = 0; count < kMaxReplyLines; ++count) {
            auto line = TRY(read_line());
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) ||
                !std::isdigit(static_cast<unsigned char>(line[2])))
                return std::unexpected(
                    fmt::format("The server's reply could not be read: {}", utf8_lossy(line)));
            reply.code = std::stoi(line.substr(0, 3));
            reply.lines.push_back(utf8_lossy(line.size() > 4 ? line.substr(4) : std::string()));
            if (line.size() < 4 || line[3] != '-') return reply;
        }
        return std::unexpected("The server's reply is too long");
    }

    // `line` is sent as it stands with CRLF added, so it must hold no line break itself, or the
    // server would see two commands and the replies would fall out of step.
    std::expected<Reply, std::string> command(std::string_view line) {
        TRY(stream_.write_all(fmt::format("{}\r\n", line)));
        return read_reply();
    }

    // Drops what was read ahead before TLS starts: nothing sent before the upgrade may reach TLS.
    bool buffered() const { return at_ != size_; }

  private:
    MailStream stream_;
    char buffer_[4096];
    std::size_t at_ = 0;
    std::size_t size_ = 0;
};

std::string refusal(std::string_view what, const Reply& reply) {
    return fmt::format("{}: {} {}", what, reply.code, reply.text());
}

struct Extensions {
    bool starttls = false;
    bool plain = false;
    bool login = false;
};

Extensions extensions_of(const Reply& ehlo) {
    Extensions out;
    // Starts at 1 because the first EHLO line carries the server's greeting, not an extension.
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        std::string line = ehlo.lines[i];
        for (char& c : line)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (line == "STARTTLS") out.starttls = true;
        if (line.starts_with("AUTH ") || line.starts_with("AUTH=")) {
            for (const std::string& word : split_white(line.substr(5))) {
                if (word == "PLAIN") out.plain = true;
                if (word == "LOGIN") out.login = true;
            }
        }
    }
    return out;
}

std::expected<Extensions, std::string> hello(SmtpConnection& connection, const SmtpTransport& transport) {
    auto reply = TRY(connection.command(fmt::format("EHLO {}", transport.hello_name)));
    if (reply.code != 250) return std::unexpected(refusal("The server refused EHLO", reply));
    return extensions_of(reply);
}

std::expected<void, std::string> authenticate(SmtpConnection& connection, const SmtpTransport& transport,
                                              const Extensions& extensions) {
    std::vector<std::string> answers;
    std::expected<Reply, std::string> reply;
    if (extensions.plain) {
        // PLAIN joins an empty authorization identity, the user name and the password with NUL
        // bytes. The first NUL is built by count, since a literal "\0" would convert to an empty
        // string.
        std::string credentials = std::string(1, '\0') + transport.username + '\0' + transport.password;
        reply = connection.command("AUTH PLAIN " + b64(credentials));
    } else if (extensions.login) {
        answers = {b64(transport.username), b64(transport.password)};
        reply = connection.command("AUTH LOGIN");
    } else {
        return std::unexpected("No compatible authentication mechanism was found");
    }
    std::size_t next = 0;
    // Each 334 gets the next prepared answer, or an empty line once they run out. LOGIN runs 334,
    // user name, 334, password, 235; PLAIN has sent everything already and normally gets 235 at
    // once. The eleventh challenge ends the exchange.
    for (int challenges = 0;; ++challenges) {
        if (!reply) return std::unexpected(reply.error());
        if (reply->code == 235) return {};
        if (reply->code != 334) return std::unexpected(refusal("Authentication failed", *reply));
        if (challenges >= kMaxChallenges) return std::unexpected("Unexpected number of challenges");
        reply = connection.command(next < answers.size() ? answers[next++] : std::string());
    }
}

std::expected<void, SmtpFailure> fail(std::string text, SmtpFailureKind kind = SmtpFailureKind::Other) {
    return std::unexpected(SmtpFailure{kind, std::move(text)});
}

}  // namespace

// Builds the content for DATA: a lone CR or LF becomes CRLF, and a line starting with a dot gets a
// second one, so that it is not taken for the end mark. "a\n.b" becomes "a\r\n..b\r\n.\r\n".
std::string smtp_data(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 32 + 8);
    bool line_start = true;
    for (std::size_t i = 0; i < message.size(); ++i) {
        char c = message[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.') out += '.';
        out += c;
        line_start = false;
    }
    if (!line_start) out += "\r\n";
    out += ".\r\n";
    return out;
}

// A null `envelope` makes this a connection test that stops after login and NOOP.
std::expected<void, SmtpFailure> smtp_session(const SmtpTransport& transport, const SmtpEnvelope* envelope,
                                              std::shared_ptr<MailCancel> cancel) {
    auto stream = MailStream::connect(transport.host, transport.port, std::move(cancel));
    if (!stream) return fail(stream.error());
    const CertCheck check = transport.tls.accept_invalid_chain ? CertCheck::NameOnly : CertCheck::Full;
    if (transport.mode == SmtpTlsMode::Implicit) {
        if (auto tls = stream->start_tls(transport.tls.server_name, check); !tls) return fail(tls.error());
    }
    SmtpConnection connection(std::move(*stream));
    auto greeting = connection.read_reply();
    if (!greeting) return fail(greeting.error());
    if (greeting->code != 220) return fail(refusal("The server refused the connection", *greeting));
    auto extensions = hello(connection, transport);
    if (!extensions) return fail(extensions.error());
    if (transport.mode == SmtpTlsMode::StartTls) {
        // There is no fallback to clear text: without the upgrade the session ends before the
        // password is sent.
        if (!extensions->starttls) return fail("The server does not offer STARTTLS");
        auto reply = connection.command("STARTTLS");
        if (!reply) return fail(reply.error());
        if (reply->code != 220) return fail(refusal("The server refused STARTTLS", *reply));
        // Bytes already buffered arrived unencrypted but would later be read as replies from
        // inside TLS, so the session stops.
        if (connection.buffered()) return fail("The server sent data before the TLS handshake");
        if (auto tls = connection.stream().start_tls(transport.tls.server_name, check); !tls)
            return fail(tls.error());
        // EHLO is repeated because the first list came in clear text, and a server may offer AUTH
        // only after the upgrade.
        extensions = hello(connection, transport);
        if (!extensions) return fail(extensions.error());
    }
    if (auto auth = authenticate(connection, transport, *extensions); !auth) return fail(auth.error());
    if (!envelope) {
        auto reply = connection.command("NOOP");
        if (!reply) return fail(reply.error());
        if (reply->code != 250)
            return fail("The server did not accept the connection", SmtpFailureKind::NoopRefused);
        (void)connection.command("QUIT");
        return {};
    }
    auto reply = connection.command(fmt::format("MAIL FROM:<{}>", envelope->from));
    if (!reply) return fail(reply.error());
    if (reply->code != 250) return fail(refusal("The server refused the sender", *reply));
    // One refused recipient ends the whole send before DATA, so nobody gets the message. 251 means
    // the server will forward it and counts as accepted.
    for (const std::string& recipient : envelope->recipients) {
        reply = connection.command(fmt::format("RCPT TO:<{}>", recipient));
        if (!reply) return fail(reply.error());
        if (reply->code != 250 && reply->code != 251)
            return fail(refusal(fmt::format("The server refused the recipient {}", recipient), *reply));
    }
    reply = connection.command("DATA");
    if (!reply) return fail(reply.error());
    if (reply->code != 354) return fail(refusal("The server refused the message", *reply));
    // Written directly, not through command(), as smtp_data already ends with CRLF and another
    // would reach the server as an empty command.
    if (auto sent = connection.stream().write_all(smtp_data(envelope->data)); !sent)
        return fail(sent.error());
    reply = connection.read_reply();
    if (!reply) return fail(reply.error());
    // This 250 is the point of acceptance. The outcome of QUIT afterwards is ignored, because
    // reporting a failure then could lead to a second delivery.
    if (reply->code != 250) return fail(refusal("The server refused the message", *reply));
    (void)connection.command("QUIT");
    return {};
}

}  // namespace brelin::mail
