/*
 * Carries an inbox entry from the server into the library, and answers the smaller requests around
 * it: the list, one picture, declining. Accepting runs in a fixed order: the whole entry is
 * fetched and parsed, receive_app stores its page, then come the picture, the sender's space and
 * last the DELETE. A failure before that last stretch returns early, so the entry stays on the
 * server. Whether receive_app added the app or found it decides what else is taken from the
 * sender.
 */
#include "core/sharing/inbox.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "core/api/api_store.hpp"
#include "core/api/record_reader.hpp"
#include "core/sharing/received.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The slash is the whole test: "k/u" and even "/" pass, "k" and an empty text do not.
bool names_space(std::string_view value) {
    return value.find('/') != std::string_view::npos;
}

// Whoever holds the exact page of one of the person's apps could send it back with a space of their own;
// the app would then write its data, private collections too, where that sender is owner. So only an app
// this entry added, or a received copy still without a space, takes the sender's.
void record_sender_space(Store& store, const ReceivedApp& app, const std::string& space) {
    if (!names_space(space)) return;
    if (!app.added) {
        // An app found by its page must be looked up to learn whether it was received; a failed
        // lookup or a missing row counts as not received.
        auto found = store.apps_by_ids({app.app_id});
        if (!found || found->empty() || !found->front().downloaded) return;
    }
    const std::string key = gun_space_key(app.app_id);
    // A recorded value without a slash does not count as a space, so it is overwritten.
    if (auto recorded = store.meta_get(key); recorded && names_space(*recorded)) return;
    store.meta_set(key, space);
}

}  // namespace

std::string gun_space_key(std::int64_t app_id) {
    return fmt::format("gun-space:{}", app_id);
}

std::expected<std::vector<api::InboxItem>, std::string> fetch_inbox(api::ApiClient& client, bool pictures) {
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
        // Here 404 means that there is no picture, which callers must be able to tell from a
        // failed request.
        if (answer.error().status == 404) return std::nullopt;
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    if (answer->cut)
        return std::unexpected(std::string("The server's answer is too large; it was not read."));
    return std::optional(utf8_lossy(answer->body));
}

std::expected<AcceptedApp, std::string> accept_inbox_app(api::ApiClient& client, Store& store,
                                                         std::int64_t id) {
    auto answer = client.send(api::bearer_get(fmt::format("/v1/inbox/{}", id), api::kMaxRpcAnswerBytes));
    if (!answer) {
        if (answer.error().status == 404) return std::unexpected(std::string(kInboxGoneText));
        return std::unexpected(client.mark_unauthorized(answer.error()));
    }
    // A cut page would be stored as a broken app and its entry then deleted, so it is refused
    // before parsing.
    if (answer->cut) return std::unexpected(std::string(api::kAnswerTooLargeText));
    auto entry = api::read_answer(*answer, api::inbox_app_from_json);
    if (!entry) return std::unexpected(std::move(entry.error()));
    const api::InboxItem& item = entry->item;

    // A prompt of "   " with the title "Quiz" is stored as "Quiz". Both choices are members of
    // `entry`, which outlives the reference.
    const std::string& request = trim_white(item.prompt).empty() ? item.title : item.prompt;
    auto received = receive_app(store, request, item.title, entry->html, entry->windows);
    if (!received) return std::unexpected(std::move(received.error()));
    // An app already in the library keeps its own picture.
    if (received->added && item.thumb && is_picture_data(*item.thumb))
        (void)store.set_app_thumb(received->app_id, *item.thumb);
    if (item.gun) record_sender_space(store, *received, *item.gun);
    (void)api::delete_inbox_item(client, id);
    return AcceptedApp{received->app_id, item.title};
}

std::expected<void, std::string> decline_inbox_app(api::ApiClient& client, std::int64_t id) {
    return api::delete_inbox_item(client, id);
}

}  // namespace brelin
