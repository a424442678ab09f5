// The account-confirmation card's two calls. Both check only the session token, so they work before the
// library is reachable and while the vault is locked. They are tasks; the server calls block the task's
// thread.
#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/api/account_calls.hpp"

namespace brelin {
namespace {

CommandResult resend_confirmation(const CommandCall& call) {
    auto args = TRY(read_token_checked(call, call.optional_text("language")));
    auto& [language] = args;
    auto client = TRY(web_app_client(call.app()));
    TRY(api::resend_confirmation(*client, std::move(language)));
    return OrderedJson(nullptr);
}

CommandResult check_confirmation(const CommandCall& call) {
    TRY(read_token_checked(call));
    AppState& state = call.app();
    auto client = TRY(web_app_client(state));
    auto login = TRY(api::get_model_login(*client));
    // A failure here only means no clarifier.
    std::shared_ptr<ClarifierClient> clarifier = api::get_clarifier_login(*client);
    if (client->unconfirmed.load()) {
        state.unconfirmed.store(true);
        return build_status(state);
    }
    state.model_login.set(std::move(login));
    state.server_clarifier.set(std::move(clarifier));
    state.unconfirmed.store(false);
    return build_status(state);
}

}  // namespace

void register_confirmation_commands(CommandRegistry& registry, AppServices&) {
    registry.add("resend_confirmation", resend_confirmation);
    registry.add("check_confirmation", check_confirmation);
}

}  // namespace brelin
