#pragma once
// The list of known MIDI ports, how it is refreshed, how ports are described to apps, and what an open input
// passes on to the app's window.
//
// Pure functions over values; the `Midi` state (app/midi/sessions.hpp) holds the list behind its port lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/midi/port_layer.hpp"
#include "core/json.hpp"

namespace brelin {

// One entry of the port list.
struct PortInfo {
    std::string id;    // "in:" or "out:" and the port's identifier
    std::string name;  // the device's name
    bool output = false;
    bool connected = true;  // false for a port that vanished at the last refresh

    bool operator==(const PortInfo&) const = default;
};

// A port id split into its direction and the layer's identifier.
struct PortId {
    PortDirection direction = PortDirection::input;
    std::string identifier;
};

// "in:" or "out:" and any text, also none; anything else fails with "Unknown MIDI port.".
std::expected<PortId, std::string> parse_port_id(std::string_view id);

// The layer's ports as list entries: the inputs in device order, then the outputs.
std::vector<PortInfo> current_ports(MidiPortLayer& layer);

// Puts a fresh listing in place of the stored list: ports that were connected and are gone stay once more,
// marked disconnected (those already marked are dropped). False, and the stored list kept, when nothing
// differs (a mere change of order is a change).
bool merge_ports(std::vector<PortInfo>& stored, std::vector<PortInfo> fresh);

// The ports answer for one client: {"inputs": [...], "outputs": [...]} of port objects in list order, each
// "connection" "open" when `is_open(id)`.
OrderedJson ports_answer(const std::vector<PortInfo>& ports,
                         const std::function<bool(std::string_view)>& is_open);

// Where the events of MIDI clients go: a window's label, the event's name and its JSON text.
using MidiEmit =
    std::function<void(const std::string& label, std::string_view event, std::string payload_json)>;

inline constexpr std::string_view kMidiEvent = "midi://event";

// The "midi://event" payload {"client", "msg"}.
std::string midi_event_payload(std::string_view client, const OrderedJson& msg);

// The callback of one input opened for a client: what it carries is fixed at opening. Empty messages, and
// system-exclusive ones without `sysex`, are ignored; every other message goes to the client's window as
// {"ev":"message","id","data"}. It takes no lock and keeps nothing.
MidiInputCallback on_midi_input(MidiEmit emit, std::string port_id, std::string label, std::string client,
                                bool sysex);

}  // namespace brelin
