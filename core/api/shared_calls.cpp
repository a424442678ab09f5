/*
 * Builds and sends the requests for gun keys and spaces, groups and invites, and turns each answer
 * into JSON, nothing or an error text. Requests with a chosen method or a body are made by
 * json_call, the key reads by bearer_get, and client.send does the exchange. Path parts supplied
 * by callers are checked before anything is sent: is_groups_call guards groups_call,
 * address_segment guards fetch_invites. On failure, a status with a meaning of its own, such as
 * 404, is handled first, and the client words the rest.
 */
#include "core/api/shared_calls.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/api/api_store.hpp"

namespace brelin::api {
namespace {

// Marks the call to carry the session, and takes the path as it stands, so callers must have
// checked or encoded it already. An empty optional sends no JSON body, whereas one that holds a
// JSON null sends the text null.
Call json_call(std::string method, std::string path, const std::optional<Json>& body) {
    Call call;
    call.method = std::move(method);
    call.path = std::move(path);
    call.bearer = true;
    if (body) call.json_body = to_json_text(*body);
    return call;
}

bool holds_encoded_dot(std::string_view path) {
    for (std::size_t at = path.find('%'); at != std::string_view::npos; at = path.find('%', at + 1)) {
        // The length test comes first, so a path that ends in "%" or "%2" is not read past its
        // end.
        if (at + 2 < path.size() && path[at + 1] == '2' && (path[at + 2] == 'e' || path[at + 2] == 'E'))
            return true;
    }
    return false;
}

}  // namespace

std::expected<std::string, std::string> address_segment(std::string_view text) {
    // Dots are unreserved in addresses, so encoding would leave "." and ".." as they are, and a
    // server that normalises paths could still drop a segment. They are refused as whole values
    // only; "a..b" passes.
    if (text.empty() || text == "." || text == "..") return std::unexpected(std::string(kNotInAddressText));
    return path_segment(text);
}

std::expected<std::optional<Json>, std::string> get_gun_pair(ApiClient& client) {
    auto answer = client.send(bearer_get("/v1/gun/pair", kMaxRecordBytes));
    if (!answer) {
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.api_error_message(answer.error()));
    }
    // Tested before parsing, because a body that was cut short would otherwise be reported as bad
    // JSON instead of as too large.
    if (answer->cut)
        return std::unexpected(std::string("The server's answer is too large; it was not read."));
    auto value = parse_json(answer->body);
    if (!value) {
        // The parser quotes what it last read ("; last read: '…'"): that could be a private key.
        std::string fault = std::move(value.error());
        // Everything from the mark on is dropped, so a fault ending in "invalid literal; last
        // read: 'ab'" ends in "invalid literal". A fault without the mark is kept whole.
        if (std::size_t quote = fault.find("; last read"); quote != std::string::npos) fault.resize(quote);
        return std::unexpected("Failed to read JSON: " + fault);
    }
    return std::optional<Json>(std::move(*value));
}

std::expected<void, std::string> put_gun_key(ApiClient& client, const Json& pair) {
    // A pair that is not an object, or that lacks the key, gives null. Nothing is refused here:
    // "pub" and "epub" are present in the body either way, and the pair itself follows whole.
    auto member = [&](const char* key) -> Json {
        if (!pair.is_object()) return nullptr;
        auto it = pair.find(key);
        return it == pair.end() ? Json(nullptr) : *it;
    };
    Json body = Json::object();
    body["pub"] = member("pub");
    body["epub"] = member("epub");
    body["pair"] = pair;
    Call call = json_call("PUT", "/v1/gun/key", body);
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_message(answer.error()));
    return {};
}

std::expected<void, std::string> post_gun_space(ApiClient& client, std::string_view uid) {
    Call call = json_call("POST", "/v1/gun/spaces", Json{{"uid", uid}});
    auto answer = client.send(call);
    if (!answer) return std::unexpected(client.api_error_message(answer.error()));
    return {};
}

std::expected<std::optional<Json>, std::string> get_gun_keys(ApiClient& client, std::string_view email) {
    auto answer = client.send(bearer_get("/v1/gun/keys?email=" + path_segment(email), kMaxRecordBytes));
    if (!answer) {
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.api_error_message(answer.error()));
    }
    // The fault text is passed on uncut, unlike in get_gun_pair, since this answer holds public
    // keys.
    auto value = answer_json(*answer);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::optional<Json>(std::move(*value));
}

bool is_groups_call(std::string_view method, std::string_view path) {
    static constexpr std::array<std::string_view, 5> kMethods = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    bool method_ok = false;
    for (std::string_view m : kMethods) method_ok = method_ok || method == m;
    // Both prefixes are 10 characters long, so a shorter path cannot match. Methods are compared
    // exactly, so "get" is refused.
    if (!method_ok || path.size() < 10) return false;
    // The prefix whole: "/v1/groups2" is another endpoint of the server, not a groups call.
    auto under = [path](std::string_view prefix) {
        return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
    };
    if (!under("/v1/groups") && !under("/v1/blocks")) return false;
    // The ".." is looked for anywhere, so a name such as "a..b" is refused too. Refusing "?" means
    // a groups call cannot carry a query.
    if (path.find("..") != std::string_view::npos || path.find_first_of("?#\\ ") != std::string_view::npos)
        return false;
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
    return !holds_encoded_dot(path);
}

std::expected<Json, std::string> groups_call(ApiClient& client, std::string_view method,
                                             std::string_view path, const std::optional<Json>& body,
                                             std::size_t max_body) {
    if (!is_groups_call(method, path)) return std::unexpected(std::string(kNotGroupsCallText));
    Call call = json_call(std::string(method), std::string(path), body);
    call.max_body = max_body;
    auto answer = client.send(call);
    if (!answer) {
        if (answer.error().status == 404) return std::unexpected(std::string("Not found."));
        return std::unexpected(client.api_error_body(answer.error()));
    }
    // The order matters: 204 and blank bodies are settled before parsing, as an empty text is not
    // valid JSON. After that, the body 12 gives a number, while both done and "done" give the same
    // JSON string, so a caller cannot tell plain text from a JSON string.
    if (answer->status == 204) return Json(nullptr);
    if (answer->cut) return std::unexpected(std::string(kAnswerTooLargeText));
    if (trim_white(answer->body).empty()) return Json(nullptr);
    auto value = parse_json(answer->body);
    if (value) return std::move(*value);
    // Invalid UTF-8 is replaced first, because the JSON library throws when it serialises a string
    // that is not valid UTF-8.
    return Json(utf8_lossy(answer->body));
}

std::expected<Json, std::string> fetch_invites(
    ApiClient& client, std::string_view method, const std::vector<std::string>& segments,
    const std::optional<std::pair<std::string, std::string>>& query, const std::optional<Json>& body) {
    std::string path = "/v1/admin/invites";
    // Segments are encoded one at a time, so a "/" inside one does not split the path: "a/b" and
    // "c" become "/a%2Fb/c". The first refused segment ends the call.
    for (const std::string& segment : segments) {
        auto encoded = address_segment(segment);
        if (!encoded) return std::unexpected(std::move(encoded.error()));
        path += "/" + *encoded;
    }
    if (query) path += "?" + path_segment(query->first) + "=" + path_segment(query->second);
    auto answer = client.send(json_call(std::string(method), std::move(path), body));
    if (!answer) {
        const Failure& failure = answer.error();
        // The server's text is passed on as received, and trimming only decides whether it is
        // blank; the 404 case below returns the trimmed text.
        if (failure.status == 403)
            return std::unexpected(trim_white(failure.text).empty()
                                       ? std::string("Only an administrator can manage invite codes.")
                                       : failure.text);
        if (failure.status == 404) {
            const std::string_view text = trim_white(failure.text);
            return std::unexpected(
                text.empty()
                    ? std::string("This server cannot manage invite codes from the app; it needs updating.")
                    : std::string(text));
        }
        return std::unexpected(client.api_error_body(failure));
    }
    return answer_json(*answer);
}

// The code travels in the body, not in the path, so address_segment does not apply to it and any
// text can be sent.
std::expected<Json, std::string> revoke_invite_code(ApiClient& client, std::string_view code) {
    return fetch_invites(client, "POST", {"revoke-code"}, std::nullopt, Json{{"code", code}});
}

}  // namespace brelin::api
