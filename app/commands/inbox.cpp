// The inbox card's and the sending cards' commands (tasks on the pool for blocking work): the inbox with or
// without pictures, one entry's picture, accepting and declining an entry, sending the app on screen to
// someone's inbox and sending an e-mail in the person's name; and a system notification of what the page
// found in the inbox (in sequence). Every entry reaches the page with its nine keys, `thumb` and `gun` null
// when there are none.
#include "core/sharing/inbox.hpp"

#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/html_escape.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kSendingNeedsServerText =
    "Sending apps needs a Brelin server: this library is only on this computer.";

std::expected<std::shared_ptr<api::ApiClient>, std::string> inbox_server(AppState& state) {
    if (!state.api || !state.api->is_signed_in())
        return std::unexpected(std::string(kSendingNeedsServerText));
    auto client = library_api_client(state);
    if (!client) return std::unexpected(std::string(kSendingNeedsServerText));
    return client;
}

OrderedJson inbox_entry_json(const api::InboxItem& item) {
    OrderedJson out = OrderedJson::object();
    out["id"] = item.id;
    out["from_name"] = item.from_name;
    out["from_email"] = item.from_email;
    out["title"] = item.title;
    out["prompt"] = item.prompt;
    out["note"] = item.note;
    out["sent_at"] = item.sent_at;
    out["thumb"] = text_or_null(item.thumb);
    out["gun"] = text_or_null(item.gun);
    return out;
}

CommandResult inbox_list(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.optional_boolean("pictures")));
    auto client = TRY(inbox_server(call.app()));
    auto items = TRY(fetch_inbox(*client, std::get<0>(args).value_or(true)));
    OrderedJson answer = OrderedJson::array();
    for (const api::InboxItem& item : items) answer.push_back(inbox_entry_json(item));
    return answer;
}

CommandResult inbox_thumb(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto client = TRY(inbox_server(call.app()));
    auto thumb = TRY(fetch_inbox_thumb(*client, std::get<0>(args)));
    return text_or_null(thumb);
}

CommandResult inbox_accept(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto client = TRY(inbox_server(call.app()));
    auto accepted = TRY(accept_inbox_app(*client, *call.app().store, std::get<0>(args)));
    OrderedJson answer = OrderedJson::object();
    answer["app_id"] = accepted.app_id;
    answer["title"] = accepted.title;
    return answer;
}

CommandResult inbox_decline(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    auto client = TRY(inbox_server(call.app()));
    TRY(decline_inbox_app(*client, std::get<0>(args)));
    return OrderedJson();
}

CommandResult send_current_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("to"), call.text("note"),
                                    call.optional_text("gun")));
    const auto& [task, to, note, gun] = args;
    auto client = TRY(inbox_server(call.app()));
    auto app_id = TRY(current_app_id_now(call.app(), task));
    TRY(api::post_inbox_send(*client, to, app_id, note, gun));
    // Only once the server took it: the sent app's shared data is known by its space from now on.
    if (gun && gun->find('/') != std::string::npos) call.app().store->meta_set(gun_space_key(app_id), *gun);
    return OrderedJson();
}

CommandResult send_email(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.texts("to"), call.text("subject"), call.text("body")));
    auto client = TRY(inbox_server(call.app()));
    const auto& [to, subject, body] = args;
    TRY(api::post_mail_send(*client, to, subject, body));
    return OrderedJson();
}

// A notification only when the person is not looking at the calling window; false (the page then shows
// the sentence itself) when it has the focus, cannot be asked, or no notification service would show it.
// Names and titles come from other people: a body the service reads as markup is escaped.
CommandResult notify_inbox(const CommandCall& call) {
    auto title = TRY(call.text("title"));
    auto body = TRY(call.text("body"));
    std::shared_ptr<DesktopShell> desktop = call.app().services.desktop;
    if (!desktop) return false;
    const std::optional<bool> focused = desktop->window_has_focus(call.window_label);
    if (!focused || *focused) return false;
    const auto service = desktop->notification_service();
    if (!service) return false;
    TRY(desktop->show_notification(title, service->markup ? escape_html(body) : body));
    return true;
}

}  // namespace

void register_inbox_commands(CommandRegistry& registry, AppServices&) {
    registry.add("notify_inbox", notify_inbox);
    registry.add("inbox_list", inbox_list);
    registry.add("inbox_thumb", inbox_thumb);
    registry.add("inbox_accept", inbox_accept);
    registry.add("inbox_decline", inbox_decline);
    registry.add("send_current_app", send_current_app);
    registry.add("send_email", send_email);
}

}  // namespace brelin
