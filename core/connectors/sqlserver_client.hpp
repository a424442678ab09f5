#pragma once
// The SQL Server connector's TDS client on FreeTDS's db-lib: opening a connection (TCP, pre-login, TLS,
// sign-in, database), sending a statement as one parameterised request (sp_executesql with @P1, @P2…),
// and reading its first result set or adding up its row counts.
//
// db-lib blocks, so every connection lives on a thread of its own (`run_sqlserver_work`): a slow server
// stalls no other call and holds no shared pool. A dropped call shuts its socket, so its thread ends at once.
//
// How settings reach FreeTDS: 1.3.17's db-lib takes no encryption, certificate or port per login, so each
// connection gets a section of its own in a private configuration file (named by FREETDSCONF, mode 0600),
// written just before the connection opens and removed once it is open: host, port, TDS 7.4, UTF-8, the
// encryption level, and, unless the certificate is trusted, the root bundle and the host-name check. The
// person's own FreeTDS files are never read for these connections.
//
// Thread-safe: a connection belongs to the thread that opened it; the process-wide FreeTDS handlers route
// each message to the connection of the thread that caused it.

#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/connectors/sqlserver.hpp"

namespace brelin {

// The root certificates a TLS connection is checked against (Debian's ca-certificates bundle unless set).
void set_sqlserver_root_certificates(std::filesystem::path bundle);
// How long opening a connection may take (15 seconds unless set; tests shorten it).
void set_sqlserver_login_bound(std::chrono::seconds bound);
// Points FreeTDS at the program's own configuration file through the environment. The program calls it before
// it starts other threads, since changing the environment is unsafe while another thread may read it; the
// first connection calls it too, for programs (tests) that did not.
void prepare_sqlserver_environment();

// Shuts a connection's socket from another thread when its call is dropped.
class TdsCancel {
  public:
    void attach(int socket);
    void detach();
    void cancel();
    bool cancelled() const;

  private:
    mutable std::mutex mutex_;
    int socket_ = -1;
    bool cancelled_ = false;
};

// Receives one result set: its column names once, then each row's cells; false from `row` stops keeping
// rows (the result is still read to its end when `read_to_end`).
struct TdsRowSink {
    std::function<void(std::vector<std::string>)> columns;
    std::function<bool(std::vector<TdsCell>)> row;
    bool read_to_end = false;
};

class TdsConnection {
  public:
    TdsConnection(const TdsConnection&) = delete;
    TdsConnection& operator=(const TdsConnection&) = delete;
    TdsConnection(TdsConnection&& other) noexcept;
    TdsConnection& operator=(TdsConnection&&) = delete;
    ~TdsConnection();

    // Runs the statement and hands the rows of its first result set to `sink`; the number of rows read.
    std::expected<std::size_t, std::string> query(const std::string& sql, const std::vector<Json>& params,
                                                  TdsRowSink& sink);
    // Runs the statement; the sum of the row counts the server reports as valid.
    std::expected<std::int64_t, std::string> execute(const std::string& sql, const std::vector<Json>& params);

  private:
    friend std::expected<TdsConnection, std::string> open_sqlserver(const SqlServerSettings&, TdsCancel&);
    struct State;
    explicit TdsConnection(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Opens, signs in and selects the database; failures read "Can't connect to {host}:{port}: {reason}".
std::expected<TdsConnection, std::string> open_sqlserver(const SqlServerSettings& settings,
                                                         TdsCancel& cancel);

// "@P1 bigint, @P2 nvarchar(max)": the declarations of the model's params for sp_executesql.
std::string sqlserver_param_declarations(const std::vector<Json>& params);

// Runs blocking TDS work on a thread of its own and resumes with its result; dropping the awaiting call
// cancels the work's connection.
asio::awaitable<std::expected<Json, std::string>> run_sqlserver_work(
    std::function<std::expected<Json, std::string>(TdsCancel&)> work);
asio::awaitable<std::expected<std::string, std::string>> run_sqlserver_text_work(
    std::function<std::expected<std::string, std::string>(TdsCancel&)> work);

}  // namespace brelin
