#pragma once
// A loopback file server for download tests: serves one file at "/file" with its exact Content-Length,
// answers a Range request with 206 and its Content-Range, and can be told to misbehave (ignore Range, start
// at another byte, answer a status, gzip what it sends, stall after some bytes). "/moved" redirects to
// "/file". Every request's headers are recorded. Also a raw-socket responder that announces a length and
// hangs up before it is reached.

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brelin::speech::testing {

enum class ServeMode {
    normal,
    ignore_range,  // always 200 with the whole file
    wrong_start,   // 206 whose Content-Range starts one byte later than asked
    status,        // answers `status_code` with an empty body
    gzip,          // compresses the whole file when the client asks for gzip
    chunked,       // the whole file in chunked encoding: no length announced
};

inline std::string gzip_bytes(const std::string& data) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&stream, data.size()) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

class FileServer {
  public:
    explicit FileServer(std::string data) : data_(std::move(data)) {
        auto serve = [this](const httplib::Request& request, httplib::Response& response) {
            handle(request, response);
        };
        server_.Get("/file", serve);
        server_.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "/file");
        });
        // One request per connection: a kept-alive connection would hold the server for seconds at its end.
        server_.set_keep_alive_max_count(1);
        server_.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~FileServer() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string url(std::string_view path = "/file") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    void set_mode(ServeMode mode, int status_code = 0) {
        std::lock_guard lock(mutex_);
        mode_ = mode;
        status_code_ = status_code;
    }
    // The next answers send this many bytes of their body, then wait for release() (or the client to go).
    void stall_after(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        stall_after_ = bytes;
        released_ = false;
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        stall_after_.reset();
        cv_.notify_all();
    }
    // How many body bytes were handed to the socket, over all answers.
    std::size_t bytes_sent() const { return sent_.load(); }

    struct Seen {
        std::map<std::string, std::string> headers;
        bool has(const std::string& name) const { return headers.contains(name); }
    };
    std::vector<Seen> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void handle(const httplib::Request& request, httplib::Response& response) {
        ServeMode mode;
        int status_code;
        std::optional<std::size_t> stall;
        {
            std::lock_guard lock(mutex_);
            Seen seen;
            for (const auto& [name, value] : request.headers) seen.headers[name] = value;
            requests_.push_back(std::move(seen));
            mode = mode_;
            status_code = status_code_;
            stall = stall_after_;
        }
        // Ranges are ours to answer: the library would otherwise cut the body itself.
        const_cast<httplib::Request&>(request).ranges.clear();
        if (mode == ServeMode::status) {
            response.status = status_code;
            return;
        }
        if (mode == ServeMode::gzip &&
            request.get_header_value("Accept-Encoding").find("gzip") != std::string::npos) {
            response.set_header("Content-Encoding", "gzip");
            response.set_content(gzip_bytes(data_), "application/octet-stream");
            return;
        }
        if (mode == ServeMode::chunked) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this, stall](std::size_t offset, httplib::DataSink& sink) {
                    if (offset >= data_.size()) {
                        sink.done();
                        return true;
                    }
                    return send_piece(sink, 0, offset, data_.size() - offset, stall);
                });
            return;
        }
        std::size_t start = 0;
        const std::string range = request.get_header_value("Range");
        if (!range.empty() && mode != ServeMode::ignore_range && range.starts_with("bytes=")) {
            std::from_chars(range.data() + 6, range.data() + range.size(), start);
            if (start >= data_.size()) {
                response.status = 416;
                response.set_header("Content-Range", "bytes */" + std::to_string(data_.size()));
                return;
            }
            const std::size_t shown = mode == ServeMode::wrong_start ? start + 1 : start;
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                                     std::to_string(data_.size() - 1) + "/" +
                                                     std::to_string(data_.size()));
        }
        response.set_content_provider(
            data_.size() - start, "application/octet-stream",
            [this, start, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return send_piece(sink, start, offset, length, stall);
            });
    }

    // Sends up to 64 KiB of the `length` bytes left at `offset` of the body that starts at `start` of the
    // data; at the stall, if there is one, it waits until released and ends the answer there.
    bool send_piece(httplib::DataSink& sink, std::size_t start, std::size_t offset, std::size_t length,
                    std::optional<std::size_t> stall) {
        std::size_t piece = std::min<std::size_t>(length, 64 * 1024);
        if (stall) {
            if (offset >= *stall) {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [&] { return released_; });
                return false;
            }
            piece = std::min(piece, *stall - offset);
        }
        if (!sink.write(data_.data() + start + offset, piece)) return false;
        sent_ += piece;
        return true;
    }

    std::string data_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    ServeMode mode_ = ServeMode::normal;
    int status_code_ = 0;
    std::optional<std::size_t> stall_after_;
    bool released_ = false;
    std::atomic<std::size_t> sent_{0};
    std::vector<Seen> requests_;
};

// Answers one connection with a head announcing `announced` bytes, sends `sent` of them and closes (or, told
// to hold, keeps the connection open until it is destroyed); or, made silent, reads the request and answers
// nothing until it is destroyed.
class HangUpResponder {
  public:
    struct Silent {};
    struct Hold {};
    explicit HangUpResponder(Silent) : HangUpResponder(0, 0, true) {}
    HangUpResponder(Hold, std::size_t announced, std::size_t sent)
        : HangUpResponder(announced, sent, false, true) {}
    HangUpResponder(std::size_t announced, std::size_t sent, bool silent = false, bool hold = false) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, announced, sent, silent, hold] {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            std::string request;
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            if (silent) {
                while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ::close(client);
                return;
            }
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) +
                                       "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                       std::string(sent, 'x');
            (void)::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            while (hold && !stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::close(client);
        });
    }
    ~HangUpResponder() {
        stop_.store(true);
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/file"; }

  private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace brelin::speech::testing
