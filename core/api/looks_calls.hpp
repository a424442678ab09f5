#pragma once
// The server calls of the looks: one library metadata value through the RPC operations "meta_get" and
// "meta_set", and other people's public themes and design systems.
//
// Every call blocks its thread (core/api/api_client.hpp): run them on the pool for blocking work.
// Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/api/api_client.hpp"
#include "core/json.hpp"

namespace brelin::api {

// One RPC operation: POST "/v1/rpc/<op>" with `args` as its body; the answer's "ok" value, or the failure
// text
// ("no rows" for a missing row, the server's message for any other error answer).
std::expected<Json, std::string> rpc_call(ApiClient& client, std::string_view op, const Json& args);

// The library metadata value of `key`: none when the server answers null.
std::expected<std::optional<std::string>, std::string> rpc_meta_get(ApiClient& client, std::string_view key);
std::expected<void, std::string> rpc_meta_set(ApiClient& client, std::string_view key,
                                              std::string_view value);

// Which public list: "themes" or "design-systems".
enum class PublicKind { themes, design_systems };

// Other people's public entries: brief entries when the server pages its public lists, else whole ones.
std::expected<Json, std::string> get_public_list(ApiClient& client, PublicKind kind);
// One public entry by id: GET of its own path when the server offers it (404: none), else the first entry of
// the whole list with that id. The id goes into the path as one percent-encoded segment.
std::expected<std::optional<Json>, std::string> get_public_entry(ApiClient& client, PublicKind kind,
                                                                 std::string_view id);

}  // namespace brelin::api
