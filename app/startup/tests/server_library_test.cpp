// The set-up step's library on a server, against a loopback fake: one client behind the Store and the API,
// the person and their logins fetched; a refused token forgotten; an unreachable server a start-up failure.
#include "app/startup/server_library.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "app/secrets/credentials.hpp"
#include "app/secrets/secrets.hpp"
#include "app/tests/memory_credentials.hpp"
#include "core/api/api_store.hpp"
#include "core/api/tests/fake_server.hpp"
#include "core/tests/loopback_port.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

using api::testing::FakeApiServer;
using api::testing::Reply;
using testing::MemoryCredentialStore;

// The one person the fake server knows, in the form `/v1/auth/me` answers with.
constexpr std::string_view kUser = R"({"id":"u1","email":"ada@example.org","name":"Ada","role":"user"})";

// The credential entry in which the start-up looks for the stored session token, so tests write
// here to begin signed in.
const CredentialEntry kTokenEntry{std::string(kCredentialService), std::string(kApiTokenEntry)};

// Sets the storage part alone; the rest of the settings keep their defaults.
Config api_config(const std::string& url) {
    Config config;
    config.storage = Storage{StorageMode::api, url};
    return config;
}

TEST(ServerLibrary, ASignedInPersonGetsOneSessionBehindTheStoreAndTheApi) {
    FakeApiServer server;
    const std::string token = server.issue_token();
    // Routes added with `on_signed_in` answer a request that carries a token the server has
    // issued, so these replies also prove that the stored token was sent.
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    server.on_signed_in(
        "GET", "/v1/model-login",
        Reply::json(200, R"({"provider":"anthropic","name":"Brelin","api_key":"k-1","model":"m"})"));
    // The result travels inside `ok`, and the Store must unwrap it to the plain 3 checked below.
    server.on_signed_in("POST", "/v1/rpc/count_apps", Reply::json(200, R"({"ok":3})"));
    MemoryCredentialStore credentials;
    ASSERT_TRUE(credentials.write(kTokenEntry, token));

    auto library = open_server_library(api_config(server.base_url()), &credentials);
    ASSERT_TRUE(library) << library.error();
    ASSERT_TRUE(library->user);
    EXPECT_EQ(library->user->name, "Ada");
    ASSERT_TRUE(library->model_login);
    EXPECT_EQ(library->model_login->api_key, "k-1");
    EXPECT_EQ(library->store->kind(), "api");
    EXPECT_EQ(library->store->location(), server.base_url());
    // The Store's calls carry the same session the API client holds.
    auto* api_store = dynamic_cast<api::ApiStore*>(library->store.get());
    ASSERT_NE(api_store, nullptr);
    // Compares addresses: the Store must use the very same client, not a second one with the same
    // token, or signing in or out on one would not reach the other.
    EXPECT_EQ(&api_store->client(), library->client.get());
    EXPECT_EQ(library->store->count_apps().value_or(-1), 3);
    // The last call the server saw is the `count_apps` just made, so its header shows what the
    // Store itself sends.
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);
    // A successful start leaves the stored token as it was.
    EXPECT_EQ(credentials.peek(kTokenEntry), token);
}

TEST(ServerLibrary, ARefusedTokenIsForgottenAndTheProgramStartsSignedOut) {
    FakeApiServer server;
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    MemoryCredentialStore credentials;
    // This server has issued no token, so whatever is stored counts as refused.
    ASSERT_TRUE(credentials.write(kTokenEntry, "session-stale"));

    auto library = open_server_library(api_config(server.base_url()), &credentials);
    ASSERT_TRUE(library) << library.error();
    EXPECT_FALSE(library->user);
    EXPECT_FALSE(library->model_login);
    // The token must go from both places: from the credential store, so the next start does not
    // send it again, and from the client, so later calls go out without it.
    EXPECT_FALSE(credentials.peek(kTokenEntry));
    EXPECT_EQ(library->client->session_token(), "");
    EXPECT_FALSE(library->client->is_signed_in());
    // Once the person turns out to be signed out there is no one to fetch a login for, so that
    // request must not be made.
    for (const auto& call : server.calls()) EXPECT_NE(call.path, "/v1/model-login");

    // No stored token: nothing to forget, nobody asked for.
    MemoryCredentialStore empty;
    auto signed_out = open_server_library(api_config(server.base_url()), &empty);
    ASSERT_TRUE(signed_out);
    EXPECT_FALSE(signed_out->user);
}

TEST(ServerLibrary, FailuresStopTheStart) {
    MemoryCredentialStore credentials;
    // An address where nothing listens, so the connection itself fails.
    const std::string nowhere = testing::closed_loopback_url();
    auto unreachable = open_server_library(api_config(nowhere), &credentials);
    ASSERT_FALSE(unreachable);
    // Only the beginning is fixed; what follows the colon is the network's own reason and may
    // differ between systems.
    EXPECT_TRUE(unreachable.error().starts_with("could not reach the API server at " + nowhere + ": "))
        << unreachable.error();

    FakeApiServer server;
    const std::string token = server.issue_token();
    // An error of the server is not a refusal of the token. The start has to fail here, where a
    // refused token would lead to a signed-out start.
    server.on_signed_in("GET", "/v1/auth/me", Reply::text(500, "text/plain", "database down"));
    ASSERT_TRUE(credentials.write(kTokenEntry, token));
    auto failing = open_server_library(api_config(server.base_url()), &credentials);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), "the API server at " + server.base_url() + " answered 500 database down");
}

// A server that takes connections and never answers: a listening socket nobody reads.
class SilentServer {
  public:
    // The kernel completes connections for a listening socket by itself and queues them, so a
    // client connects and sends its request though nobody calls `accept`. Port 0 lets the kernel
    // choose, and `getsockname` reads the choice back.
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            std::abort();
        port_ = ntohs(address.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(ServerLibrary, AServerThatNeverAnswersFailsWithinTheStartUpLimit) {
    using namespace std::chrono_literals;
    // Guards the default, which the calls below replace with a short limit to keep the test quick.
    EXPECT_LE(kStartupCallLimit, 15s);
    MemoryCredentialStore credentials;
    SilentServer silent;
    auto started = std::chrono::steady_clock::now();
    auto health = open_server_library(api_config(silent.base_url()), &credentials, nullptr, "", 700ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().starts_with("could not reach the API server at " + silent.base_url() + ": "))
        << health.error();
    // The lower bound shows that the limit ended the call and not some early failure, with 100 ms
    // of slack below the 700. The upper one leaves room for a slow machine.
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);
}

// Each call of the start-up to a server that answers the others and never this one: the step ends within
// the limit, failing where the call is one the library needs and going on without what the others fetch.
TEST(ServerLibrary, EveryStartUpCallEndsWithinTheLimit) {
    using namespace std::chrono_literals;
    struct Row {
        std::string path;
        bool opens;  // whether the library opens without that answer
    };
    // Without health or the person there is no library. The two logins are extras, so their
    // absence is put up with.
    for (const Row& row : {Row{"/v1/health", false}, Row{"/v1/auth/me", false}, Row{"/v1/model-login", true},
                           Row{"/v1/clarifier-login", true}}) {
        SCOPED_TRACE(row.path);
        FakeApiServer server;
        auto gate = std::make_shared<api::testing::Gate>();
        // Holds back the reply of this row's path from its first byte and passes the others
        // through unchanged, so one call at a time hangs.
        const auto answer = [&](const std::string& path, Reply reply) {
            if (path == row.path) reply.hold_at(0, gate);
            return reply;
        };
        server.set_health(answer("/v1/health", Reply::json(200, std::string(api::testing::kBaselineHealth))));
        server.on_signed_in("GET", "/v1/auth/me",
                            answer("/v1/auth/me", Reply::json(200, std::string(kUser))));
        server.on_signed_in(
            "GET", "/v1/model-login",
            answer("/v1/model-login", Reply::json(200, R"({"provider":"anthropic","name":"B",)"
                                                       R"("api_key":"k-1","model":"m"})")));
        server.on_signed_in("GET", "/v1/clarifier-login",
                            answer("/v1/clarifier-login",
                                   Reply::json(200, R"({"endpoint":"http://127.0.0.1:1/","api_key":"c",)"
                                                    R"("model":"m"})")));
        MemoryCredentialStore credentials;
        ASSERT_TRUE(credentials.write(kTokenEntry, server.issue_token()));
        const auto started = std::chrono::steady_clock::now();
        auto library = open_server_library(api_config(server.base_url()), &credentials, nullptr, "", 700ms);
        const auto took = std::chrono::steady_clock::now() - started;
        // Opened once the time is taken, and before the checks that may leave the loop body early,
        // so that the held reply is released before the server is destroyed.
        gate->open();
        // Well above the 700 ms limit, to allow for the calls that do answer and for a busy
        // machine.
        EXPECT_LT(took, 5s);
        ASSERT_EQ(library.has_value(), row.opens) << (library ? "" : library.error());
        if (!library) {
            EXPECT_TRUE(
                library.error().starts_with("could not reach the API server at " + server.base_url() + ": "))
                << library.error();
            // The token was not refused: it stays for the next try.
            EXPECT_TRUE(credentials.peek(kTokenEntry));
            continue;
        }
        EXPECT_TRUE(library->user);
        // Just the held login may be missing. In the `/v1/model-login` row there is no model login
        // but a clarifier, and in the last row it is the other way round.
        EXPECT_EQ(library->model_login.has_value(), row.path != "/v1/model-login");
        EXPECT_EQ(library->clarifier != nullptr, row.path != "/v1/clarifier-login");
    }
}

TEST(ServerLibrary, TheAddressComesFromTheSettingsUnlessBlank) {
    // The address from the settings is used unchanged, its final slash included. White space alone
    // counts as unset and gives the default, just as settings without an address do.
    EXPECT_EQ(library_server_url(api_config("https://lib.example/"), "https://default.example"),
              "https://lib.example/");
    EXPECT_EQ(library_server_url(api_config("   "), "https://default.example"), "https://default.example");
    EXPECT_EQ(library_server_url(Config{}, "https://default.example"), "https://default.example");
}

}  // namespace
}  // namespace brelin
