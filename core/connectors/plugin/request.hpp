#pragma once
// The HTTP requests of script plugins: a request template filled with the settings values and the call's
// arguments, the address checked against the plugin's hosts after every placeholder is filled in, sent on
// the plugins' own client (no redirects followed, answers of at most 2,000,000 bytes), and the answer turned
// into a JSON object or one error text. The address, which may hold keys, is never part of an error text.
//
// Thread-safe: any number of requests may run at once on the one shared client.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/connectors/plugin/compile.hpp"
#include "core/http/client.hpp"
#include "core/web/url.hpp"

namespace brelin {

// Answers larger than this are refused, whatever their status; plain text is cut to kMaxAnswerChars.
inline constexpr std::size_t kMaxAnswerBytes = 2'000'000;
inline constexpr std::size_t kMaxAnswerChars = 200'000;

// The client every plugin shares: made on first use, user agent "MoxAlt/<version>", 15 s to connect, 30 s
// for a whole request, redirects handed back rather than followed. Fails only when the client cannot start.
std::expected<std::shared_ptr<http::Client>, std::string> plugin_http_client();

// The text of a template; none when an argument it needs is missing, null, an array or an object. With
// `encode` (the url) every argument's bytes other than A-Z a-z 0-9 - . _ ~ are percent-encoded; settings and
// literal text are inserted as they are.
std::optional<std::string> render_template(const Template& pieces, const ConnectorValues& values,
                                           const Json& arguments, bool encode);

// The JSON body to send: strings filled as templates (a string that is one argument placeholder alone sends
// the argument's own value), values whose template gives nothing left out.
Json render_json_body(const Json& body, const TemplateContext& context, const ConnectorValues& values,
                      const Json& arguments);

// Steps up to the allowed-hosts check: the filled url parsed, without a user name or password, https (http
// only to this computer) to one of the plugin's hosts.
std::expected<web::Url, std::string> plugin_request_url(const PluginSpec& plugin,
                                                        const RequestTemplate& request,
                                                        const ConnectorValues& values, const Json& arguments);

// The whole request: the answer as a JSON object, or one error text (not yet masked).
asio::awaitable<std::expected<Json, std::string>> run_plugin_request(const PluginSpec& plugin,
                                                                     const RequestTemplate& request,
                                                                     const TemplateContext& context,
                                                                     const ConnectorValues& values,
                                                                     const Json& arguments);

// The text with every value of a password field of at least 4 bytes replaced by "•••".
std::string mask_secret_values(std::string text, std::span<const FieldDef> fields,
                               const ConnectorValues& values);

// An error page as a short excerpt: control characters dropped, at most 300 characters, trimmed.
std::string error_excerpt(std::string_view text);

}  // namespace brelin
