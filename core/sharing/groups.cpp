#include "core/sharing/groups.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/shared_calls.hpp"
#include "core/api/window_records.hpp"
#include "store/store.hpp"

namespace brelin {

std::expected<void, std::string> check_group_id(std::string_view id) {
    if (id.empty()) return std::unexpected(std::string(kNotAGroupText));
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return std::unexpected(std::string(kNotAGroupText));
    }
    return {};
}

std::expected<GroupApp, std::string> open_group_app(api::ApiClient& client, Store& store,
                                                    std::string_view group, std::string_view owner,
                                                    std::int64_t app, bool mine) {
    if (auto ok = check_group_id(group); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_group_id(owner); !ok) return std::unexpected(std::move(ok.error()));
    const std::string path = fmt::format("/v1/groups/{}/apps/{}/{}", group, owner, app);
    auto answer = api::groups_call(client, "GET", path, std::nullopt);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto cached = api::cached_app_from_json(*answer);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (mine) return GroupApp{app, cached->title};
    auto found = store.find_by_html(cached->html);
    if (!found) return std::unexpected(found.error().text());
    if (*found) return GroupApp{**found, cached->title};
    auto added = store.insert_app(cached->title, cached->title, cached->html, "shared", "", "");
    if (!added) return std::unexpected(added.error().text());
    if (auto kept = store.set_windows(*added, cached->windows); !kept)
        return std::unexpected(kept.error().text());
    // The picture is a nicety: a missing or failing one leaves the app without it.
    auto thumb = api::groups_call(client, "GET", path + "/thumb", std::nullopt);
    if (thumb && thumb->is_string()) {
        const auto& data = thumb->get_ref<const std::string&>();
        if (data.size() >= 11 && data.starts_with("data:image/")) (void)store.set_app_thumb(*added, data);
    }
    return GroupApp{*added, cached->title};
}

std::expected<void, std::string> share_app_with_group(api::ApiClient& client, std::string_view group,
                                                      std::int64_t app_id) {
    if (auto ok = check_group_id(group); !ok) return std::unexpected(std::move(ok.error()));
    auto answer =
        api::groups_call(client, "POST", fmt::format("/v1/groups/{}/apps", group), Json{{"app", app_id}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

}  // namespace brelin
