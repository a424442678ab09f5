#pragma once
// The output queue of delayed MIDI messages and its one scheduler thread, which sends each message at its due
// instant on the steady clock, never earlier, to the output that was open when it was queued.
//
// Thread-safe. The queue's own mutex is taken alone or after the client lock of the MIDI state, never before
// it; the scheduler thread takes no lock of the MIDI state and locks an output connection only to send.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/midi/port_layer.hpp"

namespace brelin {

// A client's open output: the device behind its own mutex, so that immediate and delayed sends never
// interleave inside the port layer. The client holds the one lasting strong reference; the device closes
// when the last reference goes.
struct OutputConnection {
    explicit OutputConnection(std::unique_ptr<MidiOutputPort> port) : device(std::move(port)) {}
    std::mutex mutex;
    std::unique_ptr<MidiOutputPort> device;
    // Cleared when the client closes the port: its queued messages are then dropped.
    std::atomic<bool> open{true};
};

// One delayed message.
struct QueuedMessage {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point due;
    std::weak_ptr<OutputConnection> output;
    std::uint64_t sequence = 0;
};

// At most this many messages wait at once, over all clients together.
inline constexpr std::size_t kMaxWaitingMessages = 4096;

class OutputScheduler {
  public:
    OutputScheduler() = default;
    // Ends the thread (when it was started) and drops every waiting message.
    ~OutputScheduler();
    OutputScheduler(const OutputScheduler&) = delete;
    OutputScheduler& operator=(const OutputScheduler&) = delete;

    // Queues a message, starting the thread at the first one. Fails with "Too many MIDI messages are waiting
    // to be sent." at the 4097th waiting message and "The MIDI timer stopped." once the thread has ended.
    std::expected<void, std::string> queue(QueuedMessage message);

    // Drops at once every waiting message whose output has closed, so they no longer count against the
    // limit (a closed app's messages far ahead would otherwise refuse everyone's for minutes).
    void drop_closed();

    // Ends the thread and drops what waits; later messages are refused.
    void stop();

    // Messages queued and not yet taken off the queue.
    std::size_t pending() const { return pending_.load(); }
    // When the earliest waiting message is due.
    std::optional<std::chrono::steady_clock::time_point> earliest_due();

  private:
    void run();

    std::atomic<std::size_t> pending_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<QueuedMessage> heap_;  // earliest (due, sequence) at the front
    std::thread thread_;
    bool started_ = false;
    bool stopping_ = false;
};

}  // namespace brelin
