#pragma once
// A loopback picture host for the publishing tests (cpp-httplib), and the gate its slow answers wait at.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace brelin::testing {

// Holds a server handler until the test lets it go, or for at most 20 s.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// A picture host on 127.0.0.1: "/p/<name>" answers the bytes set for it; "/missing.png" 404; "/ftp" a
// redirect to an ftp address; "/declared" a head that announces 30 MiB + 1 bytes and holds its body at the
// gate; "/chunked" 40 MiB without a length, the last 8 MiB held at the gate; "/silent" no answer until the
// gate opens. Counts the requests per path.
class PictureHost {
  public:
    PictureHost() {
        server_.Get(R"(/p/(.+))", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            std::lock_guard lock(mutex_);
            auto found = pictures_.find(request.matches[1]);
            if (found == pictures_.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "image/png");
        });
        server_.Get("/missing.png", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            response.status = 404;
            response.set_content("no such picture", "text/plain");
        });
        server_.Get("/ftp", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            response.status = 302;
            response.set_header("Location", "ftp://127.0.0.1/a.png");
        });
        server_.Get("/declared", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            response.set_content_provider(
                31'457'281, "image/png", [this](std::size_t, std::size_t length, httplib::DataSink& sink) {
                    gate.wait();
                    const std::string piece(std::min<std::size_t>(length, 1 << 20), 'x');
                    body_written += piece.size();
                    return sink.write(piece.data(), piece.size());
                });
        });
        server_.Get("/chunked", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            response.set_chunked_content_provider("image/png",
                                                  [this](std::size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= (40u << 20)) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      if (offset >= (32u << 20)) gate.wait();
                                                      const std::string piece(1 << 20, 'x');
                                                      body_written += piece.size();
                                                      return sink.write(piece.data(), piece.size());
                                                  });
        });
        server_.Get("/silent", [this](const httplib::Request& request, httplib::Response& response) {
            count(request.path);
            gate.wait();
            response.set_content("late", "text/plain");
        });
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~PictureHost() {
        gate.open();
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    void serve(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex_);
        pictures_[name] = std::move(bytes);
    }
    int requests(const std::string& path) {
        std::lock_guard lock(mutex_);
        return counts_[path];
    }

    Gate gate;
    std::atomic<std::size_t> body_written = 0;

  private:
    void count(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++counts_[path];
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> pictures_;
    std::map<std::string, int> counts_;
};

}  // namespace brelin::testing
