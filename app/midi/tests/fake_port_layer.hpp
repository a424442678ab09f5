#pragma once
// An in-memory MIDI port layer: devices plugged and unplugged by the test, "in use" and busy devices
// injected, what is sent recorded with its steady-clock time, and input delivered from the test's thread as a
// device's own thread would.

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/midi/port_layer.hpp"

namespace brelin::testing {

class FakePortLayer : public MidiPortLayer {
  public:
    struct Sent {
        std::string identifier;
        std::vector<std::uint8_t> bytes;
        std::chrono::steady_clock::time_point at;
    };

    // Plugs a device in (appended in device order); unplugs it.
    void plug(PortDirection direction, std::string identifier, std::string name = "") {
        std::lock_guard lock(mutex_);
        if (name.empty()) name = identifier;
        devices(direction).push_back({std::move(identifier), std::move(name)});
    }
    void unplug(PortDirection direction, const std::string& identifier) {
        std::lock_guard lock(mutex_);
        std::erase_if(devices(direction),
                      [&](const PortEntry& entry) { return entry.identifier == identifier; });
    }
    // The next opening of that device fails as if another program held it.
    void hold_elsewhere(std::string identifier) {
        std::lock_guard lock(mutex_);
        held_.push_back(std::move(identifier));
    }
    // The next `count` attempts to send to any output answer "not ready".
    void make_busy(int count) {
        std::lock_guard lock(mutex_);
        busy_ = count;
    }

    // A device's message to every open input of that identifier, dropped where system exclusive is off.
    void deliver(const std::string& identifier, std::vector<std::uint8_t> bytes) {
        std::vector<std::shared_ptr<OpenInput>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& input : inputs_)
                if (input->identifier == identifier) targets.push_back(input);
        }
        for (const auto& input : targets) {
            std::lock_guard running(input->mutex);
            if (input->closed || (input->drop_sysex && !bytes.empty() && bytes.front() == 0xF0)) continue;
            input->callback(bytes);
        }
    }

    std::vector<Sent> sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::size_t sent_count() {
        std::lock_guard lock(mutex_);
        return sent_.size();
    }
    void forget_sent() {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }
    // Inputs and outputs open now.
    int open_inputs() {
        std::lock_guard lock(mutex_);
        return static_cast<int>(inputs_.size());
    }
    int open_outputs() {
        std::lock_guard lock(mutex_);
        return outputs_open_;
    }
    int listings() {
        std::lock_guard lock(mutex_);
        return listings_;
    }

    std::vector<PortEntry> list(PortDirection direction) override {
        if (on_list) on_list();
        std::lock_guard lock(mutex_);
        ++listings_;
        return devices(direction);
    }

    // Runs at every listing, before the devices are read (set it before the layer is in use).
    std::function<void()> on_list;

    // The computer has no MIDI system while this holds its reason.
    void set_unavailable(std::optional<std::string> why) {
        std::lock_guard lock(mutex_);
        unavailable_ = std::move(why);
    }
    std::optional<std::string> unavailable() override {
        std::lock_guard lock(mutex_);
        return unavailable_;
    }

    std::expected<std::unique_ptr<MidiInputPort>, std::string> open_input(
        const PortEntry& port, bool drop_sysex, MidiInputCallback callback) override {
        std::lock_guard lock(mutex_);
        if (auto refusal = refuse(PortDirection::input, port)) return std::unexpected(*refusal);
        auto input = std::make_shared<OpenInput>();
        input->identifier = port.identifier;
        input->drop_sysex = drop_sysex;
        input->callback = std::move(callback);
        inputs_.push_back(input);
        return std::make_unique<InputPort>(this, input);
    }

    std::expected<std::unique_ptr<MidiOutputPort>, std::string> open_output(const PortEntry& port) override {
        std::lock_guard lock(mutex_);
        if (auto refusal = refuse(PortDirection::output, port)) return std::unexpected(*refusal);
        ++outputs_open_;
        return std::make_unique<OutputPort>(this, port.identifier);
    }

  private:
    std::optional<std::string> unavailable_;
    struct OpenInput {
        std::string identifier;
        bool drop_sysex = false;
        MidiInputCallback callback;
        std::mutex mutex;  // held while the callback runs; closing waits for it
        bool closed = false;
    };

    class InputPort : public MidiInputPort {
      public:
        InputPort(FakePortLayer* layer, std::shared_ptr<OpenInput> input)
            : layer_(layer), input_(std::move(input)) {}
        ~InputPort() override {
            {
                std::lock_guard running(input_->mutex);
                input_->closed = true;
            }
            std::lock_guard lock(layer_->mutex_);
            std::erase(layer_->inputs_, input_);
        }

      private:
        FakePortLayer* layer_;
        std::shared_ptr<OpenInput> input_;
    };

    class OutputPort : public MidiOutputPort {
      public:
        OutputPort(FakePortLayer* layer, std::string identifier)
            : layer_(layer), identifier_(std::move(identifier)) {}
        ~OutputPort() override {
            std::lock_guard lock(layer_->mutex_);
            --layer_->outputs_open_;
        }
        SendAttempt try_send(std::span<const std::uint8_t> bytes) override {
            std::lock_guard lock(layer_->mutex_);
            if (layer_->busy_ > 0) {
                --layer_->busy_;
                return SendAttempt::not_ready;
            }
            if (std::ranges::none_of(layer_->outputs_dev_,
                                     [&](const PortEntry& e) { return e.identifier == identifier_; }))
                return SendAttempt::failed;
            layer_->sent_.push_back(
                {identifier_, {bytes.begin(), bytes.end()}, std::chrono::steady_clock::now()});
            return SendAttempt::sent;
        }

      private:
        FakePortLayer* layer_;
        std::string identifier_;
    };

    std::vector<PortEntry>& devices(PortDirection direction) {
        return direction == PortDirection::input ? inputs_dev_ : outputs_dev_;
    }

    std::optional<std::string> refuse(PortDirection direction, const PortEntry& port) {
        if (std::ranges::find(devices(direction), port) == devices(direction).end())
            return std::string(midi_text::kInvalidPort);
        if (auto held = std::ranges::find(held_, port.identifier); held != held_.end()) {
            held_.erase(held);
            return port_create_failure("ALSA", direction, true);
        }
        return std::nullopt;
    }

    std::mutex mutex_;
    std::vector<PortEntry> inputs_dev_;
    std::vector<PortEntry> outputs_dev_;
    std::vector<std::string> held_;
    std::vector<std::shared_ptr<OpenInput>> inputs_;
    std::vector<Sent> sent_;
    int outputs_open_ = 0;
    int busy_ = 0;
    int listings_ = 0;
};

}  // namespace brelin::testing
