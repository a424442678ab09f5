#pragma once
// Apps people send each other through the maker's server: the person's inbox read with or without pictures,
// one entry's picture, accepting an entry into the library (once per page) and declining it.
//
// Blocking (the server and the Store): run them on the pool for blocking work. Thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/inbox_calls.hpp"

namespace brelin {

class Store;

inline constexpr std::string_view kInboxGoneText = "That app is no longer in your inbox.";

// The library metadata key of an app's shared-data space: "gun-space:<app id>".
std::string gun_space_key(std::int64_t app_id);

// GET "/v1/inbox" ("?pictures=false" when they are not wanted), in the server's order.
std::expected<std::vector<api::InboxItem>, std::string> fetch_inbox(api::ApiClient& client, bool pictures);
// The entry's picture as text; none for 404.
std::expected<std::optional<std::string>, std::string> fetch_inbox_thumb(api::ApiClient& client,
                                                                         std::int64_t id);

struct AcceptedApp {
    std::int64_t app_id = 0;
    std::string title;
};

// The entry joins the library (provider "shared"), unless an app with exactly its page is there already;
// its sender's shared-data space is recorded, then the entry leaves the inbox. The space is recorded only
// for the app the entry added or a received copy without one: a recorded space is never replaced, and the
// person's own apps never take one from a sender. The entry's body (a whole page) is read up to
// api::kMaxRpcAnswerBytes. The picture, the space and the removal are best effort; a failure to add the app
// or store its windows leaves the entry in the inbox.
std::expected<AcceptedApp, std::string> accept_inbox_app(api::ApiClient& client, Store& store,
                                                         std::int64_t id);
// DELETE "/v1/inbox/<id>"; an entry already gone counts as declined.
std::expected<void, std::string> decline_inbox_app(api::ApiClient& client, std::int64_t id);

}  // namespace brelin
