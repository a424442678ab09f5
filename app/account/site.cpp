#include "app/account/site.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include "app/account/web_app_client.hpp"
#include "app/state/state.hpp"
#include "base/ids.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::size_t kMaxPageOwnerThreads = 8;
// The most ids one apps_by_ids call takes: the library refuses a longer list whole.
constexpr std::size_t kAppsAskedAtOnce = 500;

std::expected<std::shared_ptr<api::ApiClient>, std::string> signed_in_client(AppState& state,
                                                                             std::string_view refusal) {
    auto client = web_app_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    if (!*client || !(*client)->is_signed_in()) return std::unexpected(std::string(refusal));
    return client;
}

std::string slug_for_key(std::string_view slug) {
    const std::string_view trimmed = trim_white(slug);
    // Lower-casing fails only on bad UTF-8; such a slug keeps its bytes.
    return unicode_lower(trimmed).value_or(std::string(trimmed));
}

}  // namespace

std::expected<std::shared_ptr<api::ApiClient>, std::string> publish_client(AppState& state) {
    return signed_in_client(state, kSignInToPublishText);
}

std::expected<std::shared_ptr<api::ApiClient>, std::string> share_client(AppState& state) {
    return signed_in_client(state, kSignInToShareText);
}

std::string gun_pair_entry(std::string_view server_url, std::string_view account_id) {
    while (server_url.ends_with('/')) server_url.remove_suffix(1);
    return "gun-pair:" + std::string(server_url) + ":" + std::string(account_id);
}

std::string published_meta_key(std::string_view slug) {
    return "published:" + slug_for_key(slug);
}
std::string published_gun_key(std::string_view slug) {
    return "published-gun:" + slug_for_key(slug);
}
std::string published_app_key(std::int64_t app_id) {
    return "published-app:" + std::to_string(app_id);
}

std::expected<std::string, std::string> app_shared_uid(Store& store, std::int64_t app_id) {
    // Held across the read and the write: two first uses at once would otherwise make two identifiers.
    static std::mutex making;
    std::lock_guard lock(making);
    const std::string key = "app-uid:" + std::to_string(app_id);
    // A read that failed is no missing identifier: a new one would cut the published page off its data.
    auto kept = store.meta_get_checked(key);
    if (!kept) return std::unexpected(kept.error().text());
    if (*kept && !(*kept)->empty()) return std::move(**kept);
    std::string uid = new_uuid();
    if (auto stored = store.meta_set_checked(key, uid); !stored)
        return std::unexpected(stored.error().text());
    return uid;
}

std::expected<api::SiteInfo, std::string> fetch_site_info(api::ApiClient& client) {
    return api::get_site_me(client);
}

void complete_page_urls(api::SiteInfo& site) {
    if (!site.handle) return;
    std::string_view base = site.site;
    while (base.ends_with('/')) base.remove_suffix(1);
    for (api::SitePage& page : site.pages)
        if (!page.url) page.url = std::string(base) + "/" + *site.handle + "/" + page.slug;
}

std::vector<PageLink> page_owners(const std::vector<std::string>& keys, Store& store) {
    const std::size_t n = keys.size();
    std::vector<PageLink> owners(n);
    if (n == 0) return owners;
    const std::size_t chunk = (n + kMaxPageOwnerThreads - 1) / kMaxPageOwnerThreads;
    {
        std::vector<std::jthread> readers;
        for (std::size_t first = 0; first < n; first += chunk) {
            const std::size_t last = std::min(n, first + chunk);
            // Each thread writes only its own slots; a failure inside one counts its keys as naming none.
            readers.emplace_back([&keys, &owners, &store, first, last] {
                for (std::size_t i = first; i < last; ++i) {
                    try {
                        if (auto value = store.meta_get(keys[i])) owners[i].app_id = read_decimal_id(*value);
                    } catch (...) {
                        owners[i].app_id.reset();
                    }
                }
            });
        }
    }  // every reader joined here
    std::set<std::int64_t> distinct;
    for (const PageLink& owner : owners)
        if (owner.app_id) distinct.insert(*owner.app_id);
    const std::vector<std::int64_t> ids(distinct.begin(), distinct.end());
    std::set<std::int64_t> present;
    // The library answers at most kAppsAskedAtOnce ids a call: a site of more pages is asked in sorted
    // batches, and a batch that fails leaves only its own apps counted present.
    for (std::size_t first = 0; first < ids.size(); first += kAppsAskedAtOnce) {
        const auto begin = ids.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end =
            ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), first + kAppsAskedAtOnce));
        auto apps = store.apps_by_ids(std::vector<std::int64_t>(begin, end));
        if (apps) {
            for (const AppSummary& app : *apps) present.insert(app.id);
        } else {
            present.insert(begin, end);
        }
    }
    for (PageLink& owner : owners) owner.present = owner.app_id && present.contains(*owner.app_id);
    return owners;
}

}  // namespace brelin
