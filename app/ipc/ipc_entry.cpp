#include "app/ipc/ipc_entry.hpp"

#include "app/commands/command_table.hpp"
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
    const CommandInfo* known = find_command(request.command);
    const bool at_once = known == nullptr || (known->flags & kAtOnce) != 0;
    // Acquire: what the strand's last call did is seen by the call answered here.
    if (at_once && on_strand_->load(std::memory_order_acquire) == 0) {
        ipc_entry(dispatcher_, state, std::move(request), std::move(reply));
        return;
    }
    on_strand_->fetch_add(1, std::memory_order_relaxed);
    strand_([&dispatcher = dispatcher_, on_strand = on_strand_, state, request = std::move(request),
             reply = std::move(reply)]() mutable {
        // Counted out however the call ends. Release: pairs with the look in deliver.
        struct Done {
            std::atomic<std::size_t>& count;
            ~Done() { count.fetch_sub(1, std::memory_order_release); }
        } done{*on_strand};
        ipc_entry(dispatcher, state, std::move(request), std::move(reply));
    });
}

}  // namespace brelin
