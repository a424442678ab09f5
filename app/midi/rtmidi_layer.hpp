#pragma once
// The MIDI port layer over RtMidi: the ALSA sequencer, or JACK where a test has no sequencer. A port's
// identifier and name are both RtMidi's port name; failures are this layer's texts, with the system named
// ("could not create ALSA MIDI output port").
//
// Thread-safe: listing uses one probe client per direction behind a mutex; each open port is a client of
// its own. An input's callback runs on RtMidi's thread; closing the input joins that thread.

#include <memory>

#include "app/midi/port_layer.hpp"

namespace brelin {

enum class MidiSystem { alsa, jack };

// A layer that finds no ports when the system cannot be reached (no sequencer, no JACK server), and answers
// "invalid port" to every opening then.
std::shared_ptr<MidiPortLayer> make_rtmidi_layer(MidiSystem system);

}  // namespace brelin
