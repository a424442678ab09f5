#include "app/midi/port_layer.hpp"

#include <chrono>
#include <thread>

namespace brelin {

std::string port_create_failure(std::string_view layer, PortDirection direction, bool in_use) {
    std::string text = "could not create " + std::string(layer) + " MIDI " +
                       (direction == PortDirection::input ? "input" : "output") + " port";
    if (in_use) text += " (EBUSY)";
    return text;
}

std::string input_start_failure(std::string_view layer) {
    return "could not start " + std::string(layer) + " MIDI input port";
}

std::expected<void, std::string> send_midi_message(MidiOutputPort& port,
                                                   std::span<const std::uint8_t> bytes) {
    const bool sysex = !bytes.empty() && bytes.front() == 0xF0;
    if (!sysex && bytes.size() > 3) return std::unexpected(std::string(midi_text::kTooLong));
    for (int attempt = 1;; ++attempt) {
        switch (port.try_send(bytes)) {
            case SendAttempt::sent:
                return {};
            case SendAttempt::failed:
                return std::unexpected(
                    std::string(sysex ? midi_text::kSysexFailed : midi_text::kShortFailed));
            case SendAttempt::not_ready:
                break;
        }
        if (attempt == kSendTries)
            return std::unexpected(std::string(sysex ? midi_text::kSysexBusy : midi_text::kShortBusy));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace brelin
