/*
 * Turns what a MIDI layer reports into the port list, its JSON answers and the messages apps
 * receive. `current_ports` builds a listing with prefixed ids, `merge_ports` folds it into the
 * stored list, and `ports_answer` renders that list for one client. `parse_port_id` takes the same
 * prefixes off again. Nothing here holds state, so callers must guard the list they pass in.
 */
#include "app/midi/ports.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace brelin {

std::expected<PortId, std::string> parse_port_id(std::string_view id) {
    if (id.starts_with("in:")) return PortId{PortDirection::input, std::string(id.substr(3))};
    // Only the leading prefix goes: "out:Synth:Synth MIDI 1" yields the identifier "Synth:Synth
    // MIDI 1", colons included.
    if (id.starts_with("out:")) return PortId{PortDirection::output, std::string(id.substr(4))};
    return std::unexpected(std::string("Unknown MIDI port."));
}

std::vector<PortInfo> current_ports(MidiPortLayer& layer) {
    std::vector<PortInfo> ports;
    for (PortDirection direction : {PortDirection::input, PortDirection::output}) {
        const bool output = direction == PortDirection::output;
        for (PortEntry& entry : layer.list(direction))
            ports.push_back(
                {(output ? "out:" : "in:") + entry.identifier, std::move(entry.name), output, true});
    }
    return ports;
}

bool merge_ports(std::vector<PortInfo>& stored, std::vector<PortInfo> fresh) {
    // Taken before anything is appended, so each old port is compared with the layer's own listing
    // and not with the vanished ports added below.
    const std::size_t listed = fresh.size();
    for (const PortInfo& old : stored) {
        // With A connected and B disconnected in the store and only C listed, the result is C,
        // then A disconnected; the next listing of C alone drops A and counts as a change again.
        if (!old.connected) continue;
        // Found anew on each pass, because `push_back` may reallocate `fresh` and invalidate
        // earlier iterators.
        auto begin = fresh.begin();
        auto end = begin + static_cast<std::ptrdiff_t>(listed);
        if (std::none_of(begin, end, [&](const PortInfo& port) { return port.id == old.id; })) {
            PortInfo gone = old;
            gone.connected = false;
            fresh.push_back(std::move(gone));
        }
    }
    if (fresh == stored) return false;
    stored = std::move(fresh);
    return true;
}

OrderedJson ports_answer(const std::vector<PortInfo>& ports,
                         const std::function<bool(std::string_view)>& is_open) {
    OrderedJson inputs = OrderedJson::array();
    OrderedJson outputs = OrderedJson::array();
    for (const PortInfo& port : ports) {
        OrderedJson object = {{"id", port.id},
                              {"name", port.name},
                              {"manufacturer", ""},
                              {"state", port.connected ? "connected" : "disconnected"},
                              {"connection", is_open(port.id) ? "open" : "closed"},
                              {"type", port.output ? "output" : "input"}};
        (port.output ? outputs : inputs).push_back(std::move(object));
    }
    return OrderedJson{{"inputs", std::move(inputs)}, {"outputs", std::move(outputs)}};
}

std::string midi_event_payload(std::string_view client, const OrderedJson& msg) {
    return to_json_text(OrderedJson{{"client", client}, {"msg", msg}});
}

MidiInputCallback on_midi_input(MidiEmit emit, std::string port_id, std::string label, std::string client,
                                bool sysex) {
    return [emit = std::move(emit), port_id = std::move(port_id), label = std::move(label),
            client = std::move(client), sysex](std::span<const std::uint8_t> bytes) {
        if (bytes.empty() || (bytes.front() == 0xF0 && !sysex)) return;
        OrderedJson msg = {
            {"ev", "message"}, {"id", port_id}, {"data", std::vector<int>(bytes.begin(), bytes.end())}};
        emit(label, kMidiEvent, midi_event_payload(client, msg));
    };
}

}  // namespace brelin
