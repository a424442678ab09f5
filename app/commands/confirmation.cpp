// The account-confirmation card's two calls. Both check only the session token, so they work before the
// library is reachable and while the vault is locked. They are tasks; the server calls block the task's
// thread.
#include "app/account_client.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/status.hpp"
#include "app/state.hpp"

namespace brelin {
namespace {

CommandResult resend_confirmation(AppServices& services, const CommandCall& call) {
    auto args = read_token_checked(call, call.optional_text("language"));
    if (!args) return std::unexpected(std::move(args.error()));
    auto& [language] = *args;
    auto client = services.web_app->get(services.credentials.get());
    if (!client) return std::unexpected(std::move(client.error()));
    if (language) (*client)->set_language(std::move(*language));
    auto sent = (*client)->resend_confirmation();
    if (!sent) return std::unexpected(std::move(sent.error()));
    return OrderedJson(nullptr);
}

CommandResult check_confirmation(AppServices& services, const CommandCall& call) {
    if (auto ok = read_token_checked(call); !ok) return std::unexpected(std::move(ok.error()));
    AppState& state = call.app();
    auto client = services.web_app->get(services.credentials.get());
    if (!client) return std::unexpected(std::move(client.error()));
    auto login = (*client)->get_model_login();
    if (!login) return std::unexpected(std::move(login.error()));
    // A failure here only means no clarifier.
    std::shared_ptr<ClarifierClient> clarifier = (*client)->get_clarifier_login();
    if ((*client)->unconfirmed()) {
        state.unconfirmed.store(true);
        return build_status(state);
    }
    state.model_login.set(std::move(*login));
    state.server_clarifier.set(std::move(clarifier));
    state.unconfirmed.store(false);
    return build_status(state);
}

}  // namespace

void register_confirmation_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("resend_confirmation",
                 [&services](const CommandCall& call) { return resend_confirmation(services, call); });
    registry.add("check_confirmation",
                 [&services](const CommandCall& call) { return check_confirmation(services, call); });
}

}  // namespace brelin
