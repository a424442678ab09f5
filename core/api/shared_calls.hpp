#pragma once
// The maker's server's calls for shared data, groups and invitation codes: keeping the person's shared-data
// key pair and registering spaces, the guarded pass-through to the groups and blocks API, and the
// administration of invitation codes.
//
// Every call blocks its thread for one exchange (core/api/api_client.hpp): run them on the pool for blocking
// work. Thread-safe.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/json.hpp"

namespace brelin::api {

inline constexpr std::string_view kNotGroupsCallText = "Not a groups call.";
inline constexpr std::string_view kNotInAddressText = "That name cannot be part of a server address.";

// PUT "/v1/gun/key" with {"pub", "epub", "pair"}; the answer is not read. Failures by rule A.
std::expected<void, std::string> put_gun_key(ApiClient& client, const Json& pair);
// GET "/v1/gun/pair": the account's key pair as the server keeps it (any JSON value), none on 404. Failures
// by rule A; an answer that is not JSON gives the reader's fault with its line and column only, never the
// bytes it read (they may be the pair's private members).
std::expected<std::optional<Json>, std::string> get_gun_pair(ApiClient& client);
// POST "/v1/gun/spaces" with {"uid"}; the answer is not read. Failures by rule A.
std::expected<void, std::string> post_gun_space(ApiClient& client, std::string_view uid);
// GET "/v1/gun/keys" with `email` as the one query value "email" (encoded, so it adds no parameter): the
// person's public keys and name as the server answers them, none on 404. Failures by rule A; an answer that
// is not JSON gives the reader's text.
std::expected<std::optional<Json>, std::string> get_gun_keys(ApiClient& client, std::string_view email);

// Whether `method` and `path` make a groups call: GET, PUT, POST, PATCH or DELETE on "/v1/groups" or
// "/v1/blocks" or a path under them (the prefix followed by "/"), without "..", "?", "#", an encoded dot
// ("%2e" in any case), "\", a space or a control byte, so that no server that decodes or normalises a path
// is led outside the two prefixes.
bool is_groups_call(std::string_view method, std::string_view path);

// The groups pass-through: `kNotGroupsCallText` with nothing sent unless is_groups_call; 204 and a blank body
// give null, a JSON body its value, any other body its text as a JSON string; 404 "Not found."; other
// failures by rule C. An answer over `max_body` bytes fails with kAnswerTooLargeText (api_store.hpp).
std::expected<Json, std::string> groups_call(ApiClient& client, std::string_view method,
                                             std::string_view path, const std::optional<Json>& body,
                                             std::size_t max_body = kMaxErrorTextBytes);

// `method` on "/v1/admin/invites" followed by "/" and each segment (none: the collection), each segment
// percent-encoded; "", "." and ".." fail with kNotInAddressText before anything is sent. The query pair is
// appended form-encoded. The answer must be JSON. 403 and 404 give the server's text, or their own when it
// is blank; other failures by rule C.
std::expected<Json, std::string> fetch_invites(
    ApiClient& client, std::string_view method, const std::vector<std::string>& segments,
    const std::optional<std::pair<std::string, std::string>>& query, const std::optional<Json>& body);
// POST "/v1/admin/invites/revoke-code" with {"code"}.
std::expected<Json, std::string> revoke_invite_code(ApiClient& client, std::string_view code);

// `text` as one path segment of a server address, or kNotInAddressText for "", "." and "..": no value can
// make a request carrying the session reach another endpoint.
std::expected<std::string, std::string> address_segment(std::string_view text);

}  // namespace brelin::api
