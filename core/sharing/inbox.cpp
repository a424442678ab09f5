#include "core/sharing/inbox.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/api/record_reader.hpp"
#include "store/store.hpp"

namespace brelin {

std::string gun_space_key(std::int64_t app_id) {
    return fmt::format("gun-space:{}", app_id);
}

std::expected<std::vector<api::InboxItem>, std::string> list_inbox(api::ApiClient& client, bool pictures) {
    auto answer = client.send(
        api::bearer_get(pictures ? "/v1/inbox" : "/v1/inbox?pictures=false", api::kMaxErrorTextBytes * 4));
    if (!answer) return std::unexpected(client.mark_unauthorized(answer.error()));
    return api::read_answer(*answer,
                            [](const Json& v) { return api::read_list(v, api::inbox_item_from_json); });
}

std::expected<std::optional<std::string>, std::string> fetch_inbox_thumb(api::ApiClient& client,
                                                                         std::int64_t id) {
    auto answer = client.send(api::bearer_get(fmt::format("/v1/inbox/{}/thumb", id)));
    if (!answer) {
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    if (answer->cut)
        return std::unexpected(std::string("The server's answer is too large; it was not read."));
    return std::optional(utf8_lossy(answer->body));
}

std::expected<AcceptedApp, std::string> accept_inbox_app(api::ApiClient& client, Store& store,
                                                         std::int64_t id) {
    auto answer = client.send(api::bearer_get(fmt::format("/v1/inbox/{}", id)));
    if (!answer) {
        if (answer.error().status == 404) return std::unexpected(std::string(kInboxGoneText));
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    auto entry = api::read_answer(*answer, api::inbox_app_from_json);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const api::InboxItem& item = entry->item;

    auto found = store.find_by_html(entry->html);
    if (!found) return std::unexpected(found.error().text());
    std::int64_t app_id = 0;
    if (*found) {
        app_id = **found;
    } else {
        const std::string& request = trim_white(item.prompt).empty() ? item.title : item.prompt;
        auto added = store.insert_app(request, item.title, entry->html, "shared", "", "");
        if (!added) return std::unexpected(added.error().text());
        app_id = *added;
        if (auto kept = store.set_windows(app_id, entry->windows); !kept)
            return std::unexpected(kept.error().text());
        if (item.thumb && item.thumb->size() >= 11 && item.thumb->starts_with("data:image/"))
            (void)store.set_app_thumb(app_id, *item.thumb);
    }
    if (item.gun && item.gun->find('/') != std::string::npos)
        store.meta_set(gun_space_key(app_id), *item.gun);
    (void)api::delete_inbox_item(client, id);
    return AcceptedApp{app_id, item.title};
}

std::expected<void, std::string> decline_inbox_app(api::ApiClient& client, std::int64_t id) {
    return api::delete_inbox_item(client, id);
}

}  // namespace brelin
