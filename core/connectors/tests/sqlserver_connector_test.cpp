/*
 * Drives the connector against loopback ports where no SQL Server answers: closed, replying in
 * HTTP, or accepting and then staying silent. This covers what is refused before any network use,
 * how connection errors are worded, and how long a silent server can hold up a login. The fake
 * server accepts on its own thread and counts the sockets, and tests read that count to learn
 * whether a call reached the network. The last test needs no server and checks the SQL types
 * declared for parameters.
 */
#include "core/connectors/sqlserver_connector.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/connectors/sqlserver_client.hpp"
#include "core/connectors/tests/await_now.hpp"
#include "core/connectors/tests/tds_responder.hpp"

namespace brelin {
namespace {

using testing::await_now;

// A loopback TCP server that is not SQL Server: it counts connections and answers each as told.
class FakeServer {
  public:
    // `Silence` holds the accepted socket open without writing, so the client has to give up by
    // itself. `Http` sends a fixed reply that isn't a valid login answer, and closes.
    enum class Answer { Silence, Http };

    explicit FakeServer(Answer answer) : answer_(answer) {
        // The socket has to be bound before the thread starts, since `serve` polls it at once. It
        // also means that `port()` can be used as soon as the object exists.
        socket_ = testing::bind_loopback(port_, 16);
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread uses `clients_` and the listening socket without a lock, so
    // both may be touched here only after the join.
    ~FakeServer() {
        stop_ = true;
        thread_.join();
        for (int client : clients_) ::close(client);
        ::close(socket_);
    }

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd ready{socket_, POLLIN, 0};
            // The 50 ms limit brings the loop back to `stop_`. Waiting in `accept` without a limit
            // would leave the destructor stuck in its join when no client comes.
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept(socket_, nullptr, nullptr);
            if (client < 0) continue;
            // Counted before answering, so a client that has seen the reply is already included in
            // `accepted()`.
            ++accepted_;
            if (answer_ == Answer::Http) {
                // Waits for the client to send something. What it sends is ignored, as the reply
                // is fixed.
                char buffer[512];
                (void)!::read(client, buffer, sizeof buffer);
                const std::string_view reply = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
                (void)!::write(client, reply.data(), reply.size());
                ::close(client);
            } else {
                // Closing the socket here would show the client an end of stream, and the login
                // would fail at once instead of running into its time limit.
                clients_.push_back(client);
            }
        }
    }

    Answer answer_;
    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    // Atomic because the test thread reads it while the serving thread may still be adding to it.
    std::atomic<int> accepted_ = 0;
    std::vector<int> clients_;
    std::thread thread_;
};

ConnectorValues settings(std::uint16_t port, std::string host = "127.0.0.1") {
    return {{"host", std::move(host)}, {"port", std::to_string(port)}, {"database", "main"}, {"user", "sa"},
            {"password", " pw "},      {"encryption", "off"}};
}

TEST(SqlServerConnector, ChecksFailBeforeAnyConnection) {
    FakeServer server(FakeServer::Answer::Http);
    const SqlServerConnector connector;
    ConnectorValues values = settings(server.port());
    // The bad port belongs to Sales alone. Calls on the main connection still get as far as the
    // checks on `sql`, so a call checks just the connection it picked.
    values["connections"] = R"([{"name":"Sales","host":"127.0.0.1","port":"x","database":"s","user":"u"}])";
    struct Case {
        std::string tool;
        Json arguments;
        std::string error;
    };
    const std::string scanner =
        "`query` runs one read-only statement (no DELETE). To change data or structure use `execute`.";
    // The rows show the order of the checks: tool, connection, its settings, then the arguments.
    // "DELETE FROM t" is refused by its first word. "SELECT 1 --\rDELETE t" starts like a read,
    // but the carriage return ends the comment, so the DELETE after it is seen. A text of spaces
    // and semicolons counts as empty, and a missing `sql` is reported before bad `params`.
    const Case cases[] = {
        {"sqlserver_drop", Json::object(), "Unknown SQL Server tool `sqlserver_drop`."},
        {"sqlserver_query", Json{{"sql", "SELECT 1"}, {"connection", "nobody"}},
         "There is no SQL Server connection called nobody. The connections are: main, Sales."},
        {"sqlserver_query", Json{{"sql", "SELECT 1"}, {"connection", "sales"}}, "The port must be a number."},
        {"sqlserver_query", Json{{"sql", "DELETE FROM t"}},
         "`query` only runs reads (SELECT, WITH, VALUES). To change data or structure use `execute`."},
        {"sqlserver_query", Json{{"sql", "SELECT 1 --\rDELETE t"}}, scanner},
        {"sqlserver_query", Json{{"sql", "  ;; "}}, "`sql` is empty."},
        {"sqlserver_execute", Json{{"params", 1}}, "Missing string argument `sql`."},
        {"sqlserver_execute", Json{{"sql", "DELETE t"}, {"params", 1}}, "`params` must be an array."},
    };
    for (const Case& c : cases) {
        auto result = await_now(connector.call(c.tool, values, c.arguments));
        ASSERT_FALSE(result) << c.tool << " " << c.arguments;
        EXPECT_EQ(result.error(), c.error) << c.arguments;
    }
    // Read after all the calls, so zero shows that none of them connected, although the port was
    // open.
    EXPECT_EQ(server.accepted(), 0);
}

TEST(SqlServerConnector, ConnectionFailuresNameTheAddress) {
    const SqlServerConnector connector;
    const std::uint16_t closed = testing::closed_loopback_port();
    auto refused = await_now(connector.test(settings(closed)));
    ASSERT_FALSE(refused);
    // Just the start is compared, because the reason after it comes from the system and can vary.
    EXPECT_TRUE(refused.error().starts_with(fmt::format("Can't connect to 127.0.0.1:{}: ", closed)))
        << refused.error();

    // The backslash stays part of the host name, which is looked up whole and not split into a
    // server and an instance.
    auto unresolved = await_now(connector.test(settings(1433, "db\\inst")));
    ASSERT_FALSE(unresolved);
    EXPECT_EQ(unresolved.error(), "Can't connect to db\\inst:1433: could not resolve to any address");

    FakeServer http(FakeServer::Answer::Http);
    auto garbage = await_now(connector.call("sqlserver_schema", settings(http.port()), Json::object()));
    ASSERT_FALSE(garbage);
    EXPECT_TRUE(garbage.error().starts_with(fmt::format("Can't connect to 127.0.0.1:{}: ", http.port())))
        << garbage.error();
    // Exactly one connection means that a failed login isn't tried again.
    EXPECT_EQ(http.accepted(), 1);
}

TEST(SqlServerConnector, SilentServerFailsOnTheBound) {
    // This bound is set by a free function and outlives the connector, so it has to be put back
    // for later tests.
    set_sqlserver_login_bound(std::chrono::seconds(1));
    FakeServer silent(FakeServer::Answer::Silence);
    const SqlServerConnector connector;
    const auto started = std::chrono::steady_clock::now();
    auto result = await_now(connector.test(settings(silent.port())));
    const auto took = std::chrono::steady_clock::now() - started;
    // Restored before the assertions, because a failing `ASSERT_FALSE` returns from the test at
    // once and would skip it.
    set_sqlserver_login_bound(std::chrono::seconds(15));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(fmt::format("Can't connect to 127.0.0.1:{}: ", silent.port())))
        << result.error();
    // Generous for a bound of 1 second on a slow machine, yet below the usual 15, so the test
    // fails if the shorter bound is ignored.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(SqlServerConnector, TestsEveryConnectionAtOnce) {
    const SqlServerConnector connector;
    const std::uint16_t closed = testing::closed_loopback_port();
    ConnectorValues values = settings(closed);
    values["name"] = "Main";
    // The doubled braces are how fmt writes a plain brace. The port goes in as a JSON number,
    // which the parser turns into text.
    values["connections"] = fmt::format(
        R"([{{"name":"Sales","host":"127.0.0.1","port":{},"database":"s","user":"u","encryption":"off"}}])",
        closed);
    auto result = await_now(connector.test(values));
    ASSERT_FALSE(result);
    const std::string prefix = fmt::format("Can't connect to 127.0.0.1:{}: ", closed);
    // With several connections, each failure gets its own line starting with the connection's
    // name, the main one first.
    EXPECT_TRUE(result.error().starts_with("Main: " + prefix)) << result.error();
    EXPECT_NE(result.error().find("\nSales: " + prefix), std::string::npos) << result.error();

    // Testing one connection by name gives the bare error without that prefix. The name matches
    // regardless of case here too.
    auto one = await_now(connector.test_connection(values, "sales"));
    ASSERT_FALSE(one);
    EXPECT_TRUE(one.error().starts_with(prefix)) << one.error();
    auto missing = await_now(connector.test_connection(values, "hr"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "There is no SQL Server connection called hr. The connections are: Main, Sales.");
    values["connections"] = "{}";
    auto unreadable = await_now(connector.test(values));
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error(), "Other connections must be a JSON list of connections.");
}

TEST(SqlServerConnector, ParameterDeclarations) {
    // The last value is 2^63, one more than the largest bigint, 9223372036854775807, so it is
    // declared as float. Null, arrays and objects have no type of their own here and go as
    // nvarchar(max), like text.
    const std::vector<Json> params = {
        5, 1.5, true, "x", nullptr, Json::array({1}), Json{{"a", 1}}, 9223372036854775808ull};
    EXPECT_EQ(sqlserver_param_declarations(params),
              "@P1 bigint, @P2 float, @P3 bit, @P4 nvarchar(max), @P5 nvarchar(max), @P6 nvarchar(max), @P7 "
              "nvarchar(max), @P8 float");
    EXPECT_EQ(sqlserver_param_declarations({}), "");
}

}  // namespace
}  // namespace brelin
