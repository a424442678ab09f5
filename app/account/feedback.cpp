/*
 * Checks a piece of feedback, posts it as JSON to one server and turns the outcome into either
 * success or a sentence for the page. The form and the server address are checked before a client
 * is opened, so a refused form causes no network traffic. One client, one URL and one body text
 * serve both the first post and the repeat without a token.
 */
#include "app/account/feedback.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/http/address.hpp"
#include "core/http/blocking.hpp"
#include "core/json.hpp"
#include "store/client_info.hpp"

namespace brelin {
namespace {

constexpr std::chrono::seconds kFeedbackTimeLimit{15};

http::Request feedback_request(const std::string& url, const std::string& body, std::string_view token) {
    http::Request request = http::Request::post_json(url, body);
    // An empty token leaves the header out altogether, which the repeat after a 401 relies on.
    if (!token.empty()) request.add_header("Authorization", http::bearer(token));
    return request;
}

}  // namespace

std::expected<void, std::string> send_feedback_to(std::string_view server, std::string_view token,
                                                  const Feedback& feedback) {
    if (feedback.stars > 5) return std::unexpected(std::string("Stars are 1 to 5."));
    // A message of nothing but white space counts as empty, so it needs at least one star to go
    // through.
    const std::string_view message = trim_white(feedback.message);
    if (message.empty() && feedback.stars == 0)
        return std::unexpected(std::string("Pick some stars or write a few words first."));

    // White space has to go first, since a trailing blank would hide the slashes from the loop:
    // "host// " becomes "host".
    server = trim_white(server);
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    if (server.empty()) return std::unexpected(std::string(kNoServerText));
    const std::string url = fmt::format("{}/v1/feedback", server);
    OrderedJson body = OrderedJson::object();
    body["stars"] = feedback.stars;
    body["message"] = message;
    body["app_version"] = kAppVersion;
    body["os"] = platform_text();
    const std::string text = to_json_text(body);

    http::ClientOptions options;
    options.user_agent = fmt::format("MoxAlt/{}", kAppVersion);
    options.connect_timeout = kFeedbackTimeLimit;
    options.timeout = kFeedbackTimeLimit;
    auto client = http::Client::open(std::move(options));
    if (!client) return std::unexpected("Could not send the feedback: " + client.error());

    auto answer = http::send_blocking(**client, feedback_request(url, text, token), kFeedbackErrorBodyBytes);
    // An outdated token must not cost the person their feedback. Without the token test, a 401 to
    // a request that had no token would send the same request again. The second answer replaces
    // the first, so the checks below judge only the last exchange.
    if (answer && answer->status == 401 && !token.empty())
        answer = http::send_blocking(**client, feedback_request(url, text, {}), kFeedbackErrorBodyBytes);
    if (!answer) return std::unexpected("Could not send the feedback: " + answer.error());
    if (answer->status >= 200 && answer->status <= 299) return {};
    // The body may be cut inside a character, and a server may send any bytes.
    const std::string answer_text = utf8_lossy(answer->body);
    const std::string_view said = trim_white(answer_text);
    // A 404 is reported by its status even when it has a body.
    if (!said.empty() && answer->status != 404)
        return std::unexpected(fmt::format("Could not send the feedback: {}", said));
    return std::unexpected(fmt::format("Could not send the feedback (the server said {}).",
                                       http::status_with_reason(answer->status)));
}

}  // namespace brelin
