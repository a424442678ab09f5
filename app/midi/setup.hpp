#pragma once
// The MIDI state over the program's services: events to a window through the desktop shell, the person's
// consent through the approval gate, opening and sending on the blocking pool.

#include <memory>

#include "app/midi/sessions.hpp"

namespace brelin {

struct AppState;

// The services of the MIDI state for `state`, without a port layer. The desktop shell and the runtime must
// already be in `state.services`.
MidiServices midi_services(AppState& state);

// Makes the MIDI state and puts it into the program's services, with the release of a task's clients.
void install_midi(AppState& state, MidiServices services);

}  // namespace brelin
