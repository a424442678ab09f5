#include "app/midi/rtmidi_layer.hpp"

#include <RtMidi.h>

#include <mutex>
#include <optional>
#include <string>

namespace brelin {
namespace {

constexpr const char* kClientName = "Brelin";

// RtMidi reports through a callback once one is set; an error is kept for the call that caused it, and
// warnings (a message it skipped, a port it could not name) change nothing.
struct ErrorCatcher {
    std::optional<std::string> error;

    static void on_error(RtMidiError::Type type, const std::string& text, void* user) {
        if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
        static_cast<ErrorCatcher*>(user)->error = text;
    }
    // Whether the calls since the last take failed.
    bool take() {
        const bool failed = error.has_value();
        error.reset();
        return failed;
    }
};

RtMidi::Api api_of(MidiSystem system) {
    return system == MidiSystem::alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

std::string_view system_name(MidiSystem system) {
    return system == MidiSystem::alsa ? "ALSA" : "JACK";
}

// A client of either direction with errors caught; none when RtMidi cannot make one (its text is kept).
template <typename Client>
std::unique_ptr<Client> make_client(MidiSystem system, ErrorCatcher& errors) {
    try {
        auto client = std::make_unique<Client>(api_of(system), kClientName);
        client->setErrorCallback(&ErrorCatcher::on_error, &errors);
        return client;
    } catch (const RtMidiError& error) {
        errors.error = error.getMessage();
        return nullptr;
    }
}

// Whether a port belongs to one of our own clients ("Brelin:…", or "Brelin-01:…" where JACK renamed a second
// one): the port an app opens as an output would otherwise be offered back to apps as an input, and every
// opening would change the list that all clients are told about.
bool own_port(std::string_view name) {
    const std::string_view client = name.substr(0, name.find(':'));
    if (client == kClientName) return true;
    if (!client.starts_with(std::string(kClientName) + "-")) return false;
    const std::string_view suffix = client.substr(std::string_view(kClientName).size() + 1);
    return !suffix.empty() && suffix.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<PortEntry> port_names(RtMidi& client) {
    std::vector<PortEntry> ports;
    const unsigned count = client.getPortCount();
    for (unsigned index = 0; index < count; ++index) {
        std::string name = client.getPortName(index);
        // A port that vanished while being listed has no name: it is not listed.
        if (!name.empty() && !own_port(name)) ports.push_back({name, name});
    }
    return ports;
}

std::optional<unsigned> find_port(RtMidi& client, const PortEntry& port) {
    const unsigned count = client.getPortCount();
    for (unsigned index = 0; index < count; ++index) {
        const std::string name = client.getPortName(index);
        if (name == port.identifier && name == port.name) return index;
    }
    return std::nullopt;
}

class RtInput : public MidiInputPort {
  public:
    // The callback is declared before the client, so it outlives the client's thread.
    MidiInputCallback callback;
    ErrorCatcher errors;
    std::unique_ptr<RtMidiIn> client;

    static void deliver(double, std::vector<unsigned char>* message, void* user) {
        if (message) static_cast<RtInput*>(user)->callback(*message);
    }
    ~RtInput() override {
        if (client) client->closePort();
    }
};

class RtOutput : public MidiOutputPort {
  public:
    ErrorCatcher errors;
    std::unique_ptr<RtMidiOut> client;

    SendAttempt try_send(std::span<const std::uint8_t> bytes) override {
        errors.take();
        client->sendMessage(bytes.data(), bytes.size());
        return errors.take() ? SendAttempt::failed : SendAttempt::sent;
    }
    ~RtOutput() override {
        if (client) client->closePort();
    }
};

class RtMidiLayer : public MidiPortLayer {
  public:
    explicit RtMidiLayer(MidiSystem system) : system_(system) {}

    std::vector<PortEntry> list(PortDirection direction) override {
        std::lock_guard lock(mutex_);
        RtMidi* probe = probe_for(direction);
        if (!probe) return {};
        return port_names(*probe);
    }

    // The listing client that cannot be made is the sign: the system itself would not open.
    std::optional<std::string> unavailable() override {
        std::lock_guard lock(mutex_);
        if (probe_for(PortDirection::input)) return std::nullopt;
        std::string why = probe_errors_.error.value_or("it could not be opened");
        probe_errors_.error.reset();
        return std::string(name()) + ": " + why;
    }

    std::expected<std::unique_ptr<MidiInputPort>, std::string> open_input(
        const PortEntry& port, bool drop_sysex, MidiInputCallback callback) override {
        auto input = std::make_unique<RtInput>();
        input->callback = std::move(callback);
        input->client = make_client<RtMidiIn>(system_, input->errors);
        if (!input->client) return std::unexpected(port_create_failure(name(), PortDirection::input, false));
        auto index = find_port(*input->client, port);
        if (!index) return std::unexpected(std::string(midi_text::kInvalidPort));
        // RtMidi drops system exclusive, timing clock and active sensing unless told otherwise.
        input->client->ignoreTypes(drop_sysex, false, false);
        input->client->setCallback(&RtInput::deliver, input.get());
        input->errors.take();
        input->client->openPort(*index, "Brelin input");
        if (input->errors.error) {
            const bool thread = input->errors.error->find("thread") != std::string::npos;
            input->client.reset();
            return std::unexpected(thread ? input_start_failure(name())
                                          : port_create_failure(name(), PortDirection::input, false));
        }
        if (!input->client->isPortOpen())
            return std::unexpected(port_create_failure(name(), PortDirection::input, false));
        return input;
    }

    std::expected<std::unique_ptr<MidiOutputPort>, std::string> open_output(const PortEntry& port) override {
        auto output = std::make_unique<RtOutput>();
        output->client = make_client<RtMidiOut>(system_, output->errors);
        if (!output->client)
            return std::unexpected(port_create_failure(name(), PortDirection::output, false));
        auto index = find_port(*output->client, port);
        if (!index) return std::unexpected(std::string(midi_text::kInvalidPort));
        output->errors.take();
        output->client->openPort(*index, "Brelin output");
        if (output->errors.take() || !output->client->isPortOpen())
            return std::unexpected(port_create_failure(name(), PortDirection::output, false));
        return output;
    }

  private:
    std::string_view name() const { return system_name(system_); }

    // The listing clients, made at the first listing and again after a failure to make them.
    RtMidi* probe_for(PortDirection direction) {
        if (direction == PortDirection::input) {
            if (!probe_in_) probe_in_ = make_client<RtMidiIn>(system_, probe_errors_);
            return probe_in_.get();
        }
        if (!probe_out_) probe_out_ = make_client<RtMidiOut>(system_, probe_errors_);
        return probe_out_.get();
    }

    MidiSystem system_;
    std::mutex mutex_;
    ErrorCatcher probe_errors_;
    std::unique_ptr<RtMidiIn> probe_in_;
    std::unique_ptr<RtMidiOut> probe_out_;
};

}  // namespace

std::shared_ptr<MidiPortLayer> make_rtmidi_layer(MidiSystem system) {
    return std::make_shared<RtMidiLayer>(system);
}

}  // namespace brelin
