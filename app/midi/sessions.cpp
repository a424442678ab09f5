/*
 * Answers the MIDI calls of apps and keeps, for each client, its label, its system-exclusive
 * permission and its open ports. `handle_call` routes a call: access asks for approval where
 * needed and registers the client, after which ports can be opened, sent to and closed. Sends
 * without delay go straight to the device, the others through the scheduler. A watcher thread
 * refreshes the port list, closes connections to vanished ports and tells every client, and ends
 * when no client is left. Where the client and port locks are both held, the client lock is taken
 * first; keep that order to avoid a deadlock.
 */
#include "app/midi/sessions.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "base/log.hpp"
#include "base/try.hpp"
#include "core/async/blocking_work.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;

std::string text_arg(const Json& args, std::string_view key) {
    auto found = args.find(key);
    return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The "delay" of a send: none, or milliseconds raised to 0 and lowered to 600 s.
std::expected<std::chrono::nanoseconds, std::string> read_delay(const Json& args) {
    auto found = args.find("delay");
    if (found == args.end() || found->is_null()) return 0ns;
    if (!found->is_number())
        return std::unexpected(std::string("The delay must be a number of milliseconds."));
    const double milliseconds = std::clamp(found->get<double>(), 0.0, 600000.0);
    // For example, 1.5 ms becomes 1,500,000 ns; a delay that rounds to 0 ns makes `send` deliver
    // at once.
    return std::chrono::nanoseconds(std::llround(milliseconds / 1000.0 * 1e9));
}

// The "data" of a send, checked in the order its texts are answered.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Json& args) {
    auto found = args.find("data");
    if (found == args.end() || !found->is_array())
        return std::unexpected(std::string("MIDI data must be an array of bytes."));
    if (found->empty()) return std::unexpected(std::string("A MIDI message cannot be empty."));
    if (found->size() > 65536) return std::unexpected(std::string("A MIDI message can be at most 64 KiB."));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(found->size());
    for (const Json& item : *found) {
        // Only a plain non-negative integer: 100.0, 1e2 and -1 are not bytes.
        if (!item.is_number_unsigned() || item.get<std::uint64_t>() > 255)
            return std::unexpected(std::string("Every MIDI byte must be an integer from 0 to 255."));
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
    }
    return bytes;
}

MidiAnswer done() {
    return OrderedJson(nullptr);
}

MidiAnswer refused(std::string_view text) {
    return std::unexpected(std::string(text));
}

constexpr std::string_view kNotRequested = "MIDI access was not requested.";

}  // namespace

Midi::Midi(MidiServices services) : services_(std::move(services)) {}

Midi::~Midi() {
    stop();
}

void Midi::stop() {
    // The thread is moved out under the mutex but joined without it, since the watcher needs that
    // mutex to return from its wait and see `stopping_`.
    std::thread watcher;
    {
        std::lock_guard lock(watcher_mutex_);
        stopping_ = true;
        watcher = std::move(watcher_);
    }
    watcher_wake_.notify_all();
    if (watcher.joinable()) watcher.join();
    scheduler_.stop();
}

template <typename Fn>
asio::awaitable<MidiAnswer> Midi::blocking(Fn job) {
    co_return co_await run_blocking_work(services_.runtime, std::move(job));
}

asio::awaitable<MidiAnswer> Midi::handle_call(MidiCaller caller, std::string method, Json args) {
    if (!args.is_object()) args = Json::object();
    // `access` takes `args` by reference; awaiting it here keeps this frame's copy alive until it
    // finishes.
    if (method == "midi_access") co_return co_await access(std::move(caller), args);
    if (method == "midi_open") {
        auto open_job = [this, client = caller.client, id = text_arg(args, "id")] {
            return open_port(client, id);
        };
        co_return co_await blocking(std::move(open_job));
    }
    if (method == "midi_close") {
        auto close_job = [this, client = caller.client, id = text_arg(args, "id")] {
            return close_port(client, id);
        };
        co_return co_await blocking(std::move(close_job));
    }
    if (method == "midi_send") {
        auto send_job = [this, client = caller.client, args = std::move(args)] { return send(client, args); };
        co_return co_await blocking(std::move(send_job));
    }
    co_return refused("Unknown method: " + method);
}

asio::awaitable<MidiAnswer> Midi::access(MidiCaller caller, const Json& args) {
    auto flag = args.find("sysex");
    // Only a JSON true counts; 1 or "true" asks for plain access.
    const bool sysex = flag != args.end() && flag->is_boolean() && flag->get<bool>();
    // No approval card for what cannot be given: the app hears that the computer has no MIDI system.
    auto system_job = [this]() -> MidiAnswer {
        auto missing = services_.layer->unavailable();
        if (!missing) return done();
        log_background("MIDI access refused: no MIDI system (" + *missing + ")");
        return refused(std::string(midi_text::kNoMidiSystem));
    };
    if (auto system = co_await blocking(std::move(system_job)); !system) co_return system;
    // A known client is asked again only when it wants system exclusive and lacks it; one that
    // already has it gets plain access without a card.
    bool ask = true;
    {
        auto clients = clients_.lock();
        auto found = clients->find(caller.client);
        if (found != clients->end() && (!sysex || found->second.sysex)) ask = false;
    }
    if (ask) {
        ApprovalAsker asker{"widget", caller.task, caller.holder};
        SysOp op = sysop::MidiAccess{sysex};
        // The client lock is released by now, so other calls go on while the answer is awaited.
        const bool allowed = co_await services_.approve(asker, op);
        if (!allowed) co_return refused("The user denied access.");
    }
    {
        auto clients = clients_.lock();
        // Creates the entry, also when the client was released during the approval. The permission
        // only widens: a later request without system exclusive leaves it in place, and inputs
        // already open keep the filter they were opened with.
        Client& client = (*clients)[caller.client];
        client.label = caller.label;
        client.sysex = client.sysex || sysex;
    }
    // A change this listing finds is kept without being announced: the watcher announces only its own.
    auto refresh_job = [this] {
        refresh_ports();
        return done();
    };
    co_await blocking(std::move(refresh_job));
    // `exchange` lets just one of several accesses that find no watcher start it. The client must
    // be registered before this, or a running watcher could see no clients and end after its flag
    // was found up.
    if (!watcher_running_.exchange(true)) start_watcher();
    auto clients = clients_.lock();
    // Looked up again because the client may have been released while the listing ran without the
    // lock.
    auto found = clients->find(caller.client);
    if (found == clients->end()) co_return refused("MIDI access was released.");
    co_return answer_for(found->second);
}

OrderedJson Midi::answer_for(const Client& client) {
    auto ports = ports_.lock();
    return ports_answer(*ports, [&](std::string_view id) { return client.ports.contains(std::string(id)); });
}

MidiAnswer Midi::open_port(const std::string& client_name, std::string_view id) {
    auto parsed = TRY(parse_port_id(id));
    // Held through the opening, so that two opens of one client never race for its 64 places.
    auto clients = clients_.lock();
    auto found = clients->find(client_name);
    if (found == clients->end()) return refused(kNotRequested);
    Client& client = found->second;
    const std::string key(id);
    if (client.ports.contains(key)) return done();
    if (client.ports.size() >= kMaxClientPorts) return refused("Too many MIDI ports are open.");
    // The device as it is now, not as the stored list last saw it.
    std::vector<PortEntry> listed = services_.layer->list(parsed.direction);
    auto entry = std::ranges::find(listed, parsed.identifier, &PortEntry::identifier);
    if (entry == listed.end()) return refused("That MIDI port is not available.");
    if (parsed.direction == PortDirection::input) {
        // Without the permission, system exclusive is filtered twice: the layer is told to drop it
        // and the callback ignores it.
        auto opened = TRY(services_.layer->open_input(
            *entry, !client.sysex,
            on_midi_input(services_.emit, key, client.label, client_name, client.sysex)));
        client.ports.emplace(key, std::move(opened));
    } else {
        auto opened = TRY(services_.layer->open_output(*entry));
        client.ports.emplace(key, std::make_shared<OutputConnection>(std::move(opened)));
    }
    return done();
}

MidiAnswer Midi::close_port(const std::string& client_name, std::string_view id) {
    TRY(parse_port_id(id));
    auto clients = clients_.lock();
    auto found = clients->find(client_name);
    if (found == clients->end()) return refused(kNotRequested);
    // A port that is not open gives an empty node, and closing it still succeeds.
    auto node = found->second.ports.extract(std::string(id));
    if (!node.empty()) {
        std::vector<PortConnection> closing;
        closing.push_back(std::move(node.mapped()));
        // This runs under the client lock, and closing an input waits for its callback thread, so
        // an input callback must never take that lock.
        close_connections(std::move(closing));
    }
    return done();
}

// The order of the checks decides which text a call with several mistakes gets: id, direction and
// delay come before the client lookup, the data after it.
MidiAnswer Midi::send(const std::string& client_name, const Json& args) {
    const std::string id = text_arg(args, "id");
    auto parsed = TRY(parse_port_id(id));
    if (parsed.direction != PortDirection::output) return refused("That is not a MIDI output.");
    auto delay = TRY(read_delay(args));
    std::shared_ptr<OutputConnection> output;
    std::vector<std::uint8_t> bytes;
    {
        auto clients = clients_.lock();
        auto found = clients->find(client_name);
        if (found == clients->end()) return refused(kNotRequested);
        bytes = TRY(read_bytes(args));
        // `read_bytes` refuses empty data, so `front` is valid here. 0x90 0x3C 0x40 passes, while
        // 0x3C 0x40, without its status byte, is refused.
        if (bytes.front() < 0x80) return refused("A MIDI message must start with a status byte.");
        if (bytes.front() == 0xF0 && !found->second.sysex)
            return refused("System exclusive was not allowed.");
        auto port = found->second.ports.find(id);
        if (port == found->second.ports.end() ||
            !std::holds_alternative<std::shared_ptr<OutputConnection>>(port->second))
            return refused("Open the MIDI output before sending.");
        // This reference keeps the device alive if the port is closed once the lock is gone.
        output = std::get<std::shared_ptr<OutputConnection>>(port->second);
    }
    if (delay == std::chrono::nanoseconds::zero()) {
        // The scheduler locks the same mutex to send. No delay means no queue, so this message can
        // overtake ones already waiting.
        std::lock_guard sending(output->mutex);
        TRY(send_midi_message(*output->device, bytes));
        return done();
    }
    // The queue keeps only a weak reference, so waiting messages do not hold a closed port's
    // device. Messages due at the same instant leave by sequence number.
    QueuedMessage message{std::move(bytes), std::chrono::steady_clock::now() + delay, output,
                          sequence_.fetch_add(1)};
    TRY(scheduler_.queue(std::move(message)));
    return done();
}

void Midi::close_connections(std::vector<PortConnection> connections) {
    bool outputs = false;
    // The flag must fall before `drop_closed`, which finds messages by it; the scheduler also
    // checks it for a message it has already taken off the heap.
    for (PortConnection& connection : connections)
        if (auto* output = std::get_if<std::shared_ptr<OutputConnection>>(&connection)) {
            (*output)->open = false;
            outputs = true;
        }
    // Inputs stop here; an output's device closes with its last reference (a send under way keeps one).
    connections.clear();
    if (outputs) scheduler_.drop_closed();
}

void Midi::release_client(std::string_view client_name) {
    std::vector<PortConnection> closing;
    {
        auto clients = clients_.lock();
        auto found = clients->find(client_name);
        if (found == clients->end()) return;
        for (auto& [id, connection] : found->second.ports) closing.push_back(std::move(connection));
        clients->erase(found);
    }
    // Closed after the client lock is released, so a slow device does not hold up other clients.
    close_connections(std::move(closing));
}

void Midi::release_task_clients(std::uint64_t task) {
    // The colon keeps task 1 apart from task 12: "t12:" does not start with "t1:".
    const std::string prefix = "t" + std::to_string(task) + ":";
    std::vector<PortConnection> closing;
    {
        auto clients = clients_.lock();
        for (auto it = clients->begin(); it != clients->end();) {
            if (!it->first.starts_with(prefix)) {
                ++it;
                continue;
            }
            for (auto& [id, connection] : it->second.ports) closing.push_back(std::move(connection));
            it = clients->erase(it);
        }
    }
    close_connections(std::move(closing));
}

bool Midi::refresh_ports() {
    // Listed before the lock is taken, so readers of the stored list do not wait for the MIDI
    // system.
    std::vector<PortInfo> fresh = current_ports(*services_.layer);
    auto ports = ports_.lock();
    return merge_ports(*ports, std::move(fresh));
}

void Midi::start_watcher() {
    std::lock_guard lock(watcher_mutex_);
    if (stopping_) return;
    // The last watcher cleared the flag on its way out: it has ended or is about to.
    if (watcher_.joinable()) watcher_.join();
    watcher_ = std::thread([this] { watch_ports(); });
}

void Midi::watch_ports() {
    for (;;) {
        {
            std::unique_lock lock(watcher_mutex_);
            // True means stopping; false means a full period passed, so the first refresh comes
            // one period after the start.
            if (watcher_wake_.wait_for(lock, services_.watch_period, [this] { return stopping_; })) return;
        }
        {
            // Cleared under the client lock: an access adding its client either keeps this watcher going or
            // finds the flag down and starts the next.
            auto clients = clients_.lock();
            if (clients->empty()) {
                watcher_running_ = false;
                return;
            }
        }
        if (refresh_ports()) announce_ports();
    }
}

void Midi::announce_ports() {
    // Both locks are held to the end, so all clients are told of the same list.
    auto clients = clients_.lock();
    auto ports = ports_.lock();
    std::set<std::string, std::less<>> present;
    for (const PortInfo& port : *ports)
        if (port.connected) present.insert(port.id);
    for (auto& [name, client] : *clients) {
        std::vector<PortConnection> closing;
        // Connections to vanished ports go before the answer is built, which therefore shows them
        // as closed; an app must open such a port again once it returns.
        for (auto it = client.ports.begin(); it != client.ports.end();) {
            if (present.contains(it->first)) {
                ++it;
                continue;
            }
            closing.push_back(std::move(it->second));
            it = client.ports.erase(it);
        }
        close_connections(std::move(closing));
        OrderedJson msg = {{"ev", "ports"}};
        OrderedJson answer =
            ports_answer(*ports, [&](std::string_view id) { return client.ports.contains(std::string(id)); });
        msg["inputs"] = std::move(answer["inputs"]);
        msg["outputs"] = std::move(answer["outputs"]);
        services_.emit(client.label, kMidiEvent, midi_event_payload(name, msg));
    }
}

}  // namespace brelin
