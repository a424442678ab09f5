#include "app/ipc/ipc_entry.hpp"

#include "app/commands/role_gate.hpp"
#include "app/state/state.hpp"

namespace brelin {

std::optional<Role> role_for_gate(AppState& state) {
    if (!state.api) return current_role(state);
    // Nobody signed in to the server: no role applies, and the command's own guard answers "signed_out".
    bool someone = state.user.with([](const std::optional<AuthUser>& user) { return user.has_value(); });
    if (!someone) return std::nullopt;
    return current_role(state);
}

bool ipc_entry(const Dispatcher& dispatcher, AppState* state, IpcRequest request, IpcReply reply) {
    if (state != nullptr) {
        if (auto role = role_for_gate(*state)) {
            if (auto refusal = command_refusal(*role, request.command)) {
                reply(std::unexpected(std::string(*refusal)));
                return true;
            }
        }
    }
    if (dispatcher.dispatch(state, std::move(request), reply)) return true;
    reply(std::unexpected(unknown_command_text(request.command)));
    return false;
}

IpcLane::IpcLane(TaskSpawner strand, const Dispatcher& dispatcher)
    : strand_(std::move(strand)), dispatcher_(dispatcher) {}

void IpcLane::deliver(AppState* state, IpcRequest request, IpcReply reply) {
    strand_(
        [&dispatcher = dispatcher_, state, request = std::move(request), reply = std::move(reply)]() mutable {
            ipc_entry(dispatcher, state, std::move(request), std::move(reply));
        });
}

}  // namespace brelin
