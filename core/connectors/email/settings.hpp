#pragma once
// The mail settings as every mail operation reads them from the connector's values, the this-computer rule
// for unencrypted connections, and the SMTP client's configuration made from them.
//
// Thread-safe: plain functions over values.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/connectors/values.hpp"

namespace brelin::mail {

struct MailSettings {
    std::string address;
    std::string username;  // the address when the setting is empty
    std::string display_name;
    std::string password;  // as it reached the connector, untrimmed
    std::string imap_host;
    std::uint16_t imap_port = 0;
    std::string imap_security;
    std::string smtp_host;
    std::uint16_t smtp_port = 0;
    std::string smtp_security;
    bool allow_invalid_certs = false;
};

// The trimmed value of a key, empty when it is missing.
std::string setting_text(const ConnectorValues& values, std::string_view key);
// A port from 1 to 65535 (one leading "+" allowed), or "{label} port must be a number between 1 and 65535.".
std::expected<std::uint16_t, std::string> setting_port(const ConnectorValues& values, std::string_view key,
                                                       std::string_view label);
// The whole record; the only errors are the two port texts, the IMAP one first.
std::expected<MailSettings, std::string> parse_mail_settings(const ConnectorValues& values);

// True for "localhost", "127.0.0.1", "::1" and "[::1]" in any ASCII letter case; nothing is resolved.
bool is_local_host(std::string_view host);

enum class SmtpTlsMode { None, StartTls, Implicit };

// How an SMTP connection checks the server: the name is always checked; with `accept_invalid_chain` the
// chain (issuer, dates, self-signed) is not.
struct SmtpTlsParameters {
    std::string server_name;
    bool accept_invalid_chain = false;
};

// One SMTP connection's configuration, made afresh for each send and each test.
struct SmtpTransport {
    std::string host;
    std::uint16_t port = 0;
    SmtpTlsMode mode = SmtpTlsMode::None;
    SmtpTlsParameters tls;
    std::string hello_name = "[127.0.0.1]";
    std::string username;
    std::string password;
    int timeout_seconds = 45;
};

std::expected<SmtpTlsParameters, std::string> smtp_tls_parameters(const MailSettings& settings);
// "Unencrypted SMTP is only allowed for servers on this computer." for plain SMTP elsewhere.
std::expected<SmtpTransport, std::string> smtp_transport(const MailSettings& settings);

}  // namespace brelin::mail
