#pragma once
// A loopback HTTP server for the benchmarks of server calls: the health answer of a Brelin server, the
// routes a benchmark adds, and TCP_NODELAY so the head and the body of an answer are not held back.

#include <httplib.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace brelin::bench {

class LoopbackServer {
  public:
    explicit LoopbackServer(const std::function<void(httplib::Server&)>& routes) {
        server_.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"name":"moxalt-server","version":"1","protocol":2})", "application/json");
        });
        routes(server_);
        server_.set_tcp_nodelay(true);
        // The program's clients keep their connections for the next request, and this server's stop waits for
        // an idle connection's keep-alive time to pass: five seconds by default, twice for every benchmark.
        // Iterations follow each other far within one second, so a connection still serves them all.
        server_.set_keep_alive_timeout(1);
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace brelin::bench
