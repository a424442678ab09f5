// The vault's commands: `vault_status` (the mode, whether it is locked, why keychain mode has no key),
// `vault_unlock`, `vault_set_password`, `vault_remove_password` and `vault_reset`. `vault_status`,
// `vault_unlock` and `vault_reset` check only the session token, so they work while the vault is locked.
// The others are tasks: their work (derivations, the credential store, re-sealing) blocks the pool thread
// they run on, never the strand or the main thread. A wrong password is answered after a timer pause.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <thread>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "app/vault/vault_password.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

constexpr std::chrono::milliseconds kWrongPasswordPause{700};

CommandResult status_answer(std::expected<VaultStatus, std::string> status) {
    if (!status) return std::unexpected(std::move(status.error()));
    return vault_status_to_json(*status);
}

// Overwrites the password texts of the call's arguments once they were read.
void wipe_password_args(CommandCall& call) {
    for (const char* key : {"password", "current"}) {
        auto it = call.args.find(key);
        if (it != call.args.end() && it->is_string()) wipe(it->get_ref<std::string&>());
    }
}

// The connectors' cached settings are read, and opened, again after the key may have changed.
void invalidate_connector_settings_cache(AppServices& services) {
    if (services.connector_settings) services.connector_settings->invalidate_cache();
}

CommandResult vault_status(const CommandCall& call) {
    TRY(read_token_checked(call));
    return vault_status_to_json(vault_state(call.app()));
}

// A refusal waits before it is answered, on a timer of the runtime (a thread sleeps only without one).
void answer_after_pause(AppServices& services, CommandReply reply, std::string text) {
    if (services.runtime == nullptr) {
        std::this_thread::sleep_for(kWrongPasswordPause);
        reply(std::unexpected(std::move(text)));
        return;
    }
    auto timer = std::make_shared<asio::steady_timer>(services.runtime->io(), kWrongPasswordPause);
    timer->async_wait([timer, reply = std::move(reply), text = std::move(text)](const std::error_code&) {
        reply(std::unexpected(text));
    });
}

void vault_unlock(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_token_checked(call, call.text("password"));
    wipe_password_args(call);
    if (!args) return reply(std::unexpected(std::move(args.error())));
    std::string& password = std::get<0>(*args);
    auto status = unlock_vault(call.app(), password);
    wipe(password);
    if (!status) return answer_after_pause(services, std::move(reply), std::move(status.error()));
    reply(vault_status_to_json(*status));
}

void vault_set_password(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.text("current"), call.text("password"));
    wipe_password_args(call);
    if (!args) return reply(std::unexpected(std::move(args.error())));
    auto& [current, password] = *args;
    auto status = set_vault_password(call.app(), current, password);
    wipe(current);
    wipe(password);
    invalidate_connector_settings_cache(services);
    reply(status_answer(std::move(status)));
}

void vault_remove_password(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.text("current"));
    wipe_password_args(call);
    if (!args) return reply(std::unexpected(std::move(args.error())));
    std::string& current = std::get<0>(*args);
    auto status = remove_vault_password(call.app(), current);
    wipe(current);
    invalidate_connector_settings_cache(services);
    reply(status_answer(std::move(status)));
}

CommandResult vault_reset(AppServices& services, const CommandCall& call) {
    TRY(read_token_checked(call));
    VaultStatus status = reset_vault(call.app());
    invalidate_connector_settings_cache(services);
    return vault_status_to_json(status);
}

}  // namespace

void register_vault_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("vault_status", vault_status);
    registry.add_deferred("vault_unlock", [&services](CommandCall call, CommandReply reply) {
        vault_unlock(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("vault_set_password", [&services](CommandCall call, CommandReply reply) {
        vault_set_password(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("vault_remove_password", [&services](CommandCall call, CommandReply reply) {
        vault_remove_password(services, std::move(call), std::move(reply));
    });
    registry.add("vault_reset", [&services](const CommandCall& call) { return vault_reset(services, call); });
}

}  // namespace brelin
