#pragma once
// The five reading tools of the email connector over one IMAP session each: their argument readers, the
// search key, paging of summaries, and the tools' JSON results.
//
// Thread-safe: each call opens its own session; runs on a blocking thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/tls.hpp"
#include "core/json.hpp"

namespace brelin::mail {

std::expected<std::string, std::string> mail_folder_argument(const Json& arguments);
std::expected<std::uint32_t, std::string> mail_uid_argument(const Json& arguments);
std::size_t mail_limit_argument(const Json& arguments);
std::size_t mail_max_chars_argument(const Json& arguments);
// The UID SEARCH key of "email_search", or the argument's error text.
std::expected<std::string, std::string> mail_search_key(const Json& arguments);

// Opens a session, runs the tool, LOGOUT; the JSON result or the error text.
std::expected<Json, std::string> run_mail_tool(const MailSettings& settings, std::string_view tool,
                                               const Json& arguments,
                                               std::shared_ptr<MailCancel> cancel = nullptr);

// The number of folders the server lists, \Noselect ones included (the connection test's reading side).
std::expected<std::size_t, std::string> count_mail_folders(const MailSettings& settings,
                                                           std::shared_ptr<MailCancel> cancel = nullptr);

}  // namespace brelin::mail
