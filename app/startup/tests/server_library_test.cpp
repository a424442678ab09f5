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

constexpr std::string_view kUser = R"({"id":"u1","email":"ada@example.org","name":"Ada","role":"user"})";

const CredentialEntry kTokenEntry{std::string(kCredentialService), std::string(kApiTokenEntry)};

Config api_config(const std::string& url) {
    Config config;
    config.storage = Storage{StorageMode::api, url};
    return config;
}

TEST(ServerLibrary, ASignedInPersonGetsOneSessionBehindTheStoreAndTheApi) {
    FakeApiServer server;
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    server.on_signed_in(
        "GET", "/v1/model-login",
        Reply::json(200, R"({"provider":"anthropic","name":"Brelin","api_key":"k-1","model":"m"})"));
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
    EXPECT_EQ(&api_store->client(), library->client.get());
    EXPECT_EQ(library->store->count_apps().value_or(-1), 3);
    EXPECT_EQ(server.calls().back().header("Authorization"), "Bearer " + token);
    EXPECT_EQ(credentials.peek(kTokenEntry), token);
}

TEST(ServerLibrary, ARefusedTokenIsForgottenAndTheProgramStartsSignedOut) {
    FakeApiServer server;
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)));
    MemoryCredentialStore credentials;
    ASSERT_TRUE(credentials.write(kTokenEntry, "session-stale"));

    auto library = open_server_library(api_config(server.base_url()), &credentials);
    ASSERT_TRUE(library) << library.error();
    EXPECT_FALSE(library->user);
    EXPECT_FALSE(library->model_login);
    EXPECT_FALSE(credentials.peek(kTokenEntry));
    EXPECT_EQ(library->client->session_token(), "");
    EXPECT_FALSE(library->client->is_signed_in());
    for (const auto& call : server.calls()) EXPECT_NE(call.path, "/v1/model-login");

    // No stored token: nothing to forget, nobody asked for.
    MemoryCredentialStore empty;
    auto signed_out = open_server_library(api_config(server.base_url()), &empty);
    ASSERT_TRUE(signed_out);
    EXPECT_FALSE(signed_out->user);
}

TEST(ServerLibrary, FailuresStopTheStart) {
    MemoryCredentialStore credentials;
    const std::string nowhere = testing::closed_loopback_url();
    auto unreachable = open_server_library(api_config(nowhere), &credentials);
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("could not reach the API server at " + nowhere + ": "))
        << unreachable.error();

    FakeApiServer server;
    const std::string token = server.issue_token();
    server.on_signed_in("GET", "/v1/auth/me", Reply::text(500, "text/plain", "database down"));
    ASSERT_TRUE(credentials.write(kTokenEntry, token));
    auto failing = open_server_library(api_config(server.base_url()), &credentials);
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error(), "the API server at " + server.base_url() + " answered 500 database down");
}

// A server that takes connections and never answers: a listening socket nobody reads.
class SilentServer {
  public:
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
    EXPECT_LE(kStartupCallLimit, 15s);
    MemoryCredentialStore credentials;
    SilentServer silent;
    auto started = std::chrono::steady_clock::now();
    auto health = open_server_library(api_config(silent.base_url()), &credentials, nullptr, "", 700ms);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(health);
    EXPECT_TRUE(health.error().starts_with("could not reach the API server at " + silent.base_url() + ": "))
        << health.error();
    EXPECT_GE(took, 600ms);
    EXPECT_LT(took, 5s);

    // The health call answers; who is signed in never comes.
    FakeApiServer server;
    auto gate = std::make_shared<api::testing::Gate>();
    server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, std::string(kUser)).hold_at(0, gate));
    ASSERT_TRUE(credentials.write(kTokenEntry, server.issue_token()));
    started = std::chrono::steady_clock::now();
    auto me = open_server_library(api_config(server.base_url()), &credentials, nullptr, "", 700ms);
    took = std::chrono::steady_clock::now() - started;
    gate->open();
    ASSERT_FALSE(me);
    EXPECT_TRUE(me.error().starts_with("could not reach the API server at " + server.base_url() + ": "))
        << me.error();
    EXPECT_LT(took, 5s);
    // The token was not refused: it stays for the next try.
    EXPECT_TRUE(credentials.peek(kTokenEntry));
}

TEST(ServerLibrary, TheAddressComesFromTheSettingsUnlessBlank) {
    EXPECT_EQ(library_server_url(api_config("https://lib.example/"), "https://default.example"),
              "https://lib.example/");
    EXPECT_EQ(library_server_url(api_config("   "), "https://default.example"), "https://default.example");
    EXPECT_EQ(library_server_url(Config{}, "https://default.example"), "https://default.example");
}

}  // namespace
}  // namespace brelin
