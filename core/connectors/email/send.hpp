#pragma once
// "email_send": the checks of its arguments, the plain-text message GMime builds (From with the person's
// name, To, Cc, no Bcc header, In-Reply-To and References, a UTC Date) and its delivery over SMTP.
//
// Thread-safe: each call builds its own message; the delivery blocks its thread.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tls.hpp"
#include "core/json.hpp"

namespace brelin::mail {

struct Mailbox {
    std::string name;
    std::string address;
};

// Exactly one mailbox: a bare address or a display name and the address in angle brackets.
std::optional<Mailbox> parse_mailbox(std::string_view text);
// The mailboxes of a recipient key, or "`{value}` is not a valid email address." for the first bad element.
std::expected<std::vector<Mailbox>, std::string> recipient_list(const Json& arguments, const char* key);

struct OutgoingMail {
    std::vector<Mailbox> to, cc, bcc;
    std::string message;  // as GMime wrote it
};

// Every check of the arguments and the built message, or the first failure's text.
std::expected<OutgoingMail, std::string> build_outgoing_mail(const MailSettings& settings, const Json& arguments);

// The whole send: checks, message, SMTP; {"sent": true, "to": [...]} or the failure's text.
std::expected<Json, std::string> send_mail(const MailSettings& settings, const Json& arguments,
                                           std::shared_ptr<MailCancel> cancel = nullptr);

}  // namespace brelin::mail
