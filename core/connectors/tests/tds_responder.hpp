/*
 * Runs a scripted server on a background thread, which serves one connection at a time and records
 * each message before it replies according to the packet type. `TdsBytes` builds the bytes by
 * chained calls, both for the tests and for the server's own replies. A test loads the answers
 * with `script`, makes its client calls and then reads `received`. A mutex guards the answers and
 * the record, which both threads use, and `stop_` ends the thread's loops when the object is
 * destroyed.
 */
#pragma once
// A loopback TDS 7.4 server for the SQL Server tests: it answers the pre-login without encryption, takes
// any LOGIN7 with a LOGINACK, answers SQL batches with DONE, and answers each RPC request with the next
// scripted token stream (or DONE when the script has run out). Every message the client sent is kept.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/loopback_port.hpp"

namespace brelin::testing {

// Little-endian writers and the pieces of a token stream.
struct TdsBytes {
    std::string bytes;
    TdsBytes& u8(std::uint8_t v) {
        bytes.push_back(static_cast<char>(v));
        return *this;
    }
    // Low byte first: 0x1234 goes out as 34 12. The wider writers are built on this one and keep
    // that order.
    TdsBytes& u16(std::uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    TdsBytes& u32(std::uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    TdsBytes& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v)).u32(static_cast<std::uint32_t>(v >> 32));
    }
    TdsBytes& raw(std::string_view v) {
        bytes += v;
        return *this;
    }
    // ASCII as UCS-2.
    TdsBytes& ucs2(std::string_view text) {
        // The cast keeps a char above 0x7F from being sign-extended into a wrong 16-bit unit.
        for (char c : text) u16(static_cast<std::uint8_t>(c));
        return *this;
    }
    // The length is one byte and counts characters, so the text may have at most 255.
    TdsBytes& b_varchar(std::string_view text) {
        return u8(static_cast<std::uint8_t>(text.size())).ucs2(text);
    }
};

inline std::string ucs2(std::string_view text) {
    return TdsBytes().ucs2(text).bytes;
}

// DONE (0xFD), DONEPROC (0xFE) and DONEINPROC (0xFF) share this layout, so only the token byte
// differs. The row count means something to the client only when the status has bit 0x10.
inline std::string tds_done(std::uint8_t token, std::uint16_t status, std::uint64_t rows) {
    return TdsBytes().u8(token).u16(status).u16(0xC1).u64(rows).bytes;
}

class TdsResponder {
  public:
    TdsResponder() {
        // The socket has to be there before the thread starts, since `serve` polls it at once.
        socket_ = bind_loopback(port_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    ~TdsResponder() {
        // The thread sees the flag after a poll timeout of at most 100 ms. It is joined before the
        // socket is closed, so it does not use a closed descriptor.
        stop_ = true;
        thread_.join();
        ::close(socket_);
    }

    std::uint16_t port() const { return port_; }
    // The token streams that answer the RPC requests, in order.
    void script(std::vector<std::string> answers) {
        std::lock_guard lock(mutex_);
        // Replaces answers that are left over instead of adding to them.
        answers_ = std::move(answers);
    }
    // Every message received: its packet type and payload.
    std::vector<std::pair<int, std::string>> received() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so a test can loop over it while the thread records
        // more.
        return received_;
    }

  private:
    bool read_all(int client, char* out, std::size_t size) {
        while (size > 0) {
            pollfd ready{client, POLLIN, 0};
            // The short timeout lets a silent client's connection notice `stop_`; a blocking read
            // would hang the destructor.
            if (::poll(&ready, 1, 100) <= 0) {
                if (stop_) return false;
                continue;
            }
            // TCP may deliver fewer bytes than asked for, so the loop goes on until `size` is used
            // up. Zero means that the client has closed the connection.
            const ssize_t n = ::read(client, out, size);
            if (n <= 0) return false;
            out += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    bool read_message(int client, int& type, std::string& payload) {
        payload.clear();
        while (true) {
            char header[8];
            if (!read_all(client, header, 8)) return false;
            type = static_cast<std::uint8_t>(header[0]);
            // The packet length is high byte first, unlike the numbers in the payload, and counts
            // the 8 header bytes: 0x0108 is 264, so 256 bytes follow.
            const std::size_t length = (static_cast<std::size_t>(static_cast<std::uint8_t>(header[2])) << 8) |
                                       static_cast<std::uint8_t>(header[3]);
            std::string part(length - 8, '\0');
            if (!read_all(client, part.data(), part.size())) return false;
            payload += part;
            // Bit 0x01 marks a message's last packet; the parts before it are joined into one
            // payload.
            if (header[1] & 0x01) return true;
        }
    }

    void send(int client, std::string_view payload) {
        TdsBytes packet;
        // The whole answer goes out as one packet with a 16-bit length, so a payload may have at
        // most 65,527 bytes.
        const auto length = static_cast<std::uint16_t>(payload.size() + 8);
        packet.u8(0x04).u8(0x01).u8(length >> 8).u8(length & 0xFF).u16(0).u8(1).u8(0).raw(payload);
        (void)!::write(client, packet.bytes.data(), packet.bytes.size());
    }

    void converse(int client) {
        int type = 0;
        std::string payload;
        while (!stop_ && read_message(client, type, payload)) {
            {
                // Recorded before the reply is sent, so a client that has its answer can count on
                // its message being in the record.
                std::lock_guard lock(mutex_);
                received_.emplace_back(type, payload);
            }
            if (type == 0x12) {
                // Version 16.0, encryption not supported.
                TdsBytes answer;
                // Each option is a token, an offset and a length, the last two high byte first.
                // Two options of 5 bytes and the 0xFF end mark take 11 bytes, so the version
                // starts at 11, and its 6 bytes put the encryption byte at 17.
                answer.u8(0x00).u8(0).u8(11).u8(0).u8(6).u8(0x01).u8(0).u8(17).u8(0).u8(1).u8(0xFF);
                answer.u8(16).u8(0).u8(0x07).u8(0xD0).u8(0).u8(0).u8(0x02);
                send(client, answer.bytes);
            } else if (type == 0x10) {
                TdsBytes ack;
                TdsBytes body;
                body.u8(1)
                    .u8(0x74)
                    .u8(0)
                    .u8(0)
                    .u8(0x04)
                    .b_varchar("Microsoft SQL Server")
                    .u8(16)
                    .u8(0)
                    .u8(0x07)
                    .u8(0xD0);
                // The token carries its body's size in bytes, so the body is built first.
                ack.u8(0xAD).u16(static_cast<std::uint16_t>(body.bytes.size())).raw(body.bytes);
                send(client, ack.bytes + tds_done(0xFD, 0, 0));
            } else if (type == 0x03) {
                std::string answer;
                {
                    std::lock_guard lock(mutex_);
                    if (!answers_.empty()) {
                        answer = answers_.front();
                        answers_.erase(answers_.begin());
                    }
                }
                // An empty scripted string is answered like a script that has run out.
                if (answer.empty()) answer = tds_done(0xFE, 0, 0);
                send(client, answer);
            } else if (type == 0x06) {
                // An attention asks to cancel; the client waits for a DONE with bit 0x20 as the
                // acknowledgement.
                send(client, tds_done(0xFD, 0x20, 0));
            } else {
                send(client, tds_done(0xFD, 0, 0));
            }
        }
        ::close(client);
    }

    void serve() {
        while (!stop_) {
            pollfd ready{socket_, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0) continue;
            const int client = ::accept(socket_, nullptr, nullptr);
            // A second client waits in the listen queue until this conversation ends.
            if (client >= 0) converse(client);
        }
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_ = false;
    std::mutex mutex_;
    std::vector<std::string> answers_;
    std::vector<std::pair<int, std::string>> received_;
    std::thread thread_;
};

}  // namespace brelin::testing
