#pragma once
// The computer's MIDI ports as the MIDI sessions use them: the ports of each direction in device order, an
// input opened with a callback, an output opened and sent to. Two implementations: RtMidi
// (app/midi/rtmidi_layer.hpp) and the tests' in-memory fake (app/midi/tests/fake_port_layer.hpp).
//
// Thread-safe: any thread may list and open. Opening and sending may block for a while (a busy device is
// tried again every millisecond), so they run on the blocking pool, never on a thread of the runtime. One
// output is sent to by one thread at a time (its connection's mutex sees to that).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

enum class PortDirection { input, output };

// One port as the layer lists it: the identifier that tells devices apart, and the device's name.
struct PortEntry {
    std::string identifier;
    std::string name;

    bool operator==(const PortEntry&) const = default;
};

// Receives each whole message of an open input, on the layer's own thread. It must not block nor take a lock
// that is held while ports close: closing an input waits for its callback to return.
using MidiInputCallback = std::function<void(std::span<const std::uint8_t> bytes)>;

// An open input. Destroying it stops and closes the device; no callback runs after that.
class MidiInputPort {
  public:
    virtual ~MidiInputPort() = default;
};

// The outcome of one attempt to hand a message to a device.
enum class SendAttempt { sent, not_ready, failed };

// An open output. Destroying it resets and closes the device.
class MidiOutputPort {
  public:
    virtual ~MidiOutputPort() = default;
    // One attempt to send a whole message: a short one (1 to 3 bytes) or a system-exclusive one (first byte
    // 240, any length).
    virtual SendAttempt try_send(std::span<const std::uint8_t> bytes) = 0;
};

class MidiPortLayer {
  public:
    virtual ~MidiPortLayer() = default;
    // The ports of one direction, in device order.
    virtual std::vector<PortEntry> list(PortDirection direction) = 0;
    // Why the computer has no MIDI system to list ports with (no ALSA sequencer, say); none when it has one.
    // Without a system the lists are empty, as on a computer with no devices: this tells the two apart.
    virtual std::optional<std::string> unavailable() { return std::nullopt; }
    // Opens the current device with the entry's identifier and name ("invalid port" when there is none);
    // with `drop_sysex` the device's system-exclusive messages never reach the callback, while every other
    // kind (timing clock and active sensing too) does.
    virtual std::expected<std::unique_ptr<MidiInputPort>, std::string> open_input(
        const PortEntry& port, bool drop_sysex, MidiInputCallback callback) = 0;
    virtual std::expected<std::unique_ptr<MidiOutputPort>, std::string> open_output(
        const PortEntry& port) = 0;
};

// The texts of the port layer; apps receive them as the failure of opening a port or of sending at once.
namespace midi_text {
inline constexpr std::string_view kInvalidPort = "invalid port";
// The answer of "midi_access" on a computer without a MIDI system.
inline constexpr std::string_view kNoMidiSystem = "MIDI is not available on this computer.";
inline constexpr std::string_view kTooLong = "non-sysex message must not be longer than 3 bytes";
inline constexpr std::string_view kShortBusy =
    "sending non-sysex message failed: MIDIERR_NOTREADY after 500 retries";
inline constexpr std::string_view kShortFailed = "sending non-sysex message failed";
inline constexpr std::string_view kSysexBusy =
    "sending sysex message failed: MIDIERR_NOTREADY after 500 retries";
inline constexpr std::string_view kSysexFailed = "sending sysex message failed";
}  // namespace midi_text

// "could not create <layer> MIDI output port", with " (EBUSY)" when the device is in use by someone else.
std::string port_create_failure(std::string_view layer, PortDirection direction, bool in_use);
// "could not start <layer> MIDI input port".
std::string input_start_failure(std::string_view layer);

// How many times a busy device is tried, one millisecond apart, before the send gives up.
inline constexpr int kSendTries = 500;

// Sends one message: a message that does not begin with 240 may have at most 3 bytes; a device that is not
// ready is tried again every millisecond, kSendTries times in all. Fails with the layer's texts.
std::expected<void, std::string> send_midi_message(MidiOutputPort& port, std::span<const std::uint8_t> bytes);

}  // namespace brelin
