#pragma once
// The person's site on the maker's server as the publishing and sharing commands see it: the two sign-in
// guards that hand them a server client, the library keys that link a published page to its app, the site
// read from the server, and which library app each page came from.
//
// Thread-safe. Everything here but the key makers blocks (credential store, network, library): call it on the
// pool for blocking work only.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/api_client.hpp"
#include "core/api/inbox_calls.hpp"

namespace brelin {

struct AppState;
class Store;

inline constexpr std::string_view kSignInToPublishText = "Sign in to your Brelin account to publish an app.";
inline constexpr std::string_view kSignInToShareText = "Sign in to your Brelin account to share data.";

// The client publishing uses (the library server's, else the web-app service's) while its session is
// signed in; kSignInToPublishText otherwise, or the client's own failure text when it cannot be made.
std::expected<std::shared_ptr<api::ApiClient>, std::string> publish_client(AppState& state);
// The same client for shared data, with kSignInToShareText.
std::expected<std::shared_ptr<api::ApiClient>, std::string> share_client(AppState& state);

// The credential-store entry of the account's shared-data key pair: "gun-pair:", the server's address
// without trailing "/", ":" and the account id.
std::string gun_pair_entry(std::string_view server_url, std::string_view account_id);

// "published:" and the slug without Unicode white space at either end, in full Unicode lower case: the link
// from a page to the app it came from. The one maker of every key that names a page by its slug.
std::string published_meta_key(std::string_view slug);
// "published-gun:" and the slug made as above: the page's shared-data space.
std::string published_gun_key(std::string_view slug);
// "published-app:" and the app id: the slug of the app's newest page.
std::string published_app_key(std::int64_t app_id);

// The app's shared-data identifier, kept under "app-uid:<id>": made (a random UUID) and stored on first use,
// under one process lock so that two first uses agree. A failed read fails the caller with the library's
// text (never a new identifier over one it could not read), and so does a new one the library cannot keep,
// before anything is published under it.
std::expected<std::string, std::string> app_shared_uid(Store& store, std::int64_t app_id);

// GET "/v1/site/me" through `client`; the server client's text on failure.
std::expected<api::SiteInfo, std::string> fetch_site_info(api::ApiClient& client);
// Pages without an address get the site's address (no trailing "/"), "/", the handle, "/" and the slug
// when the person has a handle; without one they stay without.
void complete_page_urls(api::SiteInfo& site);

// The app a page key links to and whether that app is still in the library.
struct PageLink {
    std::optional<std::int64_t> app_id;
    bool present = false;

    bool operator==(const PageLink&) const = default;
};

// One result per key, in order. The keys are read on up to eight threads, each its own consecutive share of
// ceil(n / 8) keys; values must be decimal 64-bit whole numbers (an optional sign); the distinct ids found
// are asked from the library sorted, in one call per 500. Library failures never fail it: an unreadable key
// names no app, a failed app query leaves the apps it asked for present.
std::vector<PageLink> page_owners(const std::vector<std::string>& keys, Store& store);

}  // namespace brelin
