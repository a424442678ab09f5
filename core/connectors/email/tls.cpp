/*
 * Opens a TCP connection to a mail server, optionally wraps it in TLS, and moves bytes over
 * whichever layer is active. `connect` waits for the connection on a non-blocking socket, then
 * makes it blocking with time-outs for the reads and writes that follow. `start_tls` prepares the
 * OpenSSL objects and leaves the handshake to the next `read_some` or `write_all`, so certificate
 * failures reach the caller through `tls_error_text` there. A `MailCancel` shares the socket
 * number with the stream under its own mutex: `connect` attaches it and `close` detaches it before
 * the number is given back. Trusted roots are gathered afresh for each TLS layer that checks
 * certificates.
 */
#include "core/connectors/email/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <fmt/format.h>
#include <vector>

namespace brelin::mail {

namespace {

// Both limits are read inside `connect`, so a change reaches later connections, while an open
// stream keeps the time-outs already set on its socket.
std::atomic<int> g_connect_ms{15000};
std::atomic<int> g_io_ms{45000};

// `mutex` guards `extra_pem`; hold it both to append and to walk the list.
struct Roots {
    std::mutex mutex;
    std::vector<std::string> extra_pem;
};

Roots& roots() {
    static Roots r;
    return r;
}

// Debian's copy of the Mozilla root program; local additions under /usr/local are not trusted.
constexpr const char* kMozillaRoots = "/usr/share/ca-certificates/mozilla";

// One string may hold several certificates back to back. The loop stops when no further one can be
// read, and that last attempt leaves an error in OpenSSL's queue, which is cleared so a later call
// isn't blamed for it.
void add_pem(X509_STORE* store, const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        // The store holds its own reference to the certificate, so ours is released here.
        X509_free(cert);
    }
    ERR_clear_error();
    BIO_free(bio);
}

// Fills the context's store from disk, then from the added test roots. With the `error_code`
// overload a missing directory gives an empty loop instead of an exception; `Full` then finds just
// the added roots, and other chains fail in the handshake.
void load_roots(SSL_CTX* ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(kMozillaRoots, ec)) {
        if (entry.path().extension() != ".crt") continue;
        if (FILE* f = std::fopen(entry.path().c_str(), "r")) {
            while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
                X509_STORE_add_cert(store, cert);
                X509_free(cert);
            }
            std::fclose(f);
        }
    }
    ERR_clear_error();
    std::lock_guard lock(roots().mutex);
    for (const std::string& pem : roots().extra_pem) add_pem(store, pem);
}

std::string openssl_error() {
    // This takes the earliest queued error, usually the cause; the later ones are dropped so they
    // can't surface in another call.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    // "error:0A000086:SSL routines::certificate verify failed": keep the reason only.
    std::string text = buffer;
    if (auto colon = text.rfind(':'); colon != std::string::npos) text = text.substr(colon + 1);
    return text;
}

// Chain errors are forgiven; a certificate that names another host is not.
int name_only_verify(int ok, X509_STORE_CTX* ctx) {
    if (ok) return 1;
    int error = X509_STORE_CTX_get_error(ctx);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH ||
        error == X509_V_ERR_EMAIL_MISMATCH)
        return 0;
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
}

// `[::1]` becomes `::1`. The size test leaves `[]` as it is, so it can't turn into an empty name.
std::string_view unbracketed(std::string_view host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

bool is_ip(std::string_view host) {
    // `inet_pton` needs a terminated string, which a view doesn't promise, hence the copy. Sixteen
    // bytes hold either address family.
    std::string text(unbracketed(host));
    unsigned char buffer[16];
    return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// Labels must have 1 to 63 characters, so `a..b` and `.a` fail. One trailing dot is dropped after
// the length test and therefore counts towards the 253; a lone `.` leaves an empty label and
// fails.
bool is_dns_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    if (host.back() == '.') host.remove_suffix(1);
    std::size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
            continue;
        }
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok || ++label > 63) return false;
    }
    return label > 0;
}

std::string errno_text(int error) {
    // A blocking socket reports an expired `SO_RCVTIMEO` or `SO_SNDTIMEO` as one of these codes.
    if (error == EAGAIN || error == EWOULDBLOCK) return std::string(kMailTimeoutText);
    return std::strerror(error);
}

}  // namespace

// Owns both OpenSSL objects, so an early return from `start_tls` frees whatever was made so far.
// `SSL_set_fd` doesn't pass on ownership of the socket; `MailStream::close` still has to close it.
struct MailStream::Tls {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

void MailCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    // `shutdown` wakes a thread waiting on the socket yet keeps the descriptor number reserved.
    // Closing it here would let the number be reused while the stream still holds it.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool MailCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void MailCancel::attach(int fd) {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    // A cancel that came before the socket existed takes effect now.
    if (cancelled_) ::shutdown(fd_, SHUT_RDWR);
}

void MailCancel::detach() {
    std::lock_guard lock(mutex_);
    fd_ = -1;
}

std::expected<MailStream, std::string> MailStream::connect(const std::string& host, std::uint16_t port,
                                                           std::shared_ptr<MailCancel> cancel) {
    std::string name(unbracketed(host));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string service = std::to_string(port);
    int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
        std::string why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        return std::unexpected(fmt::format("Can't find {}: {}", host, why));
    }
    if (!found) return std::unexpected(fmt::format("Can't find {}.", host));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    // Only the first address is tried: the settings name one server.
    int fd = ::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, found->ai_protocol);
    if (fd < 0) return std::unexpected(fmt::format("Can't connect to {}:{}: {}", host, port, std::strerror(errno)));
    // From here the stream owns `fd`, so the error returns below close it and detach the cancel
    // through the destructor.
    MailStream stream;
    stream.fd_ = fd;
    stream.cancel_ = std::move(cancel);
    if (stream.cancel_) stream.cancel_->attach(fd);
    if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        if (errno != EINPROGRESS)
            return std::unexpected(fmt::format("Can't connect to {}:{}: {}", host, port, std::strerror(errno)));
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, g_connect_ms.load());
        if (ready == 0)
            return std::unexpected(fmt::format("Can't connect to {}:{}: {}", host, port, kMailTimeoutText));
        // Being writable just means the attempt has ended; `SO_ERROR` tells whether it succeeded.
        int error = 0;
        socklen_t length = sizeof error;
        if (ready < 0) error = errno;
        else ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0)
            return std::unexpected(fmt::format("Can't connect to {}:{}: {}", host, port, std::strerror(error)));
    }
    // A cancel during the wait needn't show up as a socket error, so the flag is asked directly.
    if (stream.cancel_ && stream.cancel_->cancelled())
        return std::unexpected(fmt::format("Can't connect to {}:{}: cancelled", host, port));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int ms = g_io_ms.load();
    // The time-out is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. Zero
    // would mean no time-out at all.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return stream;
}

// The source is left with -1, so its destructor has no socket to close or detach.
MailStream::MailStream(MailStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), tls_(std::move(other.tls_)), cancel_(std::move(other.cancel_)) {}

MailStream& MailStream::operator=(MailStream&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        tls_ = std::move(other.tls_);
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

MailStream::~MailStream() {
    close();
}

void MailStream::close() {
    // The TLS objects go first, while their socket is still open. `detach` must come before
    // `::close`, or a late cancel could shut down an unrelated descriptor that got the same
    // number. Setting -1 makes a second call harmless.
    tls_.reset();
    if (fd_ >= 0) {
        if (cancel_) cancel_->detach();
        ::close(fd_);
        fd_ = -1;
    }
}

bool MailStream::secure() const {
    // True as soon as `start_tls` succeeds, which is before the handshake has run.
    return tls_ != nullptr;
}

std::expected<void, std::string> MailStream::start_tls(std::string_view server_name, CertCheck check) {
    if (!valid_server_name(server_name))
        return std::unexpected(fmt::format("`{}` is not a valid server name.", server_name));
    // Everything is built in a local object and moved into `tls_` last, so a failure on the way
    // leaves the stream's state as it was.
    auto tls = std::make_unique<Tls>();
    tls->ctx = SSL_CTX_new(TLS_client_method());
    if (!tls->ctx) return std::unexpected(openssl_error());
    SSL_CTX_set_min_proto_version(tls->ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(tls->ctx, TLS1_3_VERSION);
    if (check != CertCheck::None) load_roots(tls->ctx);
    tls->ssl = SSL_new(tls->ctx);
    if (!tls->ssl) return std::unexpected(openssl_error());
    std::string name(unbracketed(server_name));
    bool ip = is_ip(server_name);
    // SNI carries DNS names only.
    if (!ip) SSL_set_tlsext_host_name(tls->ssl, name.c_str());
    if (check == CertCheck::None) {
        SSL_set_verify(tls->ssl, SSL_VERIFY_NONE, nullptr);
    } else {
        X509_VERIFY_PARAM* param = SSL_get0_param(tls->ssl);
        // A wildcard must fill its whole label: `*.example.com` can match, `m*.example.com` can't.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(tls->ssl, name.c_str());
        // Going on without a stored name would check the chain but not whom the certificate
        // belongs to.
        if (set != 1) return std::unexpected(openssl_error());
        SSL_set_verify(tls->ssl, SSL_VERIFY_PEER, check == CertCheck::NameOnly ? name_only_verify : nullptr);
    }
    if (SSL_set_fd(tls->ssl, fd_) != 1) return std::unexpected(openssl_error());
    // Client role has to be set, because the first `SSL_read` or `SSL_write` performs the
    // handshake implicitly.
    SSL_set_connect_state(tls->ssl);
    tls_ = std::move(tls);
    return {};
}

std::string MailStream::tls_error_text(int ssl_result) {
    // Must run straight after the failed call, since `SSL_get_error` looks at the thread's error
    // queue. Callers also zero `errno` beforehand, which is how a saved value of 0 below can mean
    // a dropped connection.
    int error = SSL_get_error(tls_->ssl, ssl_result);
    long verify = SSL_get_verify_result(tls_->ssl);
    // The verify result explains a failure only while the handshake is unfinished; later errors
    // have other causes.
    if (verify != X509_V_OK && !SSL_is_init_finished(tls_->ssl)) {
        ERR_clear_error();
        return fmt::format("invalid peer certificate: {}", X509_verify_cert_error_string(verify));
    }
    if (error == SSL_ERROR_SYSCALL) {
        int saved = errno;
        ERR_clear_error();
        if (saved == 0) return "Connection Lost";
        return errno_text(saved);
    }
    if (error == SSL_ERROR_ZERO_RETURN) return "Connection Lost";
    // A blocking socket whose time-out ran out reads as "try again".
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        ERR_clear_error();
        return std::string(kMailTimeoutText);
    }
    return openssl_error();
}

std::expected<std::size_t, std::string> MailStream::read_some(char* buffer, std::size_t size) {
    if (fd_ < 0) return std::unexpected("Connection Lost");
    if (cancel_ && cancel_->cancelled()) return std::unexpected("The call was cancelled");
    if (tls_) {
        ERR_clear_error();
        errno = 0;
        // The cap of 1 MiB keeps the size within `int`.
        int n = SSL_read(tls_->ssl, buffer, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n > 0) return static_cast<std::size_t>(n);
        int error = SSL_get_error(tls_->ssl, n);
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_SYSCALL && errno == 0 && SSL_is_init_finished(tls_->ssl)) return 0;
        // A cancel makes the pending read fail, so the flag is asked again to report the cancel
        // instead of a socket error.
        if (cancel_ && cancel_->cancelled()) return std::unexpected("The call was cancelled");
        return std::unexpected(tls_error_text(n));
    }
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, size, 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (cancel_ && cancel_->cancelled()) return std::unexpected("The call was cancelled");
        return std::unexpected(errno_text(errno));
    }
}

// Loops because one call may take just part of the bytes. After an error some of them may already
// have been sent. Empty input on an open stream succeeds without touching the socket.
std::expected<void, std::string> MailStream::write_all(std::string_view bytes) {
    if (fd_ < 0) return std::unexpected("Connection Lost");
    while (!bytes.empty()) {
        if (cancel_ && cancel_->cancelled()) return std::unexpected("The call was cancelled");
        if (tls_) {
            ERR_clear_error();
            errno = 0;
            int n = SSL_write(tls_->ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
            if (n <= 0) return std::unexpected(tls_error_text(n));
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else {
            // With `MSG_NOSIGNAL` a closed peer yields an error to return, not a `SIGPIPE` that
            // would end the process.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno_text(errno));
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    return {};
}

std::string add_certificate_hint(std::string text) {
    // `tls_error_text` starts verification failures with "invalid peer certificate", so those get
    // the hint. The search is case-sensitive.
    if (text.find("certificate") != std::string::npos)
        text += " (If this is a server on your own computer with a self-signed certificate, turn on \"Accept "
                "untrusted certificates\".)";
    return text;
}

bool valid_server_name(std::string_view host) {
    return is_ip(host) || is_dns_name(host);
}

void add_test_root_certificate(const std::string& pem) {
    std::lock_guard lock(roots().mutex);
    // Contexts read this list when they are made, so a root added now counts for later `start_tls`
    // calls. The text isn't parsed until then.
    roots().extra_pem.push_back(pem);
}

void set_mail_timeouts_for_tests(int connect_ms, int io_ms) {
    g_connect_ms = connect_ms;
    g_io_ms = io_ms;
}

}  // namespace brelin::mail
