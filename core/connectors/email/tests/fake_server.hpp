#pragma once
// A loopback TCP server for the mail client tests: it accepts connections one after another and runs a
// script against each on a thread of its own, recording every byte the clients sent.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brelin::mail::testing {

class FakeServer {
  public:
    // The script reads and writes through the helpers below; it ends when it returns.
    explicit FakeServer(std::function<void(FakeServer&)> script, const char* bind_address = "127.0.0.1")
        : script_(std::move(script)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, bind_address, &address.sin_addr);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                client_ = ::accept(listener_, nullptr, nullptr);
                if (client_ < 0) return;
                timeval tv{10, 0};
                ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                script_(*this);
                ::shutdown(client_, SHUT_RDWR);
                ::close(client_);
            }
        });
    }
    ~FakeServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return port_; }

    void send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = ::send(client_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return;
            at += static_cast<std::size_t>(n);
        }
    }
    // One line without its CR LF; empty at the end of the stream.
    std::string line() {
        std::string out;
        char c = 0;
        while (::recv(client_, &c, 1, 0) == 1) {
            record(std::string(1, c));
            if (c == '\n') break;
            out += c;
        }
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
    }
    // Reads whatever arrives next (a TLS hello, say) and records it.
    void read_some() {
        char buffer[4096];
        ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) record(std::string(buffer, static_cast<std::size_t>(n)));
    }
    // Waits for the client to close (or for the time-out); true when it did.
    bool client_closed() {
        char c = 0;
        ssize_t n = 0;
        while ((n = ::recv(client_, &c, 1, 0)) == 1) record(std::string(1, c));
        return n == 0;
    }
    std::string received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

  private:
    void record(const std::string& bytes) {
        std::lock_guard lock(mutex_);
        received_ += bytes;
    }
    std::function<void(FakeServer&)> script_;
    int listener_ = -1;
    int client_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::string received_;
};

}  // namespace brelin::mail::testing
