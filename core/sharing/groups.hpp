#pragma once
// The person's groups on the maker's server: the page's requests to the groups interface, bringing an app
// of a group's shelf into the library, and putting one of the library's apps on a shelf. All go through the
// groups pass-through of core/api/shared_calls.
//
// Blocking (the server and the Store): run them on the pool for blocking work. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

class Store;
namespace api {
class ApiClient;
}

inline constexpr std::string_view kNotAGroupText = "Not a group.";

// None when `id` is a group or person id (ASCII letters, digits, "-" and "_", not empty), else
// kNotAGroupText.
std::expected<void, std::string> check_group_id(std::string_view id);

struct GroupApp {
    std::int64_t app_id = 0;  // in the person's library
    std::string title;
};

// `method` on `path` with `body` through the groups pass-through (api::groups_call, with its guard), the
// server's answer as it reads.
std::expected<Json, std::string> forward_group_call(api::ApiClient& client, std::string_view method,
                                                    std::string_view path, const std::optional<Json>& body);

// The shelf app `app` of `owner` in `group`, its body (a whole page) read up to api::kMaxRpcAnswerBytes.
// `mine`: it is the person's own app (its id `app`), nothing is stored. Otherwise the library's app with
// exactly that page, or a new one (provider "shared") with its windows and, when the server has one, its
// picture; a failing picture is no failure. A copy from a group takes no shared-data space.
std::expected<GroupApp, std::string> copy_group_app(api::ApiClient& client, Store& store,
                                                    std::string_view group, std::string_view owner,
                                                    std::int64_t app, bool mine);

// POST "/v1/groups/<group>/apps" with {"app": app_id}.
std::expected<void, std::string> share_app_with_group(api::ApiClient& client, std::string_view group,
                                                      std::int64_t app_id);

}  // namespace brelin
