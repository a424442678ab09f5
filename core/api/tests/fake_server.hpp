#pragma once
// A loopback fake of a Brelin server for tests, on the provider tests' loopback fake: the baseline health
// answer, session tokens it issues and checks (401 for any other), per-route answers and a log of requests.
//
//   FakeApiServer server;
//   std::string token = server.issue_token();
//   server.on_signed_in("GET", "/v1/auth/me", Reply::json(200, R"({"id":"u1",...})"));
//   auto client = api::connect_api_server(server.base_url(), token);
//   server.requests().back().header("Authorization")

#include <mutex>
#include <set>
#include <string>

#include "core/llm/tests/fake_provider.hpp"

namespace brelin::api::testing {

using llm::testing::Gate;
using llm::testing::Recorded;
using llm::testing::Reply;

// A 204 answer: no body at all.
inline Reply no_content() {
    Reply reply;
    reply.status = 204;
    return reply;
}

// What the fake answers to GET "/v1/health" unless a test says otherwise.
inline constexpr std::string_view kBaselineHealth =
    R"({"name":"moxalt-server","version":"1.4.0","protocol":2})";

class FakeApiServer {
  public:
    FakeApiServer() { set_health(Reply::json(200, std::string(kBaselineHealth))); }

    std::string base_url() const { return server_.base_url(); }
    int port() const { return server_.port(); }

    void set_health(Reply reply) { server_.on("GET", "/v1/health", std::move(reply)); }

    // Answers "METHOD target" whoever asks.
    void on(const std::string& method, const std::string& target, Reply reply) {
        server_.on(method, target, std::move(reply));
    }
    void on(const std::string& method, const std::string& target,
            llm::testing::FakeProvider::Handler handler) {
        server_.on(method, target, std::move(handler));
    }
    // Answers "METHOD target" only for a request with a token this server issued; 401 for any other.
    void on_signed_in(const std::string& method, const std::string& target, Reply reply) {
        server_.on(method, target, [this, reply](const Recorded& request) {
            if (!holds_issued_token(request)) return Reply::text(401, "text/plain", "not signed in");
            return reply;
        });
    }

    // A fresh session token the server then takes.
    std::string issue_token() {
        std::lock_guard lock(mutex_);
        std::string token = "session-" + std::to_string(++issued_count_);
        issued_.insert(token);
        return token;
    }
    void revoke(const std::string& token) {
        std::lock_guard lock(mutex_);
        issued_.erase(token);
    }

    std::vector<Recorded> requests() const { return server_.requests(); }
    // The requests other than the health checks.
    std::vector<Recorded> calls() const {
        std::vector<Recorded> out;
        for (auto& r : server_.requests())
            if (r.path != "/v1/health") out.push_back(r);
        return out;
    }

  private:
    bool holds_issued_token(const Recorded& request) const {
        const std::string header = request.header("Authorization");
        if (!header.starts_with("Bearer ")) return false;
        std::lock_guard lock(mutex_);
        return issued_.contains(header.substr(7));
    }

    llm::testing::FakeProvider server_;
    mutable std::mutex mutex_;
    std::set<std::string> issued_;
    int issued_count_ = 0;
};

}  // namespace brelin::api::testing
