#pragma once
// Loopback ports of a test's own. A test never names a fixed port: whatever else runs on the machine (a model
// server, a proxy, another suite) may hold it, and a connection there would then be answered.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace brelin::testing {

// A TCP socket bound to a free loopback port (listening when `backlog` is above zero); sets `port`.
inline int bind_loopback(std::uint16_t& port, int backlog) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (backlog > 0) ::listen(s, backlog);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return s;
}

// A loopback port nothing listens on: taken from the system, then let go, so a connection there is refused.
inline std::uint16_t closed_loopback_port() {
    std::uint16_t port = 0;
    ::close(bind_loopback(port, 0));
    return port;
}

// "http://127.0.0.1:<port>" at such a port.
inline std::string closed_loopback_url() {
    return "http://127.0.0.1:" + std::to_string(closed_loopback_port());
}

}  // namespace brelin::testing
