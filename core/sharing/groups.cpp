/*
 * Carries group requests to api::groups_call: fetching an app from a group and putting it into the
 * local store, sharing an app with a group, and passing on other calls. Ids are checked before
 * they go into a path built here, and a failed step that the result depends on ends the work with
 * its error text.
 */
#include "core/sharing/groups.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/api/api_store.hpp"
#include "core/api/shared_calls.hpp"
#include "core/api/window_records.hpp"
#include "core/sharing/received.hpp"
#include "store/store.hpp"

namespace brelin {

// The permitted characters leave out the slash, dot, question mark and percent sign, so an id
// remains a single segment of the path. An empty id would leave that segment blank. Owners are
// held to the same rule and get the same message.
std::expected<void, std::string> check_group_id(std::string_view id) {
    if (id.empty()) return std::unexpected(std::string(kNotAGroupText));
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return std::unexpected(std::string(kNotAGroupText));
    }
    return {};
}

// Passes method, path and body on as given; the id check is not applied here.
std::expected<Json, std::string> forward_group_call(api::ApiClient& client, std::string_view method,
                                                    std::string_view path, const std::optional<Json>& body) {
    return api::groups_call(client, method, path, body);
}

std::expected<GroupApp, std::string> copy_group_app(api::ApiClient& client, Store& store,
                                                    std::string_view group, std::string_view owner,
                                                    std::int64_t app, bool mine) {
    if (auto ok = check_group_id(group); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = check_group_id(owner); !ok) return std::unexpected(std::move(ok.error()));
    const std::string path = fmt::format("/v1/groups/{}/apps/{}/{}", group, owner, app);
    auto answer = api::groups_call(client, "GET", path, std::nullopt, api::kMaxRpcAnswerBytes);
    if (!answer) return std::unexpected(std::move(answer.error()));
    auto cached = api::cached_app_from_json(*answer);
    if (!cached) return std::unexpected(std::move(cached.error()));
    // The fetch above is needed even in this case, because the title comes from the answer.
    // Nothing is stored and the given id is returned.
    if (mine) return GroupApp{app, cached->title};
    auto received = receive_app(store, cached->title, cached->title, cached->html, cached->windows);
    if (!received) return std::unexpected(std::move(received.error()));
    // Without a newly added app the picture is neither requested nor set.
    if (!received->added) return GroupApp{received->app_id, cached->title};
    // The picture is a nicety: a missing or failing one leaves the app without it.
    auto thumb = api::groups_call(client, "GET", path + "/thumb", std::nullopt);
    // The answer has to be a string that passes is_picture_data before it is stored, and a failure
    // to store it does not change the result.
    if (thumb && thumb->is_string() && is_picture_data(thumb->get_ref<const std::string&>()))
        (void)store.set_app_thumb(received->app_id, thumb->get<std::string>());
    return GroupApp{received->app_id, cached->title};
}

std::expected<void, std::string> share_app_with_group(api::ApiClient& client, std::string_view group,
                                                      std::int64_t app_id) {
    if (auto ok = check_group_id(group); !ok) return std::unexpected(std::move(ok.error()));
    // Only success or failure counts; the content of the answer is not read.
    auto answer =
        api::groups_call(client, "POST", fmt::format("/v1/groups/{}/apps", group), Json{{"app", app_id}});
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

}  // namespace brelin
