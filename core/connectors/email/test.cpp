/*
 * Tries reading first and then sending, whatever the first gave, and folds both outcomes into one
 * text for the user. A failed sending check is repeated with the other encryption mode when the
 * mode is ssl or starttls, just to choose the hint. The folder count and each SMTP session get the
 * same cancel handle.
 */
#include "core/connectors/email/test.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "core/connectors/email/smtp.hpp"
#include "core/connectors/email/tools.hpp"

namespace brelin::mail {

std::optional<std::string> smtp_test(const MailSettings& settings, std::shared_ptr<MailCancel> cancel) {
    auto transport = smtp_transport(settings);
    if (!transport) return transport.error();
    auto checked = smtp_session(*transport, nullptr, std::move(cancel));
    if (checked) return std::nullopt;
    // A timeout found anywhere in the failure text replaces the whole text with one plain
    // sentence.
    if (checked.error().text.find(kMailTimeoutText) != std::string::npos)
        return "The server did not answer in time";
    return checked.error().text;
}

std::expected<std::string, std::string> email_connection_test(const ConnectorValues& values,
                                                              std::shared_ptr<MailCancel> cancel) {
    // Settings that don't parse return their error here, before either check runs.
    auto settings = TRY(parse_mail_settings(values));
    auto folders = count_mail_folders(settings, cancel);
    std::optional<std::string> sending = smtp_test(settings, cancel);
    if (sending) {
        const std::string& configured = settings.smtp_security;
        // With "none" this stays empty, so an unencrypted setup gets no second attempt.
        std::string alternative = configured == "ssl" ? "starttls" : configured == "starttls" ? "ssl" : "";
        std::string hint;
        if (!alternative.empty()) {
            MailSettings other = settings;
            other.smtp_security = alternative;
            // An empty result means success, so the negation selects a mode that worked on the
            // same port.
            if (!smtp_test(other, cancel))
                hint = fmt::format(
                    "Port {} works with SMTP security \"{}\", not \"{}\". Change it and test again.",
                    settings.smtp_port, alternative, configured);
        }
        if (hint.empty())
            hint = fmt::format("Check the server, port and security: \"{}\" normally uses port {}.",
                               configured, configured == "ssl" ? 465 : 587);
        sending = fmt::format("{}. {}", *sending, hint);
    }
    if (folders && !sending)
        return fmt::format("Connected. Reading works ({} folders) and the SMTP server accepts connections.",
                           *folders);
    std::string lines;
    if (!folders) lines = fmt::format("Reading (IMAP): {}", folders.error());
    if (sending) {
        if (!lines.empty()) lines += '\n';
        lines += fmt::format("Sending (SMTP): {}", *sending);
    }
    // At least one side failed here; when both did, reading's line comes first.
    return std::unexpected(lines);
}

}  // namespace brelin::mail
