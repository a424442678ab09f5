#pragma once
// The SMTP client of the email connector: one connection per send or test, over the mail stream (implicit
// TLS, a STARTTLS upgrade that must succeed, or plain to this computer), EHLO [127.0.0.1], AUTH PLAIN or
// else LOGIN, then either one message or a NOOP, and QUIT.
//
// Not thread-safe: one call on one blocking thread; another thread may cancel it through its MailCancel.

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tls.hpp"

namespace brelin::mail {

struct SmtpEnvelope {
    std::string from;
    std::vector<std::string> recipients;
    std::string data;  // the message as written; line ends and dot-stuffing are the client's
};

enum class SmtpFailureKind { Other, NoopRefused, TimedOut };

struct SmtpFailure {
    SmtpFailureKind kind = SmtpFailureKind::Other;
    std::string text;
};

// Delivers the envelope, or with none only checks the connection (NOOP).
std::expected<void, SmtpFailure> smtp_session(const SmtpTransport& transport, const SmtpEnvelope* envelope,
                                              std::shared_ptr<MailCancel> cancel = nullptr);

// The DATA body: every line end CR LF (bare CR or LF become one), lines beginning with "." doubled, the
// final CR LF "." CR LF added.
std::string smtp_data(std::string_view message);

}  // namespace brelin::mail
