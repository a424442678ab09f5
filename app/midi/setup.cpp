/*
 * Connects the MIDI state to the running application: its events go out through the desktop shell,
 * its consent questions through the approval gate, and its blocking jobs to the runtime.
 */
#include "app/midi/setup.hpp"

#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/events.hpp"
#include "app/state/state.hpp"

namespace brelin {
namespace {

// The parameters and `emit` live in the coroutine frame, so they last until the person has
// answered.
asio::awaitable<bool> ask_person(AppState& state, ApprovalAsker asker, SysOp op) {
    EmitEvent emit = page_events(state);
    const bool allowed = co_await request_approval(asker, state, emit, op);
    co_return allowed;
}

}  // namespace

MidiServices midi_services(AppState& state) {
    MidiServices services;
    services.emit = [desktop = state.services.desktop](const std::string& label, std::string_view event,
                                                       std::string payload) {
        if (desktop) desktop->emit(label, std::string(event), std::move(payload));
    };
    services.approve = [&state](ApprovalAsker asker, SysOp op) {
        return ask_person(state, std::move(asker), std::move(op));
    };
    services.runtime = state.services.runtime;
    return services;
}

void install_midi(AppState& state, MidiServices services) {
    auto midi = std::make_shared<Midi>(std::move(services));
    // A weak pointer, so this hook does not keep the MIDI state alive; once that is gone, the call
    // does nothing.
    state.services.release_task_midi_clients = [weak = std::weak_ptr<Midi>(midi)](std::uint64_t task) {
        if (auto midi = weak.lock()) midi->release_task_clients(task);
    };
    state.services.midi = std::move(midi);
}

}  // namespace brelin
