#pragma once
// The email connector's connection test: reading (IMAP login and folder listing) and then sending (SMTP
// login and NOOP), with a hint naming the other SMTP security mode when only that one works.
//
// Thread-safe; blocks its thread (the connector runs it off the runtime).

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tls.hpp"

namespace brelin::mail {

// None when the SMTP side works, else its failure text.
std::optional<std::string> smtp_test(const MailSettings& settings, std::shared_ptr<MailCancel> cancel = nullptr);

// The success text or the failure lines.
std::expected<std::string, std::string> email_connection_test(const ConnectorValues& values,
                                                              std::shared_ptr<MailCancel> cancel = nullptr);

}  // namespace brelin::mail
