// The account-confirmation card's two calls. Both check only the session token, so they work before the
// library is reachable and while the vault is locked. They are tasks; the server calls block the task's
// thread.
#include "app/account/web_app_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/state/state.hpp"
#include "core/api/account_calls.hpp"

namespace brelin {
namespace {

CommandResult resend_confirmation(const CommandCall& call) {
    auto args = read_token_checked(call, call.optional_text("language"));
    if (!args) return std::unexpected(std::move(args.error()));
    auto& [language] = *args;
    auto client = web_app_client(call.app());
    if (!client) return std::unexpected(std::move(client.error()));
    auto sent = api::resend_confirmation(**client, std::move(language));
    if (!sent) return std::unexpected(std::move(sent.error()));
    return OrderedJson(nullptr);
}

CommandResult check_confirmation(const CommandCall& call) {
    if (auto ok = read_token_checked(call); !ok) return std::unexpected(std::move(ok.error()));
    AppState& state = call.app();
    auto client = web_app_client(state);
    if (!client) return std::unexpected(std::move(client.error()));
    auto login = api::get_model_login(**client);
    if (!login) return std::unexpected(std::move(login.error()));
    // A failure here only means no clarifier.
    std::shared_ptr<ClarifierClient> clarifier = api::get_clarifier_login(**client);
    if ((*client)->unconfirmed.load()) {
        state.unconfirmed.store(true);
        return build_status(state);
    }
    state.model_login.set(std::move(*login));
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
