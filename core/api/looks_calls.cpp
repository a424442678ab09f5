/*
 * Runs single store operations over RPC and fetches public themes and design systems. The two
 * metadata functions go through rpc_call and then check the type of its value; the public
 * functions send a GET of their own and pick the path from the kind. client.public_pages decides
 * how much is asked for: a brief list and a single entry by path when it is set, otherwise the
 * whole list, searched here.
 */
#include "core/api/looks_calls.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/api_store.hpp"
#include "core/api/server_records.hpp"

namespace brelin::api {
namespace {

// Any kind other than themes gets the design systems path, so a new enumerator needs its own case
// here.
std::string_view kind_path(PublicKind kind) {
    return kind == PublicKind::themes ? "/v1/public/themes" : "/v1/public/design-systems";
}

// An answer that must be a JSON array.
std::expected<Json, std::string> array_answer(const http::Answer& answer) {
    auto value = answer_json(answer);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!value->is_array())
        return std::unexpected(std::string("Failed to read JSON: invalid type: expected a sequence"));
    return std::move(*value);
}

}  // namespace

// Failures are flattened to text here, so callers can't branch on a status code.
std::expected<Json, std::string> rpc_call(ApiClient& client, std::string_view op, const Json& args) {
    auto value = store_rpc(client, op, to_json_text(args));
    if (!value) return std::unexpected(value.error().text());
    return std::move(*value);
}

std::expected<std::optional<std::string>, std::string> rpc_meta_get(ApiClient& client, std::string_view key) {
    // Arguments go as a JSON array in the operation's order: [key] here, [key, value] for
    // meta_set.
    auto value = rpc_call(client, "meta_get", Json::array({key}));
    if (!value) return std::unexpected(std::move(value.error()));
    if (value->is_null()) return std::nullopt;
    if (!value->is_string())
        return std::unexpected(fmt::format(
            "unexpected answer to meta_get: invalid type: {}, expected a string", value->type_name()));
    return std::optional<std::string>(value->get<std::string>());
}

std::expected<void, std::string> rpc_meta_set(ApiClient& client, std::string_view key,
                                              std::string_view value) {
    auto answer = rpc_call(client, "meta_set", Json::array({key, value}));
    if (!answer) return std::unexpected(std::move(answer.error()));
    // The server has already answered by this point, so this error doesn't prove that the value
    // was left unstored.
    if (!answer->is_null())
        return std::unexpected(fmt::format("unexpected answer to meta_set: invalid type: {}, expected unit",
                                           answer->type_name()));
    return {};
}

std::expected<Json, std::string> get_public_list(ApiClient& client, PublicKind kind) {
    std::string path(kind_path(kind));
    if (client.public_pages) path += "?brief=true";
    auto answer = client.send(bearer_get(std::move(path)));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    return array_answer(*answer);
}

std::expected<std::optional<Json>, std::string> get_public_entry(ApiClient& client, PublicKind kind,
                                                                 std::string_view id) {
    if (client.public_pages) {
        auto answer = client.send(bearer_get(std::string(kind_path(kind)) + "/" + path_segment(id)));
        if (!answer) {
            // A 404 here means that there is no such entry, which is a normal result; other
            // failures stay errors.
            if (answer.error().status == 404) return std::nullopt;
            return std::unexpected(client.mark_unauthorized(answer.error()));
        }
        auto value = answer_json(*answer);
        if (!value) return std::unexpected(std::move(value.error()));
        if (value->is_null()) return std::nullopt;
        return std::optional<Json>(std::move(*value));
    }
    auto answer = client.send(bearer_get(std::string(kind_path(kind))));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    auto list = array_answer(*answer);
    if (!list) return std::unexpected(std::move(list.error()));
    // An entry that isn't an object, or whose id isn't a string, is skipped without failing the
    // search. The type check has to precede get_ref, which throws on a mismatch. The match is
    // exact, and the entry can be moved out because the list is local.
    for (Json& entry : *list) {
        if (!entry.is_object()) continue;
        auto found = entry.find("id");
        if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == id)
            return std::optional<Json>(std::move(entry));
    }
    return std::nullopt;
}

}  // namespace brelin::api
