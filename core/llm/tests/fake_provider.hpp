#pragma once
// A loopback fake of the model providers for tests: answers each route with a recorded stream in the
// provider's real wire format (or any body and status), cut into pieces of the test's choosing, with delays,
// and a gate that holds the stream open until the test lets it go. Every request is recorded.
//
//   FakeProvider server;
//   server.on("POST", "/v1/messages", Reply::sse(FakeProvider::stream("anthropic_tool_use.sse")).pieces(7));
//   ... connection.base_url = server.base_url(); ...
//   server.requests()[0].body

#include <httplib.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "base/tests/build_paths.hpp"

namespace brelin::llm::testing {

// Holds a stream at a given piece until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }
    // True once the server reached the gate (the pieces before it were written).
    bool reached() const { return reached_.load(); }
    void wait_reached() const {
        while (!reached_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void pass() {
        reached_.store(true);
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    std::atomic<bool> reached_{false};
};

struct Reply {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<std::string> chunks;     // each written and flushed on its own
    std::chrono::milliseconds delay{0};  // before each piece
    std::shared_ptr<Gate> gate;
    std::size_t gate_at = 0;  // the gate is passed before this piece

    static Reply sse(std::string body) {
        Reply r;
        r.chunks.push_back(std::move(body));
        return r;
    }
    static Reply json(int status, std::string body) {
        Reply r;
        r.status = status;
        r.content_type = "application/json";
        r.chunks.push_back(std::move(body));
        return r;
    }
    static Reply text(int status, std::string content_type, std::string body) {
        Reply r;
        r.status = status;
        r.content_type = std::move(content_type);
        r.chunks.push_back(std::move(body));
        return r;
    }
    // Cuts the whole body into pieces of `size` bytes (1: byte by byte).
    Reply& pieces(std::size_t size) {
        std::string all;
        for (auto& c : chunks) all += c;
        chunks.clear();
        for (std::size_t at = 0; at < all.size(); at += size) chunks.push_back(all.substr(at, size));
        return *this;
    }
    Reply& with_delay(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
    Reply& hold_at(std::size_t piece, std::shared_ptr<Gate> g) {
        gate_at = piece;
        gate = std::move(g);
        return *this;
    }
};

struct Recorded {
    std::string method;
    std::string target;  // path and query, as sent
    std::string path;
    httplib::Headers headers;
    std::string body;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);  // httplib compares header names without regard to case
        return it == headers.end() ? std::string() : it->second;
    }
    bool has_header(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class FakeProvider {
  public:
    using Handler = std::function<Reply(const Recorded&)>;

    // Listens on `host`, a loopback address: another than 127.0.0.1 stands for a server elsewhere, as the
    // program tells local from remote model servers by their address.
    explicit FakeProvider(std::string host = "127.0.0.1") : host_(std::move(host)) {
        auto handle = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
        server_.Get(".*", handle);
        server_.Post(".*", handle);
        server_.Put(".*", handle);
        server_.Delete(".*", handle);
        server_.Patch(".*", handle);
        // A client that outlives the server holds an idle connection; do not wait long for it at the end.
        server_.set_keep_alive_timeout(1);
        // Enough threads for many streams held open at once.
        server_.new_task_queue = [] { return new httplib::ThreadPool(32); };
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        port_ = server_.bind_to_any_port(host_);
        if (port_ <= 0) throw std::runtime_error("fake provider: no loopback port");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeProvider() {
        {
            std::lock_guard lock(mutex_);
            for (auto& g : gates_) g->open();
        }
        server_.stop();
        thread_.join();
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::string base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }
    int port() const { return port_; }

    // Answers "METHOD target" (the path with its query, exactly as sent). The handler form builds the reply
    // from the request.
    void on(const std::string& method, const std::string& target, Reply reply) {
        on(method, target, [reply](const Recorded&) { return reply; });
    }
    void on(const std::string& method, const std::string& target, Handler handler) {
        std::lock_guard lock(mutex_);
        routes_[method + " " + target] = std::move(handler);
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // True once a write to a client failed because the client went away.
    bool client_went_away() const { return client_gone_.load(); }
    bool wait_client_went_away(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!client_gone_.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return client_gone_.load();
    }
    // How many pieces the server has written so far, over all streams.
    std::size_t pieces_written() const { return pieces_written_.load(); }

    // A recorded stream from core/llm/tests/streams/.
    static std::string stream(const std::string& name) {
        std::ifstream in(build_paths::source_dir().string() + "/core/llm/tests/streams/" + name,
                         std::ios::binary);
        if (!in) throw std::runtime_error("no recorded stream " + name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

  private:
    void serve(const httplib::Request& req, httplib::Response& res) {
        Recorded rec{req.method, req.target, req.path, req.headers, req.body};
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(rec);
            auto it = routes_.find(req.method + " " + req.target);
            if (it != routes_.end()) handler = it->second;
        }
        if (!handler) {
            res.status = 404;
            res.set_content(R"({"error":{"type":"not_found_error","message":"no such route"}})",
                            "application/json");
            return;
        }
        auto reply = std::make_shared<Reply>(handler(rec));
        if (reply->gate) {
            std::lock_guard lock(mutex_);
            gates_.push_back(reply->gate);
        }
        res.status = reply->status;
        for (const auto& [name, value] : reply->headers) res.set_header(name, value);
        if (reply->chunks.empty()) return;  // no body at all (204)
        res.set_chunked_content_provider(reply->content_type,
                                         [this, reply](std::size_t, httplib::DataSink& sink) {
                                             for (std::size_t i = 0; i < reply->chunks.size(); ++i) {
                                                 if (reply->gate && i == reply->gate_at) reply->gate->pass();
                                                 if (reply->delay.count() > 0)
                                                     std::this_thread::sleep_for(reply->delay);
                                                 const auto& piece = reply->chunks[i];
                                                 if (!sink.write(piece.data(), piece.size())) {
                                                     client_gone_.store(true);
                                                     return false;
                                                 }
                                                 pieces_written_.fetch_add(1);
                                             }
                                             if (reply->gate && reply->gate_at >= reply->chunks.size())
                                                 reply->gate->pass();
                                             sink.done();
                                             return true;
                                         });
    }

    std::string host_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::map<std::string, Handler> routes_;
    std::vector<Recorded> requests_;
    std::vector<std::shared_ptr<Gate>> gates_;
    std::atomic<bool> client_gone_{false};
    std::atomic<std::size_t> pieces_written_{0};
};

// Runs a coroutine to its end on a fresh io_context and returns its result.
template <class T>
T run_awaitable(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace brelin::llm::testing
