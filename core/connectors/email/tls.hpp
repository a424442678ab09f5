#pragma once
// The blocking byte stream under the mail clients: one TCP connection to the first resolved address, read
// and write time-outs on the socket, and an optional TLS layer (OpenSSL, TLS 1.2 and 1.3) on the roots of
// Debian's Mozilla set. The handshake runs on the first read or write, so its failure shows where the
// protocol first talks after the upgrade.
//
// Not thread-safe, except `MailCancel`, which any thread may trigger to end the stream's current wait.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace brelin::mail {

// The text of a read or write that ran past the socket's time-out.
inline constexpr std::string_view kMailTimeoutText = "Timed out waiting for the mail server";

// How a TLS layer checks the server's certificate.
enum class CertCheck {
    Full,         // chain to a trusted root and the server's name
    NameOnly,     // the name, but not the chain (SMTP's "accept untrusted certificates")
    None,         // nothing (IMAP's "accept untrusted certificates"); the handshake's signatures still count
};

// Lets another thread end a stream's blocking work: the socket is shut down, the current read or write
// fails at once and every later one too.
class MailCancel {
  public:
    void cancel();
    bool cancelled() const;
    void attach(int fd);
    void detach();

  private:
    mutable std::mutex mutex_;
    int fd_ = -1;
    bool cancelled_ = false;
};

class MailStream {
  public:
    // Resolves `host`, connects to its first address only. Errors: "Can't find {host}: {why}",
    // "Can't find {host}.", "Can't connect to {host}:{port}: {why}".
    static std::expected<MailStream, std::string> connect(const std::string& host, std::uint16_t port,
                                                          std::shared_ptr<MailCancel> cancel = nullptr);
    MailStream(MailStream&& other) noexcept;
    MailStream& operator=(MailStream&& other) noexcept;
    ~MailStream();

    // Puts a TLS client layer over the connection for `server_name`. Errors: "`{}` is not a valid server
    // name." and the TLS library's texts. The handshake waits for the first read or write.
    std::expected<void, std::string> start_tls(std::string_view server_name, CertCheck check);
    bool secure() const;

    // Some bytes (0 at the end of the stream), or the failure's text.
    std::expected<std::size_t, std::string> read_some(char* buffer, std::size_t size);
    std::expected<void, std::string> write_all(std::string_view bytes);
    void close();

  private:
    MailStream() = default;
    std::string tls_error_text(int ssl_result);
    int fd_ = -1;
    struct Tls;
    std::unique_ptr<Tls> tls_;
    std::shared_ptr<MailCancel> cancel_;
};

// The text with " (If this is a server on your own computer with a self-signed certificate, turn on
// "Accept untrusted certificates".)" appended when it holds "certificate".
std::string add_certificate_hint(std::string text);

// Whether `host` may name a TLS server: a DNS name or an IP address (bracketed IPv6 too).
bool valid_server_name(std::string_view host);

// Test hooks: an extra trusted root (PEM), and the time-outs in milliseconds (connect, then each read and
// write), 15 s and 45 s unless set.
void add_test_root_certificate(const std::string& pem);
void set_mail_timeouts_for_tests(int connect_ms, int io_ms);

}  // namespace brelin::mail
