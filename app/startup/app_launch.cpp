/*
 * A second start of the program hands its request to the running one over a loopback TCP
 * connection. The running instance listens on a port the kernel picks, writes port and key to
 * "instance.json", and serves connections on one background thread. The newcomer reads that file,
 * sends one line that begins with the key, and counts the request as taken when "ok" comes back.
 * DataFolderLock is a separate guard: it holds an exclusive file lock in the data folder for as
 * long as the object keeps its descriptor.
 */
#include "app/startup/app_launch.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

// Bounds both directions: the listener drops a connection whose line reaches this size without a
// newline, and the client stops collecting an answer there.
constexpr std::size_t kLineCap = 8192;
// Counted from the accept and not extended by later bytes, so a slow sender cannot hold its place
// longer.
constexpr auto kListenerDeadline = std::chrono::seconds(2);
// Limit for one connect; kClientReadMillis below spans all attempts of a hand-over together.
constexpr int kConnectMillis = 500;
constexpr int kClientReadMillis = 3000;
constexpr int kRetryPauseMillis = 50;
constexpr std::size_t kMaxConnections = 32;
constexpr const char* kLockFileName = "instance.lock";

// "instance.json" is a few dozen bytes; anything near this is not ours.
constexpr std::size_t kMaxInstanceFileBytes = 64 * 1024;

// Any failure to read gives none, which callers treat as no instance to talk to.
std::optional<std::string> read_instance_text(const std::filesystem::path& path) {
    auto text = read_regular_file(path, kMaxInstanceFileBytes);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Goes on after a partial send. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE that could end the process. Other errors, a full buffer included, end the write
// silently.
void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Port and address are stored in network byte order. Port 0, as start() passes it, asks the kernel
// for a free port.
sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

// Takes an optional sign and decimal digits, nothing else: "+7" gives 7 and "-5" gives -5, while
// "", "-", " 7" and "7a" give none. A number outside 64 bits also gives none.
std::optional<std::int64_t> parse_app_id(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    // from_chars accepts a leading minus but no plus, so the sign is taken off here and only a
    // minus is put back.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign in place so that the most negative value does not overflow.
    std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// The first "--app" or "--app=" decides, even when its value is no number; later ones are not
// looked at. In "--app --app=5" the second word is taken as the value, which gives none.
std::optional<std::int64_t> find_app_argument(std::span<const std::string> args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        if (arg == "--app") {
            if (i + 1 >= args.size()) return std::nullopt;
            return parse_app_id(args[i + 1]);
        }
        if (arg.starts_with("--app=")) return parse_app_id(arg.substr(6));
    }
    return std::nullopt;
}

std::filesystem::path instance_file_path(const std::filesystem::path& data_dir) {
    return data_dir / "instance.json";
}

// Accepts an object such as {"port": 5000, "key": "k"}, in any order and with extra fields
// ignored, or an array in the fixed order ["k", 5000].
std::expected<Instance, std::string> parse_instance(std::string_view text) {
    auto parsed = TRY(parse_json(text));
    const Json& value = parsed;
    const Json* key = nullptr;
    const Json* port = nullptr;
    if (value.is_object()) {
        if (auto it = value.find("key"); it != value.end()) key = &*it;
        if (auto it = value.find("port"); it != value.end()) port = &*it;
        if (!key) return std::unexpected(missing_field("key"));
        if (!port) return std::unexpected(missing_field("port"));
    } else if (value.is_array()) {
        if (value.size() != 2) return std::unexpected("invalid length " + std::to_string(value.size()));
        key = &value[0];
        port = &value[1];
    } else {
        return std::unexpected(invalid_type(value, "struct Instance"));
    }
    if (!key->is_string()) return std::unexpected(invalid_type(*key, "a string"));
    // A number written with a fraction, such as 5000.0, is refused here.
    if (!port->is_number_integer()) return std::unexpected(invalid_type(*port, "u16"));
    // The unsigned case is compared as 64-bit unsigned so that a huge value cannot turn negative
    // and slip past the range check. 65535 passes, 65536 and -1 do not.
    if (port->is_number_unsigned() ? port->get<std::uint64_t>() > 65535
                                   : port->get<std::int64_t>() < 0 || port->get<std::int64_t>() > 65535)
        return std::unexpected(invalid_type(*port, "u16"));
    return Instance{static_cast<std::uint16_t>(port->get<std::int64_t>()), key->get<std::string>()};
}

// Appends to `out` and leaves what is already there.
void write_instance_file(const Instance& instance, std::string& out) {
    OrderedJson record;
    record["port"] = instance.port;
    record["key"] = instance.key;
    out += to_json_text(record);
}

// For the key "k" and app 7 the line is "k app 7" and a newline. parse_app_launch_line splits on
// white space, so a key has to be free of it.
std::string app_launch_line(std::string_view key, std::int64_t app_id) {
    std::string line;
    line.append(key).append(" app ").append(std::to_string(app_id)).push_back('\n');
    return line;
}

std::string show_main_line(std::string_view key) {
    std::string line;
    line.append(key).append(" show\n");
    return line;
}

// Words after the second are ignored. An empty key matches no line, so a listener without a key
// accepts nothing.
bool is_show_main_line(std::string_view line, std::string_view key) {
    if (!valid_utf8(line)) return false;
    std::vector<std::string> words = split_white(line);
    if (words.size() < 2) return false;
    if (key.empty() || !equal_constant_time(words[0], key)) return false;
    return words[1] == "show";
}

// With the key "k", "k app 7" gives 7. A wrong key, another command or a bad number all give none,
// and the caller cannot tell them apart.
std::optional<std::int64_t> parse_app_launch_line(std::string_view line, std::string_view key) {
    if (!valid_utf8(line)) return std::nullopt;
    std::vector<std::string> words = split_white(line);
    if (words.size() < 3) return std::nullopt;
    if (key.empty() || !equal_constant_time(words[0], key)) return std::nullopt;
    if (words[1] != "app") return std::nullopt;
    return parse_app_id(words[2]);
}

namespace {
std::once_flag key_once;
// Lets app_launch_key_made ask whether a key exists without making one.
std::atomic<bool> key_made{false};
std::string key_value;
}  // namespace

// The first caller makes the key and callers at the same moment wait for it. The value does not
// change afterwards, so the reference can be read from any thread.
const std::string& app_launch_key() {
    std::call_once(key_once, [] {
        key_value = new_uuid();
        key_made.store(true);
    });
    return key_value;
}

bool app_launch_key_made() {
    return key_made.load();
}

namespace {

// `again` is for signs of a busy instance and leads to a new connection; `give_up` ends the whole
// hand-over.
enum class Attempt { ok, again, give_up };

using Clock = std::chrono::steady_clock;

// Never negative, because poll would take a negative timeout as "wait without limit". Part of a
// millisecond is cut off, so 0.4 ms left gives 0.
int millis_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `deadline`; true when they came.
bool wait_for_fd(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ready = ::poll(&p, 1, millis_until(deadline));
        // A signal restarts the wait with what is left of the time, not with the full span.
        if (ready < 0 && errno == EINTR) continue;
        // poll also reports errors and hang-ups that were not asked for, so true means the next
        // socket call will not wait; that call may still fail.
        return ready > 0;
    }
}

// One connection to the instance: the line out, the answer in, all before `deadline`.
Attempt try_hand_over(const Instance& instance, const std::string& line, Clock::time_point deadline) {
    // Non-blocking, so that connect, send and recv return at once and the waiting is done in
    // wait_for_fd, under the deadline.
    UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return Attempt::give_up;
    sockaddr_in addr = loopback(instance.port);
    if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINPROGRESS) return Attempt::give_up;
        // A full accept queue drops the handshake: that is a busy instance, not an absent one.
        auto connect_deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(kConnectMillis));
        if (!wait_for_fd(sock.get(), POLLOUT, connect_deadline)) return Attempt::again;
        int err = 0;
        socklen_t len = sizeof err;
        // Becoming writable says just that the connect has ended; SO_ERROR tells whether it
        // succeeded.
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Attempt::give_up;
        // Nobody listens there: the file is stale.
        if (err != 0) return Attempt::give_up;
    }
    std::string_view out = line;
    while (!out.empty()) {
        // A timeout here has used up the deadline of the whole hand-over, so another attempt would
        // be pointless.
        if (!wait_for_fd(sock.get(), POLLOUT, deadline)) return Attempt::give_up;
        ssize_t n = ::send(sock.get(), out.data(), out.size(), MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return Attempt::again;
        out.remove_prefix(static_cast<std::size_t>(n));
    }
    std::string answer;
    char buf[256];
    while (answer.find('\n') == std::string::npos && answer.size() < kLineCap) {
        if (!wait_for_fd(sock.get(), POLLIN, deadline)) return Attempt::give_up;
        ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A reset before any byte looks like a connection dropped to make room, so it is tried
        // again. After part of an answer it is final.
        if (n < 0) return answer.empty() ? Attempt::again : Attempt::give_up;
        if (n == 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    // Closed without a word: the instance dropped this connection to make room; the next one may pass.
    if (answer.empty()) return Attempt::again;
    // Bytes after the first line are not part of the answer.
    if (auto nl = answer.find('\n'); nl != std::string::npos) answer.resize(nl + 1);
    if (!valid_utf8(answer)) return Attempt::give_up;
    return trim_white(answer) == "ok" ? Attempt::ok : Attempt::give_up;
}

// Sends the line `make_line` makes from the instance's key, trying again as hand_over_app_launch says.
bool hand_over(const std::filesystem::path& instance_file,
               const std::function<std::string(std::string_view key)>& make_line) {
    // Set once, outside the loop, so all attempts share the same 3000 ms.
    auto deadline = Clock::now() + std::chrono::milliseconds(kClientReadMillis);
    for (;;) {
        // Read again for each attempt, so an instance that restarted in between is reached by its
        // new port and key.
        auto text = read_instance_text(instance_file);
        if (!text) return false;
        auto instance = parse_instance(*text);
        if (!instance) return false;
        switch (try_hand_over(*instance, make_line(instance->key), deadline)) {
            case Attempt::ok:
                return true;
            case Attempt::give_up:
                return false;
            case Attempt::again:
                break;
        }
        // With 50 ms or less left the pause would use up the rest, so the loop ends instead of
        // sleeping.
        if (millis_until(deadline) <= kRetryPauseMillis) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kRetryPauseMillis));
    }
}

}  // namespace

bool hand_over_app_launch(const std::filesystem::path& instance_file, std::int64_t app_id) {
    return hand_over(instance_file, [app_id](std::string_view key) { return app_launch_line(key, app_id); });
}

bool hand_over_show_main(const std::filesystem::path& instance_file) {
    return hand_over(instance_file, [](std::string_view key) { return show_main_line(key); });
}

void delete_instance_file_if_ours(const std::filesystem::path& instance_file, std::string_view key) {
    auto text = read_instance_text(instance_file);
    if (!text) return;
    auto instance = parse_instance(*text);
    // Another instance may have written its own port and key since; its file stays.
    if (!instance || !equal_constant_time(instance->key, key)) return;
    std::error_code ec;
    std::filesystem::remove(instance_file, ec);
}

// ---- the data folder's lock ----

std::expected<DataFolderLock, DataFolderLock::Refusal> DataFolderLock::take(
    const std::filesystem::path& data_dir) {
    if (!create_private_folders(data_dir)) return std::unexpected(Refusal::unavailable);
    std::filesystem::path file = data_dir / kLockFileName;
    // O_NOFOLLOW makes the open fail when the name is a symbolic link. O_CLOEXEC keeps programs
    // started from here from inheriting the descriptor, and with it the lock.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(Refusal::unavailable);
    int locked;
    // LOCK_NB returns at once when another holder has the lock; waiting would hang the start of
    // the program.
    do locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::unexpected(errno == EWOULDBLOCK ? Refusal::held : Refusal::unavailable);
    // The lock belongs to the open descriptor: closing it, or the end of the process, releases it.
    // The file stays on disk, and its presence alone means nothing.
    return DataFolderLock(std::move(fd));
}

// ---- the listener ----

struct AppLaunchListener::Impl {
    // One connection being read: its bytes so far and the moment it is dropped.
    struct Connection {
        UniqueFd fd;
        std::string line;
        Clock::time_point deadline;
    };

    UniqueFd listen_fd;
    // A byte written to the pipe makes the thread's poll return, which is how the destructor ends
    // the loop.
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::uint16_t port = 0;
    // Key and callbacks are set before the thread starts and not changed later, so the thread
    // reads them without a lock.
    std::string key;
    OnApp on_app;
    OnShow on_show;
    std::thread thread;
    // Touched by the listener thread alone.
    std::vector<Connection> connections;  // oldest first

    // The poll list is rebuilt each round with a fixed layout: 0 is the wake pipe, 1 the listening
    // socket, and i + 2 belongs to connections[i].
    void run() {
        std::vector<pollfd> fds;
        for (;;) {
            fds.clear();
            fds.push_back({wake_read.get(), POLLIN, 0});
            fds.push_back({listen_fd.get(), POLLIN, 0});
            for (const auto& c : connections) fds.push_back({c.fd.get(), POLLIN, 0});
            // Every connection gets the same span and new ones go to the back, so the front one
            // runs out first. Without connections the thread sleeps until something arrives.
            int timeout = connections.empty() ? -1 : millis_until(connections.front().deadline);
            int ready = ::poll(fds.data(), fds.size(), timeout);
            // An interrupted poll goes on to the sweep below; its results are not read, since each
            // use of them asks for ready > 0.
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && fds[0].revents) return;
            // Connections first, by index, before the accepts below change the list.
            std::vector<bool> done(connections.size(), false);
            for (std::size_t i = 0; ready > 0 && i < connections.size(); ++i)
                if (fds[i + 2].revents) done[i] = read_some(connections[i]);
            auto now = Clock::now();
            // Goes backwards so that an erase does not shift the entries still to be checked.
            // Erasing an entry closes its socket.
            for (std::size_t i = connections.size(); i-- > 0;)
                if (done[i] || connections[i].deadline <= now) connections.erase(connections.begin() + i);
            // Comes after the sweep, so places just freed are used before a waiting connection has
            // to be pushed out.
            if (ready > 0 && (fds[1].revents & POLLIN)) accept_waiting();
        }
    }

    // Takes all waiting connections in one go. The loop ends when accept4 has none to give, which
    // works because the listening socket is non-blocking.
    void accept_waiting() {
        for (;;) {
            UniqueFd conn(::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!conn) return;
            // Full: the connection that has waited longest makes room (its client tries again).
            if (connections.size() >= kMaxConnections) connections.erase(connections.begin());
            connections.push_back({std::move(conn), {}, Clock::now() + kListenerDeadline});
        }
    }

    // Reads what has come; true when the connection is finished with (answered or dropped).
    bool read_some(Connection& c) {
        char buf[kLineCap];
        for (;;) {
            // A connection kept for another round holds fewer than kLineCap bytes, so the length
            // asked for is at least 1 and a result of 0 means the peer has closed its side.
            ssize_t n = ::recv(c.fd.get(), buf, std::min(sizeof buf, kLineCap - c.line.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno != EAGAIN;
            // A line that ends with the peer's close instead of a newline is still judged.
            if (n == 0) break;
            c.line.append(buf, static_cast<std::size_t>(n));
            if (c.line.find('\n') != std::string::npos) break;
            // A line longer than the cap is not one of ours.
            if (c.line.size() >= kLineCap) return true;
        }
        if (auto nl = c.line.find('\n'); nl != std::string::npos) c.line.resize(nl);
        if (!valid_utf8(c.line)) return true;
        // Without an on_show callback a show line falls through to the app parser, which refuses
        // it, so the client gets no "ok".
        if (on_show && is_show_main_line(c.line, key)) {
            on_show();
        } else {
            auto app_id = parse_app_launch_line(c.line, key);
            if (!app_id) return true;
            // A valid app line is answered "ok" even when no callback is set. Callbacks run on the
            // listener thread, so a slow one delays the other connections as well as this answer.
            if (on_app) on_app(*app_id);
        }
        // Three bytes always fit a fresh connection's send buffer; a peer that is gone loses its answer.
        write_all(c.fd.get(), "ok\n");
        return true;
    }
};

AppLaunchListener::AppLaunchListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The join waits for a callback in progress, so the listener must not be destroyed from inside
// one. It also keeps Impl alive until the thread has stopped using it. "instance.json" is not
// removed here.
AppLaunchListener::~AppLaunchListener() {
    if (impl_ && impl_->thread.joinable()) {
        char byte = 1;
        ssize_t ignored = ::write(impl_->wake_write.get(), &byte, 1);
        (void)ignored;
        impl_->thread.join();
    }
}

std::uint16_t AppLaunchListener::port() const {
    return impl_->port;
}

std::expected<std::unique_ptr<AppLaunchListener>, std::string> AppLaunchListener::start(
    const std::filesystem::path& instance_file, std::string key, OnApp on_app, OnShow on_show) {
    auto impl = std::make_unique<Impl>();
    impl->listen_fd = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!impl->listen_fd) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr = loopback(0);
    // Listening starts before the file is written, so whoever reads the new file can already
    // connect; the kernel queues connections until the thread runs.
    if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listen_fd.get(), 64) != 0)
        return std::unexpected(std::string("bind: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    // The bind asked for port 0, so the real port is known only now.
    if (::getsockname(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return std::unexpected(std::string("getsockname: ") + std::strerror(errno));
    impl->port = ntohs(addr.sin_port);

    std::string text;
    write_instance_file(Instance{impl->port, key}, text);
    // The file says how to reach this instance: the key in it must stay with this user.
    if (auto made = create_private_folders(instance_file.parent_path()); !made)
        return std::unexpected("could not create " + instance_file.parent_path().string() + ": " +
                               made.error().text());
    if (auto written =
            write_file_atomic(instance_file, text, {.mode = 0600, .durability = Durability::rename_only});
        !written)
        return std::unexpected("could not write " + instance_file.string() + ": " + written.error().text());

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    impl->wake_read = UniqueFd(pipe_fds[0]);
    impl->wake_write = UniqueFd(pipe_fds[1]);
    impl->key = std::move(key);
    impl->on_app = std::move(on_app);
    impl->on_show = std::move(on_show);
    // Moving the unique_ptr below does not move the Impl it points to, so the thread's raw pointer
    // stays valid.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<AppLaunchListener>(new AppLaunchListener(std::move(impl)));
}

}  // namespace brelin
