/*
 * Tests how a second start of the program hands its request to the running one over a loopback
 * socket, and the lock that keeps a data folder to one holder. The argument, instance file and
 * request line functions are checked on plain strings first. Then a real AppLaunchListener writes
 * its port and key to an instance file in a fresh folder, and raw sockets or the real client
 * functions talk to it. Where the client's reading of an answer is in question, the roles swap and
 * a hand-made socket server replies. Ids reach the test through a callback that runs beside the
 * test thread, so they are read under a mutex.
 */
#include "app/startup/app_launch.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// A folder of its own for one test, removed with its contents at the end. Tests declare it before
// the listener, so the listener is destroyed first and the folder outlives it.
class TempDir {
  public:
    // The random part of the name keeps test runs that share the temporary folder apart.
    TempDir() : path_(fs::temp_directory_path() / ("brelin-launch-" + random_hex(8))) {
        fs::create_directories(path_);
    }
    ~TempDir() {
        // With an error code `remove_all` reports trouble instead of throwing; an exception
        // leaving a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller. The stream buffer iterators keep white space, which the exact
// comparison needs.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream closes on return, so the text is on hand for the
// next reader.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// The first `--app` settles the result even when its value is bad: `--app seven --app 7` gives
// nothing and does not fall through to the 7.
TEST(FindAppArgument, FirstOptionDecides) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::int64_t> id;
    };
    // The value must be a whole signed 64-bit decimal. A plus sign before digits is accepted,
    // while a leading space, trailing letters or a lone sign are not. 9223372036854775807 is the
    // largest id, and one more gives nothing instead of wrapping round.
    const Case cases[] = {
        {{"--app", "7"}, 7},
        {{"--app=7"}, 7},
        {{"--app=+7"}, 7},
        {{"--app", "-12"}, -12},
        {{"--autostart", "--app", "42", "--app", "9"}, 42},
        {{"--app="}, std::nullopt},
        {{"--app"}, std::nullopt},
        {{"--app", "seven", "--app", "7"}, std::nullopt},
        {{"--app", " 7"}, std::nullopt},
        {{"--app", "7x"}, std::nullopt},
        {{"--app", "+"}, std::nullopt},
        {{"--app", "9223372036854775807"}, INT64_MAX},
        {{"--app", "-9223372036854775808"}, INT64_MIN},
        {{"--app", "9223372036854775808"}, std::nullopt},
        {{"--application", "7"}, std::nullopt},
        {{"--APP", "7"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        // The label falls back to an empty text because the last row has no arguments to index.
        EXPECT_EQ(find_app_argument(c.args), c.id) << (c.args.empty() ? "" : c.args[0]);
    }
}

// The text is compared exactly: port before key and no white space.
TEST(Instance, WritesCompactPortFirst) {
    std::string out;
    write_instance_file(Instance{4242, "k-1"}, out);
    EXPECT_EQ(out, R"({"port":4242,"key":"k-1"})");
}

// Two shapes are read: an object with its members in either order, where an unknown member such as
// `x` is passed over, and an array. The array has the key first and the port second, the reverse
// of the order the writer uses for the object.
TEST(Instance, ReadsAnyOrderAndArrayForm) {
    for (std::string_view text : {R"({"port":80,"key":"abc"})", R"({"key":"abc","port":80,"x":[1]})",
                                  R"(  ["abc", 80]  )", "{\"key\":\"abc\",\n\"port\":80}\n"}) {
        auto parsed = parse_instance(text);
        // Stops here on failure, since the lines below dereference the result. The error text is
        // only evaluated when the check fails.
        ASSERT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
        EXPECT_EQ(parsed->port, 80);
        EXPECT_EQ(parsed->key, "abc");
    }
}

// A repeated `port` is refused rather than letting one of the two win. 65536 is one past the range
// of a 16-bit port, and `[80,"a"]` is the array form with its elements swapped.
TEST(Instance, RefusesBrokenFiles) {
    for (std::string_view text :
         {R"({"port":80})", R"({"key":"a"})", R"({"port":80,"key":"a","port":81})",
          R"({"port":65536,"key":"a"})", R"({"port":-1,"key":"a"})", R"({"port":"80","key":"a"})",
          R"({"port":80,"key":5})", R"({"port":80,"key":"a"} x)", R"([80,"a"])", R"(["a"])", "", "not json",
          R"({"port":1.5,"key":"a"})"}) {
        EXPECT_FALSE(parse_instance(text).has_value()) << text;
    }
    // The highest port passes, and so does an empty key: the file reader accepts it, and it is the
    // request line checks that turn an empty key away.
    EXPECT_TRUE(parse_instance(R"({"port":65535,"key":""})").has_value());
}

// The line feed belongs to the request, as it tells the listener that the line is complete.
TEST(AppLaunchLine, ClientWritesKeyAppIdLineFeed) {
    EXPECT_EQ(app_launch_line("k", 7), "k app 7\n");
    EXPECT_EQ(app_launch_line("k", -3), "k app -3\n");
}

TEST(AppLaunchLine, ListenerChecks) {
    const std::string key = "0f0e0d0c-aaaa-4bbb-8ccc-123456789abc";
    struct Case {
        std::string line;
        std::optional<std::int64_t> id;
    };
    // Words are split at runs of spaces and tabs, and words after the id are ignored, so `app\t7
    // more words` gives 7. A carriage return at the end counts as white space. The command is
    // case-sensitive and the whole key must match: one character more or less is refused.
    const Case cases[] = {
        {key + " app 7", 7},
        {key + "   app\t7 more words", 7},
        {"  " + key + " app +5", 5},
        {key + " app -5\r", -5},
        {key + " APP 7", std::nullopt},
        {key + " app 7a", std::nullopt},
        {key + " app", std::nullopt},
        {key + "x app 7", std::nullopt},
        {key.substr(1) + " app 7", std::nullopt},
        {"other-key app 7", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_app_launch_line(c.line, key), c.id) << c.line;
    // An empty key never matches, not even an empty first word.
    EXPECT_EQ(parse_app_launch_line(" app 7", ""), std::nullopt);
}

TEST(ShowMainLine, ClientWritesKeyShowLineFeedAndTheListenerChecks) {
    EXPECT_EQ(show_main_line("k"), "k show\n");
    const std::string key = "0f0e0d0c-aaaa-4bbb-8ccc-123456789abc";
    struct Case {
        std::string line;
        bool show;
    };
    // The same splitting rules as for `app`: white space around the words and further words do no
    // harm. The command must be exactly `show`, so `shows`, capitals or a stray byte stuck to it
    // fail, and a key alone asks for nothing.
    const Case cases[] = {
        {key + " show", true},
        {"  " + key + "\tshow more\r", true},
        {key + " SHOW", false},
        {key + " shows", false},
        {key + " app 7", false},
        {key, false},
        {"other-key show", false},
        {key + "x show", false},
        {"", false},
        {key + " show\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_show_main_line(c.line, key), c.show) << c.line;
    // As with `app`, an empty key must not match the empty text before the first space.
    EXPECT_FALSE(is_show_main_line(" show", ""));
}

TEST(AppLaunchKey, IsOneUuidPerProcess) {
    // The first call makes the key, which is why the check that it has been made comes after this
    // one.
    const std::string& a = app_launch_key();
    EXPECT_TRUE(app_launch_key_made());
    EXPECT_EQ(a.size(), 36u);
    // In the 8-4-4-4-12 layout of a UUID, index 14 (8 + 1 + 4 + 1) is the version digit, and 4
    // means random. The hyphens bring the 32 hex digits to the 36 characters checked above.
    EXPECT_EQ(a[14], '4');
    // Compares addresses, not text: later calls must return the very same string, since the
    // listener and the client have to agree on it.
    EXPECT_EQ(&a, &app_launch_key());
    for (char c : a) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-');
}

// Collects ids handed over by the listener.
struct Received {
    // Guards `ids`, which the listener fills while the test thread is busy with its sockets.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::int64_t> ids;
    // The callback holds a pointer to this object, so a Received must outlive the listener it is
    // given to. The tests declare it first for that reason.
    AppLaunchListener::OnApp callback() {
        return [this](std::int64_t id) {
            std::lock_guard lock(mutex);
            ids.push_back(id);
            cv.notify_all();
        };
    }
};

// Opens a loopback connection and sends nothing. The caller owns the descriptor and must close it.
// A failed connect is recorded with EXPECT because ASSERT cannot be used in a function that
// returns a value.
int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

// The client's whole hand-over against `port`, through an instance file of its own.
bool hand_over_to(std::uint16_t port, std::string_view key, std::int64_t app_id) {
    // The client learns port and key from a file, so a fresh one is written to aim it at the given
    // port. The folder is gone again on return.
    TempDir dir;
    std::string text;
    write_instance_file(Instance{port, std::string(key)}, text);
    write_file(instance_file_path(dir.path()), text);
    return hand_over_app_launch(instance_file_path(dir.path()), app_id);
}

// Sends `bytes`, ends the stream, and reads until the listener closes the connection.
std::string talk(std::uint16_t port, std::string_view bytes) {
    // Shutting only the sending side lets the listener see the end of the stream while its answer
    // can still come back. MSG_NOSIGNAL matters when the listener closes early, as it may for an
    // over-long line: sending then fails with an error instead of killing the test with SIGPIPE.
    int fd = connect_to(port);
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buf[64];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result a failure such as a reset. Both end the
        // reading, and whatever came before is returned, so a refused line yields an empty string.
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

TEST(AppLaunchListener, WritesPrivateInstanceFileAndAnswersGoodLines) {
    TempDir dir;
    // The `nested` folder does not exist yet, so starting the listener has to create it.
    fs::path file = instance_file_path(dir.path() / "nested");
    Received received;
    auto listener = AppLaunchListener::start(file, "the-key", received.callback());
    ASSERT_TRUE(listener.has_value()) << listener.error();
    // The listener picks the port, so the test asks for it before it can check the file or
    // connect.
    std::uint16_t port = (*listener)->port();

    std::string text = read_file(file);
    EXPECT_EQ(text, R"({"port":)" + std::to_string(port) + R"(,"key":"the-key"})");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The file holds the key, so its owner alone may read or write it. The mask drops the file
    // type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(talk(port, "the-key   app\t7 extra\n"), "ok\n");
    EXPECT_EQ(talk(port, "the-key APP 7\n"), "");
    EXPECT_EQ(talk(port, "wrong-key app 8\n"), "");
    EXPECT_EQ(talk(port, "the-key app 1x\n"), "");
    // The word after `app` is not a number here, and the 9 behind it must not be taken in its
    // place.
    EXPECT_EQ(talk(port, "the-key app \xff\xfe 9\n"), "");
    // A line beyond the cap is dropped without an answer.
    EXPECT_EQ(talk(port, "the-key app 9" + std::string(9000, ' ') + "\n"), "");
    EXPECT_EQ(talk(port, "the-key app -3"), "ok\n");  // end of stream ends the line too

    std::lock_guard lock(received.mutex);
    // The refused lines carried 8 and 9 among others, and none of those may appear: an id is
    // passed on just for lines that were answered `ok`, in the order they came.
    EXPECT_EQ(received.ids, (std::vector<std::int64_t>{7, -3}));
}

TEST(AppLaunchListener, SilentClientIsDroppedThenNextIsServed) {
    TempDir dir;
    Received received;
    auto listener = AppLaunchListener::start(instance_file_path(dir.path()), "k", received.callback());
    ASSERT_TRUE(listener.has_value());
    int silent = connect_to((*listener)->port());
    // The next client waits behind the silent one and is then served.
    EXPECT_EQ(talk((*listener)->port(), "k app 5\n"), "ok\n");
    char buf[4];
    // This receive blocks until the listener gives up on the silent client. Zero bytes means an
    // orderly close with nothing sent first.
    EXPECT_EQ(::recv(silent, buf, sizeof buf, 0), 0);  // closed without an answer
    ::close(silent);
}

// Whether the listener still holds `fd` open (nothing came, and it was not closed).
bool still_open(int fd) {
    char buf[4];
    // Does not wait: an open but quiet connection fails with EAGAIN at once, while a closed one
    // returns 0 and so counts as not open.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Idle connections do not hold up a launch: it is answered while they are still open, inside their 2 s.
TEST(AppLaunchListener, ServesALaunchBesideIdleConnections) {
    TempDir dir;
    Received received;
    auto listener = AppLaunchListener::start(instance_file_path(dir.path()), "k", received.callback());
    ASSERT_TRUE(listener.has_value());
    std::uint16_t port = (*listener)->port();
    // Both connect before the launch does, so the listener meets them first.
    int idle[2] = {connect_to(port), connect_to(port)};
    EXPECT_EQ(talk(port, "k app 5\n"), "ok\n");
    for (int fd : idle) {
        // Checked after the answer came: had the launch waited for the idle ones to be dropped,
        // they would be closed by now.
        EXPECT_TRUE(still_open(fd));
        ::close(fd);
    }
}

// More idle connections than the listener keeps: the oldest make room, and a launch still gets through.
TEST(AppLaunchListener, AFloodOfIdleConnectionsDropsTheOldest) {
    TempDir dir;
    Received received;
    auto listener = AppLaunchListener::start(instance_file_path(dir.path()), "k", received.callback());
    ASSERT_TRUE(listener.has_value());
    std::uint16_t port = (*listener)->port();
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i) idle.push_back(connect_to(port));
    // The real client is used because it tries again when dropped without an answer, whereas
    // `talk` makes a single attempt.
    EXPECT_TRUE(hand_over_to(port, "k", 6));
    // Well inside their 2 s: the oldest was dropped without a word, the newest is still waiting.
    char buf[4];
    // `front` connected first and `back` last, so 0 here and an open socket below show that room
    // is made from the oldest end.
    EXPECT_EQ(::recv(idle.front(), buf, sizeof buf, MSG_DONTWAIT), 0);
    EXPECT_TRUE(still_open(idle.back()));
    for (int fd : idle) ::close(fd);
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.ids, (std::vector<std::int64_t>{6}));
}

TEST(HandOver, SucceedsAgainstListenerAndFailsQuietlyOtherwise) {
    TempDir dir;
    fs::path file = instance_file_path(dir.path());
    EXPECT_FALSE(hand_over_app_launch(file, 7));  // no file

    Received received;
    {
        // Starting the listener writes the instance file that the two hand-overs below read. The
        // inner block ends its life before the checks on a port nobody listens on.
        auto listener = AppLaunchListener::start(file, app_launch_key(), received.callback());
        ASSERT_TRUE(listener.has_value());
        EXPECT_TRUE(hand_over_app_launch(file, 7));
        EXPECT_TRUE(hand_over_app_launch(file, -9));

        // A stale key gets no answer.
        std::string stale;
        // The listener still runs with its own key and just the file changes, so the client
        // reaches the right port but presents a key that does not match.
        write_instance_file(Instance{(*listener)->port(), "stale"}, stale);
        write_file(file, stale);
        EXPECT_FALSE(hand_over_app_launch(file, 8));
    }
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.ids, (std::vector<std::int64_t>{7, -9}));
    }
    // Nothing listens on the port named in the file any more.
    EXPECT_FALSE(hand_over_app_launch(file, 7));
    // This time the client fails at reading the file, before it has a port to connect to.
    write_file(file, "garbage");
    EXPECT_FALSE(hand_over_app_launch(file, 7));
}

// A plain second start's request reaches `on_show` and is answered; a listener without one does not know the
// line and closes it without an answer, so the second start can say that it failed.
TEST(HandOver, ShowRequestReachesTheListener) {
    TempDir dir;
    fs::path file = instance_file_path(dir.path());
    EXPECT_FALSE(hand_over_show_main(file));  // no file
    Received received;
    // Atomic because the listener's callback raises it while the test thread is running.
    std::atomic<int> shown{0};
    {
        auto listener =
            AppLaunchListener::start(file, app_launch_key(), received.callback(), [&] { ++shown; });
        ASSERT_TRUE(listener.has_value());
        EXPECT_TRUE(hand_over_show_main(file));
        EXPECT_TRUE(hand_over_app_launch(file, 4));
        EXPECT_EQ(talk((*listener)->port(), app_launch_key() + " show\n"), "ok\n");
        EXPECT_EQ(talk((*listener)->port(), "wrong show\n"), "");
    }
    // Two requests were good, one from the real client and one sent by hand. The line with the
    // wrong key must not count.
    EXPECT_EQ(shown.load(), 2);
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.ids, (std::vector<std::int64_t>{4}));
    }
    // Same file and key, but no `on_show` this time.
    auto listener = AppLaunchListener::start(file, app_launch_key(), received.callback());
    ASSERT_TRUE(listener.has_value());
    EXPECT_EQ(talk((*listener)->port(), app_launch_key() + " show\n"), "");
    EXPECT_FALSE(hand_over_show_main(file));
}

// A fake instance answering with a fixed text, to pin how the client reads the answer.
std::uint16_t serve_once(std::string answer, std::thread& thread) {
    // The port stays 0 in the address, so the kernel picks a free one, and `getsockname` then
    // tells which. The socket listens before the thread starts, so a client may connect at once
    // and wait in the queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Captures by value, since the function returns while the thread still runs. The thread closes
    // both sockets, and the caller must join it.
    thread = std::thread([fd, answer] {
        int conn = ::accept(fd, nullptr, nullptr);
        char buf[256];
        ::recv(conn, buf, sizeof buf, 0);
        ::send(conn, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(conn);
        ::close(fd);
    });
    return ntohs(addr.sin_port);
}

// A client that is dropped without an answer (a busy instance made room) tries again within its time; a
// refused connection (nobody listens) ends at once.
TEST(HandOver, TriesAgainAfterADropAndStopsAtARefusal) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // The listening socket stays open between the two accepts, so the second attempt finds someone
    // there.
    std::thread server([fd] {
        ::close(::accept(fd, nullptr, nullptr));  // the first is dropped unanswered
        int conn = ::accept(fd, nullptr, nullptr);
        char buf[256];
        ::recv(conn, buf, sizeof buf, 0);
        ::send(conn, "ok\n", 3, MSG_NOSIGNAL);
        ::close(conn);
    });
    // Can be true only if the client connected a second time, as the first connection got no
    // answer.
    EXPECT_TRUE(hand_over_to(ntohs(addr.sin_port), "k", 1));
    server.join();
    ::close(fd);

    // Timed from after the socket was closed: a refusal must end the hand-over early instead of
    // using up the time allowed for further attempts.
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(hand_over_to(ntohs(addr.sin_port), "k", 1));  // nothing listens there now
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST(HandOver, AnswerMustBeOkAfterTrimming) {
    // Only the first line counts and white space round it is cut, so `ok\nmore` passes. The rest
    // must be exactly `ok`, which rules out `okay`.
    const std::pair<std::string, bool> cases[] = {
        {"ok\n", true},  {"  ok \r\n", true}, {"ok", true},       {"okay\n", false},
        {"no\n", false}, {"", false},         {"ok\nmore", true},
    };
    for (const auto& [answer, expected] : cases) {
        TempDir dir;
        // A new fake server for each row, as one serves a single connection.
        std::thread server;
        std::uint16_t port = serve_once(answer, server);
        std::string text;
        write_instance_file(Instance{port, "k"}, text);
        write_file(instance_file_path(dir.path()), text);
        EXPECT_EQ(hand_over_app_launch(instance_file_path(dir.path()), 1), expected) << answer;
        // Joined before the thread object goes out of scope, since destroying a thread that can
        // still be joined ends the program.
        server.join();
    }
}

TEST(InstanceFile, DeletedOnlyWhenItHoldsOurKey) {
    TempDir dir;
    fs::path file = instance_file_path(dir.path());
    // The file of another instance must survive, or later starts could no longer find that
    // instance.
    write_file(file, R"({"port":1,"key":"theirs"})");
    delete_instance_file_if_ours(file, "ours");
    EXPECT_TRUE(fs::exists(file));
    write_file(file, R"({"port":1,"key":"ours"})");
    delete_instance_file_if_ours(file, "ours");
    EXPECT_FALSE(fs::exists(file));
    delete_instance_file_if_ours(file, "ours");  // missing: nothing happens
}

// One live process per data folder: the second taker is refused until the first lets go; a folder where no
// lock file can be made says so.
TEST(DataFolderLock, OneHolderAtATime) {
    TempDir dir;
    // The folder does not exist yet: taking the lock creates it, open to its owner alone.
    fs::path folder = dir.path() / "data";
    {
        auto first = DataFolderLock::take(folder);
        ASSERT_TRUE(first.has_value());
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // Refused even within the same process, so the lock belongs to the holder object and not
        // to the process as a whole.
        auto second = DataFolderLock::take(folder);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error(), DataFolderLock::Refusal::held);
    }
    // The first holder went at the end of the block, and that alone must free the folder.
    EXPECT_TRUE(DataFolderLock::take(folder).has_value());

    // A plain file where the folder should be. The answer has to differ from `held`, or the caller
    // would take it for a second running program.
    write_file(dir.path() / "plain-file", "x");
    auto blocked = DataFolderLock::take(dir.path() / "plain-file");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), DataFolderLock::Refusal::unavailable);
}

}  // namespace
}  // namespace brelin
