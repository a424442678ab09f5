// The groups page's commands (tasks on the pool for blocking work): the relay to the server's groups and
// blocking interface (`group_call`), bringing a gallery app into the library (`group_app_open`) and sharing
// the app on screen (`group_share_current_app`). The guard of core/api/shared_calls is the one check of
// method and path: nothing outside "/v1/groups" and "/v1/blocks" is reached with the person's session.
#include "core/sharing/groups.hpp"

#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kGroupsNeedServerText =
    "Groups need a Brelin server: this library is only on this computer.";

// The library server's client while someone is signed in to it.
std::expected<std::shared_ptr<api::ApiClient>, std::string> groups_server(AppState& state) {
    if (!state.api || !state.api->is_signed_in()) return std::unexpected(std::string(kGroupsNeedServerText));
    auto client = library_api_client(state);
    if (!client) return std::unexpected(std::string(kGroupsNeedServerText));
    return client;
}

CommandResult group_call(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("method"), call.text("path")));
    auto client = TRY(groups_server(call.app()));
    const Json& body = call.raw("body");
    auto answer = TRY(forward_group_call(*client, std::get<0>(args), std::get<1>(args),
                                         body.is_null() ? std::nullopt : std::optional<Json>(body)));
    return OrderedJson(answer);
}

CommandResult group_app_open(const CommandCall& call) {
    auto args =
        read_authorized(call, call.text("group"), call.text("owner"), call.i64("app"), call.boolean("mine"));
    if (!args) return std::unexpected(std::move(args.error()));
    auto client = TRY(groups_server(call.app()));
    const auto& [group, owner, app, mine] = *args;
    auto opened = TRY(copy_group_app(*client, *call.app().store, group, owner, app, mine));
    OrderedJson answer = OrderedJson::object();
    answer["app_id"] = opened.app_id;
    answer["title"] = opened.title;
    return answer;
}

CommandResult group_share_current_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.u64("task"), call.text("group")));
    auto client = TRY(groups_server(call.app()));
    auto app_id = TRY(current_app_id_now(call.app(), std::get<0>(args)));
    TRY(share_app_with_group(*client, std::get<1>(args), app_id));
    return OrderedJson();
}

}  // namespace

void register_group_commands(CommandRegistry& registry, AppServices&) {
    registry.add("group_call", group_call);
    registry.add("group_app_open", group_app_open);
    registry.add("group_share_current_app", group_share_current_app);
}

}  // namespace brelin
