#pragma once
// A loopback server of several files by path, for downloads that fetch more than one address (a voice's
// settings file, the phoneme data, the model). Each path answers its body with its status, or 404; one
// path may be told to send its head and a few bytes, then nothing until the server goes. Every request's
// path with its query is recorded in order.

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brelin::speech::testing {

class PathServer {
  public:
    PathServer() {
        server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        });
        server_.set_keep_alive_max_count(1);
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~PathServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    void serve(const std::string& path, std::string body, int status = 200) {
        std::lock_guard lock(mutex_);
        files_[path] = File{std::move(body), status, false};
    }
    // The path's answer announces the whole body, sends its first bytes and then nothing.
    void stall(const std::string& path, std::string body) {
        std::lock_guard lock(mutex_);
        files_[path] = File{std::move(body), 200, true};
    }
    // Requests seen, each as its path and query.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::size_t count(const std::string& target) const {
        std::size_t n = 0;
        for (const std::string& seen : requests()) n += seen == target;
        return n;
    }

  private:
    struct File {
        std::string body;
        int status = 200;
        bool stalls = false;
    };
    void handle(const httplib::Request& request, httplib::Response& response) {
        File file;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request.target);
            auto found = files_.find(request.path);
            if (found == files_.end()) {
                response.status = 404;
                return;
            }
            file = found->second;
        }
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = file.status;
        if (!file.stalls) {
            response.set_content(file.body, "application/octet-stream");
            return;
        }
        response.set_content_provider(
            file.body.size(), "application/octet-stream",
            [this, body = file.body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                if (offset == 0) return sink.write(body.data(), std::min<std::size_t>(body.size(), 16));
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_; });
                return false;
            });
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, File> files_;
    std::vector<std::string> requests_;
};

}  // namespace brelin::speech::testing
