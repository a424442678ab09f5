#pragma once
// The MIDI state: one client per app frame or desktop widget that was allowed the computer's MIDI devices,
// its open ports, the port list with its watcher thread, and the output queue with its scheduler thread.
// The four methods of an app's Web MIDI ("midi_access", "midi_open", "midi_close", "midi_send") arrive
// through `handle_call`; the release paths (a frame gone or reloaded, a widget window destroyed, a new
// conversation) through `release_client` and `release_task_clients`.
//
// Thread-safe. Locks: the client lock before the port lock, never the reverse; the output queue's lock and
// an output connection's mutex alone or after the client lock. None is held across an await: opening,
// closing and sending run as one job each on the blocking pool. The port watcher runs every period while a
// client exists; destroying the state ends and joins both threads.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "app/approval/approvals.hpp"
#include "app/midi/ports.hpp"
#include "app/midi/scheduler.hpp"
#include "core/json.hpp"
#include "core/locked.hpp"

namespace brelin {

class Runtime;

// Asks the person whether an app may use MIDI devices (with system exclusive or not); true: allowed.
using MidiApproval = std::function<asio::awaitable<bool>(ApprovalAsker asker, SysOp op)>;

// What the MIDI state needs of the program.
struct MidiServices {
    std::shared_ptr<MidiPortLayer> layer;
    // Sends an event to one window (fire-and-forget; a window that is gone receives nothing).
    MidiEmit emit;
    MidiApproval approve;
    // The blocking pool for opening, closing and sending; null runs them in place.
    Runtime* runtime = nullptr;
    // How often the port watcher lists the ports while a client exists.
    std::chrono::nanoseconds watch_period = std::chrono::milliseconds(1500);
};

// Who calls: the client's name, the window that receives its events, the task given to the approval, and
// who a session grant belongs to.
struct MidiCaller {
    std::string client;
    std::string label;
    std::uint64_t task = 0;
    std::string holder;
};

using MidiAnswer = std::expected<OrderedJson, std::string>;

// At most this many ports are open for one client.
inline constexpr std::size_t kMaxClientPorts = 64;

class Midi {
  public:
    explicit Midi(MidiServices services);
    ~Midi();
    Midi(const Midi&) = delete;
    Midi& operator=(const Midi&) = delete;

    // One method of an app's Web MIDI. `args` is an object; anything else counts as an empty one.
    asio::awaitable<MidiAnswer> handle_call(MidiCaller caller, std::string method, Json args);

    // The steps of the methods after their waits, each run as one blocking job.
    MidiAnswer open_port(const std::string& client, std::string_view id);
    MidiAnswer close_port(const std::string& client, std::string_view id);
    MidiAnswer send(const std::string& client, const Json& args);

    // Removes the client and closes its ports; an unknown name does nothing.
    void release_client(std::string_view client);
    // Removes every client named "t<task>:…" and closes their ports.
    void release_task_clients(std::uint64_t task);

    // Lists the ports anew; true when the list changed.
    bool refresh_ports();

    // Ends the port watcher and the scheduler and joins them; later delayed messages are refused.
    void stop();

    // For tests and benchmarks.
    bool watcher_running() const { return watcher_running_.load(); }
    std::size_t waiting_messages() const { return scheduler_.pending(); }
    std::optional<std::chrono::steady_clock::time_point> next_due() { return scheduler_.earliest_due(); }

  private:
    using PortConnection = std::variant<std::unique_ptr<MidiInputPort>, std::shared_ptr<OutputConnection>>;
    struct Client {
        std::string label;
        std::map<std::string, PortConnection> ports;
        bool sysex = false;
    };
    using Clients = std::map<std::string, Client, std::less<>>;

    asio::awaitable<MidiAnswer> access(MidiCaller caller, const Json& args);
    template <typename Fn>
    asio::awaitable<MidiAnswer> blocking(Fn job);
    OrderedJson answer_for(const Client& client);
    void close_connections(std::vector<PortConnection> connections);
    void start_watcher();
    void watch_ports();
    void announce_ports();

    MidiServices services_;
    Locked<Clients> clients_;
    Locked<std::vector<PortInfo>> ports_;
    OutputScheduler scheduler_;
    std::atomic<std::uint64_t> sequence_{0};
    std::atomic<bool> watcher_running_{false};

    // The watcher thread and its wake-up at stop.
    std::mutex watcher_mutex_;
    std::condition_variable watcher_wake_;
    std::thread watcher_;
    bool stopping_ = false;
};

}  // namespace brelin
