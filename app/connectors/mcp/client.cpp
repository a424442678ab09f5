/*
 * Talks JSON-RPC with an MCP server run as a child process, one message per line over its stdin
 * and stdout. `McpClient::start` launches it and starts two reader coroutines; a request then
 * registers a slot under a fresh id, sends its line and waits until the output reader fills that
 * slot, the limit passes or the output ends. The readers and writers share one `Shared` object and
 * not the client itself, so dropping the client can kill the server while they still run out.
 * `start_mcp_server` adds the opening handshake and the tool list, which must come in that order.
 */
#include "app/connectors/mcp/client.hpp"

#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/unicode.hpp"
#include "base/version.hpp"
#include "core/async/answer_slot.hpp"
#include "core/async/async_mutex.hpp"
#include "core/child_process.hpp"

namespace brelin {

namespace {

// 64 << 20 is 67,108,864 bytes, or 64 MiB. A longer line makes the read fail, which ends
// `read_output` and with it the session.
constexpr std::size_t kMaxLineBytes = 64u << 20;
constexpr std::size_t kTailBytes = 4096;
// How long the pending requests' failure may be held back for the last of stderr.
constexpr std::chrono::milliseconds kStderrGrace{200};

using Answer = std::expected<Json, std::string>;
using Slot = AnswerSlot<Answer>;

}  // namespace

// Held by shared pointer by the client and by its coroutines, so it lives until the last of them
// ends. `pending_mutex` guards `pending`, `tail_mutex` guards `tail`, and `input_lock` lets one
// writer at a time use `input`.
struct McpClient::Shared {
    asio::any_io_executor executor;
    std::optional<asio::posix::stream_descriptor> input;
    AsyncMutex input_lock;

    std::mutex pending_mutex;
    // Requests waiting for an answer, by id. An entry leaves in one of three ways: its answer
    // arrives, the output ends, or the request finishes and calls `forget`.
    std::map<std::uint64_t, std::shared_ptr<Slot>> pending;

    // Cleared once, when reading the server's output ends, and never set again; a stopped server
    // needs a new client.
    std::atomic<bool> alive{true};
    std::atomic<std::uint64_t> next_id{1};

    mutable std::mutex tail_mutex;
    std::string tail;  // raw bytes, cut at a character boundary
    // Answered when stderr has been read to its end, so the output reader can wait for the
    // complete tail.
    std::shared_ptr<AnswerSlot<bool>> stderr_done = std::make_shared<AnswerSlot<bool>>();

    // Starts with a newline so that it can be appended to a message as it is: a tail of "no key\n"
    // gives "\nThe server said: no key". Blank output gives an empty string.
    std::string stderr_tail() const {
        std::string text;
        {
            std::lock_guard lock(tail_mutex);
            text = utf8_lossy(tail);
        }
        const std::string_view trimmed = trim_white(text);
        if (trimmed.empty()) return {};
        return "\nThe server said: " + std::string(trimmed);
    }
    std::string stopped_text() const { return "The MCP server stopped." + stderr_tail(); }

    // Erasing an id that is already gone does nothing, so this may also run after the answer has
    // come.
    void forget(std::uint64_t id) {
        std::lock_guard lock(pending_mutex);
        pending.erase(id);
    }
};

namespace {

using Shared = McpClient::Shared;

// Writes one message whole; a write never stops halfway because its caller stopped waiting.
asio::awaitable<bool> write_line(std::shared_ptr<Shared> shared, std::string line) {
    // Held until the coroutine ends. Without it, the pieces of two long messages could mix on the
    // pipe.
    auto lock = co_await shared->input_lock.lock();
    if (!shared->input || !shared->input->is_open()) co_return false;
    auto [error, written] = co_await asio::async_write(*shared->input, asio::buffer(line),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !error;
}

// The write runs in a coroutine of its own, apart from the caller's, so cancelling the caller
// cannot cut a line in half and spoil the stream for later messages. The returned slot tells
// whether the whole line was written.
std::shared_ptr<AnswerSlot<bool>> send_line(const std::shared_ptr<Shared>& shared, std::string line) {
    auto done = std::make_shared<AnswerSlot<bool>>();
    asio::co_spawn(
        shared->executor,
        [shared, line = std::move(line), done]() mutable -> asio::awaitable<void> {
            bool ok = false;
            // An exception counts as a failed write: `done` has to be answered on every path, as
            // `request` and `notify` wait for it.
            try {
                ok = co_await write_line(shared, std::move(line));
            } catch (...) {
            }
            done->answer(ok);
        },
        asio::detached);
    return done;
}

// Replies even to methods it does not support, so that the server is not left waiting. The id goes
// back exactly as it came, and nobody waits for the write.
void answer_server_request(const std::shared_ptr<Shared>& shared, const Json& message) {
    Json answer = Json::object();
    answer["id"] = message["id"];
    answer["jsonrpc"] = "2.0";
    if (message["method"] == "ping") {
        answer["result"] = Json::object();
    } else {
        answer["error"] = Json{{"code", -32601}, {"message", "Method not supported."}};
    }
    send_line(shared, to_json_text(answer) + "\n");
}

void handle_line(const std::shared_ptr<Shared>& shared, std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = parse_json(line);
    if (!parsed) return;  // a log line
    const Json& message = *parsed;
    if (message.is_object()) {
        auto method = message.find("method");
        // Must be tested before the id. The server numbers its own requests, so its request 3
        // could otherwise be taken for the answer to our request 3. A method without an id is a
        // notification and is dropped.
        if (method != message.end() && method->is_string()) {
            if (message.contains("id")) answer_server_request(shared, message);
            return;
        }
    }
    if (!message.is_object()) return;
    auto id = message.find("id");
    // The ids sent are unsigned numbers, so an answer with a negative, text or null id belongs to
    // no request and is ignored.
    if (id == message.end() || !(id->is_number_unsigned() || (id->is_number_integer() && *id >= 0))) return;
    const std::uint64_t key = id->get<std::uint64_t>();
    Answer answer;
    if (auto error = message.find("error"); error != message.end()) {
        std::string text = "The server returned an error.";
        if (error->is_object()) {
            auto said = error->find("message");
            if (said != error->end() && said->is_string()) text = said->get<std::string>();
        }
        answer = std::unexpected(std::move(text));
    } else {
        auto result = message.find("result");
        // An answer with neither an error nor a result still ends the wait, with null as its
        // value.
        answer = result == message.end() ? Json(nullptr) : *result;
    }
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(shared->pending_mutex);
        auto found = shared->pending.find(key);
        // The request has already timed out or been cancelled, or this is a second answer to it.
        if (found == shared->pending.end()) return;
        slot = std::move(found->second);
        shared->pending.erase(found);
    }
    // Answered after the mutex is released, since the woken request takes the same mutex in
    // `forget`.
    slot->answer(std::move(answer));
}

asio::awaitable<void> read_output(std::shared_ptr<Shared> shared, asio::posix::stream_descriptor output) {
    std::string buffer;
    while (true) {
        auto [error, size] =
            co_await asio::async_read_until(output, asio::dynamic_buffer(buffer, kMaxLineBytes), '\n',
                                            asio::experimental::as_tuple(asio::use_awaitable));
        if (error) {
            // A last line without a newline is still handled when the server closes its output.
            if (error == asio::error::eof && !buffer.empty() && valid_utf8(buffer))
                handle_line(shared, buffer);
            break;
        }
        // `size` reaches up to and including the newline, while the buffer may already hold part
        // of the next message. With "abc\nde", size is 4 and "de" stays for the next round.
        std::string_view line(buffer.data(), size);
        // Text that is not UTF-8 ends the session: no later line is read, and the waiting requests
        // fail below.
        if (!valid_utf8(line)) break;
        handle_line(shared, line);
        buffer.erase(0, size);
    }
    // Cleared before the waiting requests are failed, so that new ones are turned away at their
    // first check.
    shared->alive = false;
    // The server's last words on stderr belong in the message: give its reader a moment to take them.
    {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer grace(shared->executor, kStderrGrace);
        try {
            // Whichever comes first ends the wait. The timer is needed because stderr can stay
            // open, for example when the server still runs after a bad line or a process it
            // started holds the pipe.
            co_await (shared->stderr_done->wait() || grace.async_wait(asio::use_awaitable));
        } catch (...) {
        }
    }
    const std::string text = shared->stopped_text();
    std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
    {
        std::lock_guard lock(shared->pending_mutex);
        // Swapping empties the map under the lock, and the slots are then answered outside it.
        waiting.swap(shared->pending);
    }
    for (auto& [id, slot] : waiting) slot->answer(std::unexpected(text));
}

// Reads for as long as the pipe is open, even when nobody wants the text: a server whose stderr
// pipe is full would block on its next write.
asio::awaitable<void> collect_stderr(std::shared_ptr<Shared> shared, asio::posix::stream_descriptor errors) {
    char piece[1024];
    while (true) {
        auto [error, size] = co_await errors.async_read_some(
            asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
        if (size > 0) {
            std::lock_guard lock(shared->tail_mutex);
            shared->tail.append(piece, size);
            if (shared->tail.size() > kTailBytes) {
                // Keeps the last 4096 bytes: a tail of 5000 starts at 904. The loop then steps
                // over UTF-8 continuation bytes, so the kept text does not begin in the middle of
                // a character.
                std::size_t start = shared->tail.size() - kTailBytes;
                while (start < shared->tail.size() &&
                       (static_cast<unsigned char>(shared->tail[start]) & 0xC0) == 0x80)
                    ++start;
                shared->tail.erase(0, start);
            }
        }
        if (error) break;
    }
    shared->stderr_done->answer(true);
}

// The setting holds for the whole process. A write to a closed pipe then returns an error, which
// `write_line` reports as false.
void ignore_sigpipe_once() {
    static std::once_flag once;
    // A write to a server that exited must fail, not end this process.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

std::expected<std::shared_ptr<McpClient>, std::string> McpClient::start(asio::any_io_executor executor,
                                                                        const LaunchSpec& spec) {
    ignore_sigpipe_once();
    auto child = ChildProcess::spawn(
        {resolve_program(spec.command), spec.args, environment_with(spec.env), spec.folder});
    if (!child) return std::unexpected("Could not start `" + spec.command + "`: " + child.error());
    if (!child->input) return std::unexpected(std::string("no stdin"));
    if (!child->output) return std::unexpected(std::string("no stdout"));
    if (!child->errors) return std::unexpected(std::string("no stderr"));

    std::shared_ptr<McpClient> client(new McpClient());
    auto shared = std::make_shared<Shared>();
    shared->executor = executor;
    // The descriptors pass to the stream objects, which close them from now on; this has to happen
    // before `child` is moved into the client.
    shared->input.emplace(executor, child->input.release());
    asio::posix::stream_descriptor output(executor, child->output.release());
    asio::posix::stream_descriptor errors(executor, child->errors.release());
    client->shared_ = shared;
    client->process_ = std::make_unique<ChildProcess>(std::move(*child));
    // The readers get `shared` and not the client. If they held the client, its destructor would
    // not run while the server lives, and the server would not be killed.
    asio::co_spawn(executor, collect_stderr(shared, std::move(errors)), asio::detached);
    asio::co_spawn(executor, read_output(shared, std::move(output)), asio::detached);
    return client;
}

McpClient::~McpClient() {
    // Ends the server and whatever it started; the readers then see their pipes close and finish.
    if (process_) process_->kill();
}

// Tells whether the server's output is still being read, not whether the process exists.
bool McpClient::alive() const {
    return shared_->alive;
}
std::string McpClient::stopped_text() const {
    return shared_->stopped_text();
}
std::string McpClient::stderr_tail() const {
    return shared_->stderr_tail();
}
int McpClient::pid() const {
    return process_ ? process_->pid() : -1;
}

// The client must outlive this coroutine, which uses its members after each wait. The method and
// parameters are taken by value because the body runs only once it is awaited.
asio::awaitable<std::expected<Json, std::string>> McpClient::request(std::string method, Json params,
                                                                     std::chrono::milliseconds limit) {
    if (!shared_->alive) co_return std::unexpected(shared_->stopped_text());
    const std::uint64_t id = shared_->next_id++;
    auto slot = std::make_shared<Slot>();
    {
        std::lock_guard lock(shared_->pending_mutex);
        // Registered before sending, since the answer can arrive before this coroutine resumes
        // from the write.
        shared_->pending.emplace(id, slot);
    }
    // A caller that stops waiting (a cancelled turn) takes its entry out at once.
    struct Forget {
        Shared* shared;
        std::uint64_t id;
        ~Forget() { shared->forget(id); }
    } forget{shared_.get(), id};

    Json message = Json::object();
    message["id"] = id;
    message["jsonrpc"] = "2.0";
    message["method"] = method;
    message["params"] = std::move(params);
    auto sent = send_line(shared_, to_json_text(message) + "\n");
    std::optional<bool> written = co_await sent->wait();
    if (!written || !*written) co_return std::unexpected(shared_->stopped_text());

    using namespace asio::experimental::awaitable_operators;
    // The limit starts once the line is written; waiting for earlier writers does not count
    // towards it.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (slot->wait() || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer won. The message gives whole seconds, so 1500 ms reads "1s". An
    // answer that comes later finds no entry and is dropped.
    if (first.index() == 1) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
        co_return std::unexpected("The server did not answer `" + method + "` within " +
                                  std::to_string(seconds) + "s." + shared_->stderr_tail());
    }
    std::optional<Answer> answer = std::get<0>(std::move(first));
    if (!answer) co_return std::unexpected(shared_->stopped_text());
    co_return std::move(*answer);
}

// A notification has no id and gets no answer, so success means only that the line was written.
asio::awaitable<std::expected<void, std::string>> McpClient::notify(std::string method) {
    if (!shared_->alive) co_return std::unexpected(shared_->stopped_text());
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["method"] = std::move(method);
    auto sent = send_line(shared_, to_json_text(message) + "\n");
    std::optional<bool> written = co_await sent->wait();
    if (!written || !*written) co_return std::unexpected(shared_->stopped_text());
    co_return std::expected<void, std::string>{};
}

// The limit applies to each request by itself, not to the whole start. On a failure `started` is
// destroyed, which drops the client and kills the server.
asio::awaitable<std::expected<StartedServer, std::string>> start_mcp_server(const LaunchSpec& spec,
                                                                            std::chrono::milliseconds limit) {
    auto client = McpClient::start(co_await asio::this_coro::executor, spec);
    if (!client) co_return std::unexpected(std::move(client.error()));
    StartedServer started{std::move(*client), {}};
    Json init = Json::object();
    init["capabilities"] = Json::object();
    init["clientInfo"] = Json{{"name", "brelin"}, {"version", std::string(kAppVersion)}};
    init["protocolVersion"] = std::string(kMcpProtocolVersion);
    auto initialized = co_await started.client->request("initialize", std::move(init), limit);
    if (!initialized) co_return std::unexpected(std::move(initialized.error()));
    auto notified = co_await started.client->notify("notifications/initialized");
    if (!notified) co_return std::unexpected(std::move(notified.error()));

    std::optional<std::string> cursor;
    // Stops after 20 pages, so a server that keeps sending a next cursor cannot hold the start
    // forever; tools on later pages are left out.
    for (int page = 0; page < 20; ++page) {
        Json params = Json::object();
        if (cursor) params["cursor"] = *cursor;
        auto listed = co_await started.client->request("tools/list", std::move(params), limit);
        if (!listed) co_return std::unexpected(std::move(listed.error()));
        // Cleared before the page is read, so that a page without a `nextCursor` ends the loop and
        // does not ask for the same page again.
        cursor.reset();
        if (!listed->is_object()) break;
        if (auto tools = listed->find("tools"); tools != listed->end() && tools->is_array())
            for (const Json& entry : *tools) started.tools.push_back(entry);
        if (auto next = listed->find("nextCursor"); next != listed->end() && next->is_string())
            cursor = next->get<std::string>();
        if (!cursor) break;
    }
    co_return started;
}

}  // namespace brelin
