/*
 * Turns the connector's text values into typed mail settings, and those settings into the
 * configuration of one SMTP connection. parse_mail_settings fills the record and checks just the
 * two ports; the security names are kept as text. smtp_transport interprets the SMTP one later, so
 * an unsuitable value there surfaces when a transport is requested, not while parsing.
 */
#include "core/connectors/email/settings.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin::mail {

std::string setting_text(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    if (found == values.end()) return {};
    return std::string(trim_white(found->second));
}

std::expected<std::uint16_t, std::string> setting_port(const ConnectorValues& values, std::string_view key,
                                                       std::string_view label) {
    std::string text = setting_text(values, key);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    unsigned long number = 0;
    // Five digits are enough for 65535, and leading zeros count towards them: "00025" gives 25,
    // "000025" fails. The loop may wrap `number` on long input, but `ok` is already false then.
    bool ok = !digits.empty() && digits.size() <= 5;
    for (char c : digits) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    if (!ok || number < 1 || number > 65535)
        return std::unexpected(fmt::format("{} port must be a number between 1 and 65535.", label));
    return static_cast<std::uint16_t>(number);
}

std::expected<MailSettings, std::string> parse_mail_settings(const ConnectorValues& values) {
    MailSettings s;
    s.address = setting_text(values, "address");
    s.username = setting_text(values, "username");
    if (s.username.empty()) s.username = s.address;
    s.display_name = setting_text(values, "display_name");
    // Unlike the other values it skips setting_text, because spaces at the ends may belong to a
    // password.
    if (auto found = values.find("password"); found != values.end()) s.password = found->second;
    s.imap_host = setting_text(values, "imap_host");
    auto imap_port = TRY(setting_port(values, "imap_port", "IMAP"));
    s.imap_port = imap_port;
    s.imap_security = setting_text(values, "imap_security");
    s.smtp_host = setting_text(values, "smtp_host");
    auto smtp_port = TRY(setting_port(values, "smtp_port", "SMTP"));
    s.smtp_port = smtp_port;
    s.smtp_security = setting_text(values, "smtp_security");
    // After trimming, nothing but lower-case "true" counts; "True" or "1" leaves the flag false.
    s.allow_invalid_certs = setting_text(values, "allow_invalid_certs") == "true";
    return s;
}

bool is_local_host(std::string_view host) {
    std::string lower(host);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "localhost" || lower == "127.0.0.1" || lower == "::1" || lower == "[::1]";
}

std::expected<SmtpTlsParameters, std::string> smtp_tls_parameters(const MailSettings& settings) {
    return SmtpTlsParameters{settings.smtp_host, settings.allow_invalid_certs};
}

std::expected<SmtpTransport, std::string> smtp_transport(const MailSettings& settings) {
    SmtpTransport transport;
    // The names are matched exactly. Anything else, such as an empty value or "SSL", counts as
    // unencrypted: it fails for a remote host and leaves the mode at None for a local one.
    if (settings.smtp_security == "starttls") {
        transport.mode = SmtpTlsMode::StartTls;
    } else if (settings.smtp_security == "ssl") {
        transport.mode = SmtpTlsMode::Implicit;
    } else if (!is_local_host(settings.smtp_host)) {
        return std::unexpected("Unencrypted SMTP is only allowed for servers on this computer.");
    }
    if (transport.mode != SmtpTlsMode::None) {
        auto tls = TRY(smtp_tls_parameters(settings));
        transport.tls = std::move(tls);
    }
    transport.host = settings.smtp_host;
    transport.port = settings.smtp_port;
    transport.username = settings.username;
    transport.password = settings.password;
    return transport;
}

}  // namespace brelin::mail
