/*
 * Answers a connector's tool calls from a PostgreSQL server through libpq, waiting on the asio
 * executor instead of blocking. A call turns the settings values into PgSettings, opens a
 * connection of its own by trying the host's addresses in turn, makes the session read-only or
 * writable, then prepares, describes and executes the statement. Rows arrive one at a time as
 * row_to_json text and go into a RowCollector, from which the JSON answer is made. The statements
 * of a connection share its one unnamed prepared statement, so execute runs whatever was prepared
 * last and the order of steps matters. The only changeable state kept here between calls is the
 * root certificate path, guarded by a mutex.
 */
#include "core/connectors/postgres.hpp"

#include <fmt/format.h>
#include <postgresql/libpq-fe.h>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/postgres_values.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

namespace {

using namespace asio::experimental::awaitable_operators;

// Limits one attempt at one address, the TLS question included. The timer is needed because libpq
// does not apply its own connect_timeout when a connection is driven through PQconnectPoll.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Counts columns, not tables, since kSchemaSql gives one row per column: 500 tables of 100 columns
// already reach it.
constexpr std::size_t kSchemaLimit = 50000;
// Handed to check_read_statement for postgres_query. A WITH can still hold a DELETE or an INSERT,
// so the first word alone does not make a statement read-only; the read-only session of
// connect_postgres has the server refuse such a change.
constexpr std::string_view kReadKeywords[] = {"select", "with", "values", "table"};
constexpr std::string_view kConnectKind = "error connecting to server";
// A path that can never exist: libpq then reads no root file of the person's home.
constexpr const char* kNoFile = "/dev/null/none";

// One row per column of each table or view outside the system schemas. The aliases become the keys
// of the row objects handed to schema_from_rows, so renaming one changes that input. There is no
// closing semicolon because run_read puts the text inside parentheses.
constexpr std::string_view kSchemaSql =
    "SELECT c.table_schema::text AS schema_name, c.table_name::text AS table_name, CASE t.table_type WHEN "
    "'VIEW' THEN 'VIEW' ELSE 'TABLE' END AS table_type, c.column_name::text AS column_name, "
    "c.data_type::text "
    "AS data_type, c.is_nullable::text AS is_nullable, EXISTS (SELECT 1 FROM "
    "information_schema.table_constraints tc JOIN information_schema.key_column_usage k ON k.constraint_name "
    "= "
    "tc.constraint_name AND k.table_schema = tc.table_schema AND k.table_name = tc.table_name WHERE "
    "tc.constraint_type = 'PRIMARY KEY' AND tc.table_schema = c.table_schema AND tc.table_name = "
    "c.table_name "
    "AND k.column_name = c.column_name) AS is_pk FROM information_schema.columns c JOIN "
    "information_schema.tables t ON t.table_schema = c.table_schema AND t.table_name = c.table_name WHERE "
    "c.table_schema NOT IN ('pg_catalog', 'information_schema') ORDER BY c.table_schema, c.table_name, "
    "c.ordinal_position";
// $1 takes an array literal of table oids such as {16384,16390}. System columns have numbers below
// zero and are left out. find_origins reads the result by position, so the order of the selected
// columns matters.
constexpr std::string_view kOriginSql =
    "SELECT a.attrelid, a.attnum, n.nspname::text, c.relname::text, a.attname::text FROM "
    "pg_catalog.pg_attribute "
    "a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE a.attrelid = ANY($1) AND a.attnum > 0";
// The cast lets the oid be sent as decimal text. convert_params reads the type's name from column
// 0 and its schema from column 1.
constexpr std::string_view kTypeNameSql =
    "SELECT t.typname::text, n.nspname::text FROM pg_catalog.pg_type t JOIN pg_catalog.pg_namespace n ON "
    "n.oid "
    "= t.typnamespace WHERE t.oid = $1::oid";

constexpr std::string_view kQueryDescription =
    "Run ONE read-only statement (SELECT, WITH, VALUES, TABLE) and get the rows as objects keyed by column "
    "name. Use $1, $2… placeholders with `params`. numeric, dates and uuid come back as strings or numbers "
    "in "
    "their JSON form; json/jsonb as JSON; bytea as \\x hex strings. The session is read-only.";
constexpr std::string_view kExecuteDescription =
    "Run ONE statement that changes data or structure (INSERT, UPDATE, DELETE, CREATE TABLE, …). Returns "
    "rows_affected (a statement with RETURNING returns its rows). Use $1, $2… placeholders with `params`. "
    "Never "
    "delete or drop anything the user did not ask for.";

// The path may be replaced while connections are being opened, so it is read and written only
// under the mutex.
struct RootBundle {
    std::mutex mutex;
    std::filesystem::path path = "/etc/ssl/certs/ca-certificates.crt";
};

// A static inside the function is built on first use, and the language makes that safe when
// several threads arrive together.
RootBundle& root_bundle() {
    static RootBundle bundle;
    return bundle;
}

// A missing key and a blank value both give an empty string, so callers cannot tell them apart.
// The password is not read through here, because spaces at its ends may belong to it.
std::string trimmed_value(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(trim_white(found->second));
}

// libpq ends its messages with a line break, which the trim removes. The text may be in the
// server's own encoding while the connection is still being set up, hence the lossy conversion.
std::string client_message(PGconn* conn) {
    return std::string(trim_white(utf8_lossy(PQerrorMessage(conn))));
}

struct ResultCloser {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultCloser>;

// Takes the length from libpq rather than looking for a terminator. An SQL NULL gives an empty
// string, the same as an empty value.
std::string field_text(const PGresult* result, int row, int column) {
    return utf8_lossy(std::string_view(PQgetvalue(result, row, column),
                                       static_cast<std::size_t>(PQgetlength(result, row, column))));
}

// A primary message is there when the server itself reported the error. A result that libpq made,
// for example after a lost connection, has no such field, so its whole message becomes the cause
// instead.
PgClientError server_error(const PGresult* result) {
    PgClientError error{"db error", std::nullopt, std::nullopt, std::nullopt};
    if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
        error.server = utf8_lossy(primary);
    else
        error.cause = std::string(trim_white(utf8_lossy(PQresultErrorMessage(result))));
    if (const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL))
        error.detail = utf8_lossy(detail);
    return error;
}

// Returning std::unexpected rather than a full std::expected lets coroutines with different value
// types use the same helper.
std::unexpected<std::string> failed(const PgClientError& error) {
    return std::unexpected(postgres_error_text(error));
}

// A prepared statement's description.
struct Described {
    // Type oids by placeholder: index 0 belongs to $1. The server infers them, since prepare names
    // no types.
    std::vector<std::uint32_t> param_types;
    // The three column lists run in parallel: index i is the same result column in columns,
    // column_types and sources.
    std::vector<std::string> columns;
    std::vector<std::uint32_t> column_types;
    std::vector<std::pair<std::uint32_t, int>> sources;  // table oid and column number, 0 when none
};

// row_to_json writes a `void` value (a function called for its effect) as "", though it holds nothing.
constexpr std::uint32_t kVoidType = 2278;

// What executing a statement gave: the rows it returned and the command's row count.
struct Executed {
    // Counts the rows streamed back, including those the row callback chose not to keep.
    std::size_t rows = 0;
    // Taken from the command's closing tag: an UPDATE of three rows gives 3, a CREATE TABLE gives
    // 0.
    std::uint64_t affected = 0;
};

}  // namespace

// One libpq connection driven without blocking on the connection's executor.
class PgConnection {
  public:
    // Takes over the connection, which the destructor finishes; the caller must not call PQfinish
    // on it as well.
    PgConnection(asio::any_io_executor executor, PGconn* conn)
        : executor_(std::move(executor)), conn_(conn) {}
    ~PgConnection() {
        if (conn_ == nullptr) return;
        // A statement still running is cancelled on the server; the request needs a connection of its own,
        // so it goes from a thread of its own and the call's end does not wait for it.
        if (PQtransactionStatus(conn_) == PQTRANS_ACTIVE) {
            // The PGcancel holds its own copy of what the request needs, so the thread may go on
            // using it after PQfinish below has freed the connection.
            if (PGcancel* cancel = PQgetCancel(conn_)) {
                std::thread([cancel] {
                    char message[256];
                    PQcancel(cancel, message, sizeof message);
                    PQfreeCancel(cancel);
                }).detach();
            }
        }
        PQfinish(conn_);
    }
    // A copy would finish the same PGconn twice.
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    PGconn* raw() const { return conn_; }

    // Waits until the socket can be read (or written).
    asio::awaitable<void> wait(bool write) {
        // The socket is asked for on each wait because libpq may switch to another one between two
        // PQconnectPoll calls.
        asio::posix::stream_descriptor socket(executor_, PQsocket(conn_));
        // The descriptor's destructor would close the socket, which belongs to libpq. Releasing it
        // in a destructor also covers the case where the wait ends by an exception, as when the
        // connect timer wins and cancels it.
        struct Release {
            asio::posix::stream_descriptor& socket;
            ~Release() { socket.release(); }
        } release{socket};
        co_await socket.async_wait(
            write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read,
            asio::use_awaitable);
    }

    // Sends what libpq has queued.
    asio::awaitable<std::expected<void, PgClientError>> flush() {
        while (true) {
            // PQflush gives 0 when everything is sent, 1 when data is left because the socket is
            // full, and -1 on failure. Only the middle case waits and tries again.
            const int rc = PQflush(conn_);
            if (rc == 0) co_return std::expected<void, PgClientError>();
            if (rc < 0) co_return std::unexpected(lost());
            co_await wait(true);
        }
    }

    // The next result of the statement sent, or none when its results have ended.
    asio::awaitable<std::expected<Result, PgClientError>> next_result() {
        // PQgetResult would block the executor's thread while a result is incomplete, so it is
        // called only once PQisBusy says no. Input has to be consumed after each wait, or PQisBusy
        // would not change.
        while (PQisBusy(conn_)) {
            co_await wait(false);
            if (!PQconsumeInput(conn_)) co_return std::unexpected(lost());
        }
        // A null result is not an error: it marks the end of the statement's results, and the
        // reading loops stop on it.
        co_return Result(PQgetResult(conn_));
    }

    // Reads every result of a sent statement; the first error among them is the answer.
    asio::awaitable<std::expected<Result, PgClientError>> finish_statement() {
        // The results are read until the null one even after an error, because libpq accepts no
        // new command on the connection before that. When several results succeed, the last is
        // returned: three SET commands in one text give the result of the third.
        if (auto sent = co_await flush(); !sent) co_return std::unexpected(sent.error());
        Result kept;
        std::optional<PgClientError> error;
        while (true) {
            auto result = co_await next_result();
            if (!result) co_return std::unexpected(result.error());
            if (!*result) break;
            const ExecStatusType status = PQresultStatus(result->get());
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                status == PGRES_NONFATAL_ERROR) {
                // Later errors are dropped, as they tend to follow from the first. A nonfatal one
                // is neither reported nor kept as the result.
                if (!error && status != PGRES_NONFATAL_ERROR) error = server_error(result->get());
            } else {
                kept = std::move(*result);
            }
        }
        if (error) co_return std::unexpected(*error);
        co_return kept;
    }

    asio::awaitable<std::expected<Described, PgClientError>> prepare(const std::string& sql) {
        // The empty name is the unnamed statement, which each new prepare replaces.
        // PQsendQueryParams and PQsendQuery replace or drop it too, so nothing else may be sent
        // between this and the execute that relies on it. No parameter types are given, which
        // leaves them to the server.
        if (!PQsendPrepare(conn_, "", sql.c_str(), 0, nullptr)) co_return std::unexpected(lost());
        if (auto prepared = co_await finish_statement(); !prepared)
            co_return std::unexpected(prepared.error());
        // Preparing returns no description; the types and columns need this second round trip. The
        // statement itself is not run by either step.
        if (!PQsendDescribePrepared(conn_, "")) co_return std::unexpected(lost());
        auto result = co_await finish_statement();
        if (!result) co_return std::unexpected(result.error());
        Described described;
        const PGresult* r = result->get();
        if (r == nullptr) co_return described;
        for (int i = 0; i < PQnparams(r); ++i) described.param_types.push_back(PQparamtype(r, i));
        for (int i = 0; i < PQnfields(r); ++i) {
            described.columns.push_back(utf8_lossy(PQfname(r, i)));
            described.column_types.push_back(PQftype(r, i));
            // For a computed column, such as count(*), libpq gives 0 for both the table and the
            // column.
            described.sources.emplace_back(PQftable(r, i), PQftablecol(r, i));
        }
        co_return described;
    }

    // Runs the unnamed prepared statement with binary parameters, one row at a time: `row` is given each
    // row's first column as text.
    template <typename OnRow>
    asio::awaitable<std::expected<Executed, PgClientError>> execute(
        const std::vector<std::optional<std::string>>& params, OnRow row) {
        // These arrays point into params and copy nothing. That is enough because libpq writes the
        // values into its own send buffer during PQsendQueryPrepared.
        std::vector<const char*> values;
        std::vector<int> lengths;
        // Format 1 means binary, which is why the lengths are needed: a binary value may contain
        // zero bytes. An SQL NULL is a null pointer, and its length is ignored. The final 0 in the
        // call below asks for results as text.
        std::vector<int> formats(params.size(), 1);
        for (const auto& param : params) {
            values.push_back(param ? param->data() : nullptr);
            lengths.push_back(param ? static_cast<int>(param->size()) : 0);
        }
        if (!PQsendQueryPrepared(conn_, "", static_cast<int>(params.size()), values.data(), lengths.data(),
                                 formats.data(), 0))
            co_return std::unexpected(lost());
        // Must come straight after the send and before the first PQgetResult, otherwise libpq
        // gathers the whole result in memory before handing over a row.
        PQsetSingleRowMode(conn_);
        if (auto sent = co_await flush(); !sent) co_return std::unexpected(sent.error());
        Executed executed;
        std::optional<PgClientError> error;
        while (true) {
            auto result = co_await next_result();
            if (!result) co_return std::unexpected(result.error());
            if (!*result) break;
            const PGresult* r = result->get();
            switch (PQresultStatus(r)) {
                case PGRES_SINGLE_TUPLE:
                    // Counted before the callback and also after it has failed. Once it fails it
                    // is not called again, but the remaining results are still read so that the
                    // statement ends properly.
                    ++executed.rows;
                    if (!error) {
                        if (auto taken = row(field_text(r, 0, 0)); !taken)
                            error = PgClientError{taken.error(), {}, {}, {}};
                    }
                    break;
                case PGRES_TUPLES_OK:
                case PGRES_COMMAND_OK: {
                    // In single-row mode a result with rows ends with an empty PGRES_TUPLES_OK
                    // that carries the count; a statement without rows gives PGRES_COMMAND_OK. An
                    // empty count text, as from CREATE TABLE, is taken as 0.
                    const char* count = PQcmdTuples(const_cast<PGresult*>(r));
                    executed.affected = count && *count ? std::strtoull(count, nullptr, 10) : 0;
                    break;
                }
                default:
                    // The server may fail after rows were already delivered. The callback has seen
                    // those rows, but the caller gets the error and no row count.
                    if (!error) error = server_error(r);
            }
        }
        if (error) co_return std::unexpected(*error);
        co_return executed;
    }

    // A simple query of our own (no parameters), all its results read.
    asio::awaitable<std::expected<Result, PgClientError>> simple(const std::string& sql) {
        // PQsendQuery accepts several statements separated by semicolons, which connect_postgres
        // uses for its SET commands; the prepared path takes one.
        if (!PQsendQuery(conn_, sql.c_str())) co_return std::unexpected(lost());
        co_return co_await finish_statement();
    }

    // A statement of our own with text parameters.
    asio::awaitable<std::expected<Result, PgClientError>> with_text_params(
        std::string_view sql, const std::vector<std::string>& params) {
        // The strings are passed up to their terminating zero, so a parameter must not contain a
        // zero byte. Null type, length and format arrays mean that the server infers the types and
        // the values are text.
        std::vector<const char*> values;
        for (const std::string& param : params) values.push_back(param.c_str());
        const std::string text(sql);
        if (!PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), nullptr, values.data(),
                               nullptr, nullptr, 0))
            co_return std::unexpected(lost());
        co_return co_await finish_statement();
    }

  private:
    // Used where libpq reports failure without a result to read it from. The message is copied at
    // once, because libpq's buffer changes with the next call on the connection.
    PgClientError lost() const {
        const std::string message = client_message(conn_);
        return PgClientError{
            "connection closed", message.empty() ? std::nullopt : std::optional(message), {}, {}};
    }

    asio::any_io_executor executor_;
    PGconn* conn_;
};

// Defined here because deleting needs the complete PgConnection, which only this source file has.
void PgConnectionCloser::operator()(PgConnection* connection) const {
    delete connection;
}

// Only the port can make this fail; an empty host, database or user passes through unchanged. 5432
// is given to parse_port as the fallback.
std::expected<PgSettings, std::string> postgres_settings(const ConnectorValues& values) {
    auto port = parse_port(trimmed_value(values, "port"), 5432);
    if (!port) return std::unexpected(std::move(port.error()));
    PgSettings settings;
    settings.host = trimmed_value(values, "host");
    settings.database = trimmed_value(values, "database");
    settings.user = trimmed_value(values, "user");
    if (auto password = values.find("password"); password != values.end())
        settings.password = SecretText(password->second);
    settings.port = *port;
    // Only the exact text true turns the certificate check off, so a missing or misspelt value
    // keeps it on.
    settings.allow_invalid_certs = trimmed_value(values, "allow_invalid_certs") == "true";
    const std::string tls = trimmed_value(values, "ssl");
    // Any value other than disable and require, a missing one included, becomes Prefer.
    settings.tls = tls == "disable" ? PgTls::Disable : tls == "require" ? PgTls::Require : PgTls::Prefer;
    return settings;
}

void set_postgres_root_certificates(std::filesystem::path bundle) {
    std::lock_guard lock(root_bundle().mutex);
    root_bundle().path = std::move(bundle);
}

namespace {

// Returns a copy so that the lock is not held while a connection is being made; a later change
// affects only later connections.
std::filesystem::path current_root_bundle() {
    std::lock_guard lock(root_bundle().mutex);
    return root_bundle().path;
}

// Whether the server at the address agrees to TLS (it answers "S" to the TLS request) or declines ("N").
asio::awaitable<std::expected<bool, std::string>> server_offers_tls(const asio::ip::tcp::endpoint& endpoint) {
    // This connection serves the question alone and closes when the function returns; libpq then
    // opens its own. as_tuple turns network failures into values, so they come back as text and
    // not as exceptions.
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [connected] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    if (connected) co_return std::unexpected(connected.message());
    // Length 8, then the request code 80877103.
    const unsigned char request[8] = {0, 0, 0, 8, 0x04, 0xD2, 0x16, 0x2F};
    // The request is in network byte order. The code's halves are 0x04D2 = 1234 and 0x162F = 5679,
    // and 1234 × 65536 + 5679 = 80877103.
    auto [written, n] = co_await asio::async_write(socket, asio::buffer(request),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
    if (written) co_return std::unexpected(written.message());
    char answer = 0;
    auto [read, m] = co_await asio::async_read(socket, asio::buffer(&answer, 1),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (read) co_return std::unexpected(read.message());
    // Any byte other than S counts as declining, including the E of an error answer from a server
    // that does not know the request.
    co_return answer == 'S';
}

// One attempt at one address with the given TLS mode.
asio::awaitable<std::expected<PgConnectionHandle, std::string>> connect_once(const PgSettings& settings,
                                                                             const std::string& address,
                                                                             const char* sslmode) {
    // port and root are named so that the pointers placed in parameters stay valid until libpq has
    // copied them.
    const std::string port = std::to_string(settings.port);
    const std::string root = current_root_bundle().string();
    // The bundle is passed only for verify-full. With require, libpq checks the certificate
    // whenever it finds a root file, so kNoFile is what lets an accepted self-signed certificate
    // through.
    const bool verify = std::string_view(sslmode) == "verify-full";
    std::vector<std::pair<const char*, const char*>> parameters = {
        {"host", settings.host.c_str()},
        {"port", port.c_str()},
        {"dbname", settings.database.c_str()},
        {"user", settings.user.c_str()},
        {"password", settings.password.reveal().c_str()},
        {"application_name", "MoxAlt"},
        {"sslmode", sslmode},
        {"sslrootcert", verify ? root.c_str() : kNoFile},
        {"sslcrl", kNoFile},
        {"sslcert", kNoFile},
        {"sslkey", kNoFile},
        {"passfile", kNoFile},
        {"ssl_min_protocol_version", "TLSv1.2"},
        {"gssencmode", "disable"},
        {"target_session_attrs", "any"},
        {"keepalives", "1"},
        {"keepalives_idle", "7200"},
        {"client_encoding", "UTF8"},
        // Set so that no PG* variable or service file fills them in.
        {"options", "-c statement_timeout=30000"},
        {"connect_timeout", "15"},
        {"channel_binding", "prefer"},
        {"sslsni", "1"},
    };
    // With hostaddr libpq makes no name lookup of its own, which would block. host stays in the
    // list because the certificate's name is checked against it. For a Unix socket folder the
    // address is empty and host alone is used.
    if (!address.empty()) parameters.insert(parameters.begin() + 1, {"hostaddr", address.c_str()});
    std::vector<const char*> keys;
    std::vector<const char*> values;
    for (const auto& [key, value] : parameters) {
        keys.push_back(key);
        values.push_back(value);
    }
    // libpq finds the end of the lists by a null key.
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The last argument 0 keeps libpq from reading the database name as a connection string: a
    // name like host=other remains a plain name.
    PGconn* raw = PQconnectStartParams(keys.data(), values.data(), 0);
    if (raw == nullptr) co_return std::unexpected(fmt::format("{}: out of memory", kConnectKind));
    auto executor = co_await asio::this_coro::executor;
    // From here the handle owns raw, so each early return, and a timeout that ends this coroutine,
    // also finishes the connection.
    PgConnectionHandle connection(new PgConnection(executor, raw));
    if (PQstatus(raw) == CONNECTION_BAD)
        co_return std::unexpected(
            postgres_error_text({std::string(kConnectKind), client_message(raw), {}, {}}));
    // Without non-blocking mode, PQflush would block on a full socket instead of returning 1 to
    // flush().
    PQsetnonblocking(raw, 1);
    // libpq asks that the first step be treated as if PQconnectPoll had just returned WRITING:
    // wait until the socket is writable, then poll.
    PostgresPollingStatusType poll = PGRES_POLLING_WRITING;
    while (poll != PGRES_POLLING_OK) {
        if (poll == PGRES_POLLING_FAILED)
            co_return std::unexpected(
                postgres_error_text({std::string(kConnectKind), client_message(raw), {}, {}}));
        co_await connection->wait(poll == PGRES_POLLING_WRITING);
        poll = PQconnectPoll(raw);
    }
    co_return connection;
}

asio::awaitable<std::expected<PgConnectionHandle, std::string>> connect_address(
    const PgSettings& settings, const asio::ip::tcp::endpoint* endpoint) {
    const std::string address = endpoint ? endpoint->address().to_string() : std::string();
    if (settings.tls == PgTls::Disable) co_return co_await connect_once(settings, address, "disable");
    // verify-full checks the certificate's chain and the host name; require encrypts without
    // checking who answers.
    const char* encrypted = settings.allow_invalid_certs ? "require" : "verify-full";
    if (settings.tls == PgTls::Prefer && endpoint) {
        // libpq's own "prefer" would also go on unencrypted after a failed handshake or check; here only a
        // server that declines TLS is spoken to without it.
        auto offers = co_await server_offers_tls(*endpoint);
        // A failed question ends this attempt with an error; it is not taken as a no, which would
        // send the password over an unencrypted connection. With prefer, an S leads to the
        // encrypted mode and an N to disable. With require nothing is asked, and libpq itself
        // refuses a server that declines.
        if (!offers) co_return std::unexpected(fmt::format("{}: {}", kConnectKind, offers.error()));
        if (!*offers) co_return co_await connect_once(settings, address, "disable");
    }
    // Also reached with prefer and no endpoint, that is for a Unix socket folder, where libpq
    // ignores the TLS mode.
    co_return co_await connect_once(settings, address, encrypted);
}

asio::awaitable<std::expected<PgConnectionHandle, std::string>> open_connection(const PgSettings& settings) {
    auto executor = co_await asio::this_coro::executor;
    const auto attempt = [&settings, executor](const asio::ip::tcp::endpoint* endpoint)
        -> asio::awaitable<std::expected<PgConnectionHandle, std::string>> {
        // Each address gets a fresh timer, so a name with three silent addresses can take 45
        // seconds before it fails.
        asio::steady_timer timer(executor, kConnectTimeout);
        auto outcome =
            co_await (connect_address(settings, endpoint) || timer.async_wait(asio::use_awaitable));
        // Index 0 means that connect_address finished first, with a connection or an error text.
        // Otherwise the timer won, and the unfinished attempt has been cancelled.
        if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
        co_return std::unexpected(fmt::format("{}: timeout expired", kConnectKind));
    };
    // A folder is a Unix socket's place: no names to resolve.
    if (settings.host.starts_with('/')) co_return co_await attempt(nullptr);
    asio::ip::tcp::resolver resolver(executor);
    auto [resolved, results] = co_await resolver.async_resolve(
        settings.host, std::to_string(settings.port), asio::experimental::as_tuple(asio::use_awaitable));
    if (resolved || results.empty())
        co_return std::unexpected(fmt::format("{}: could not resolve any addresses", kConnectKind));
    // When every address fails, the error of the last one tried is the one reported.
    std::string last;
    for (const auto& entry : results) {
        const asio::ip::tcp::endpoint endpoint = entry.endpoint();
        auto connected = co_await attempt(&endpoint);
        if (connected) co_return connected;
        last = std::move(connected.error());
    }
    co_return std::unexpected(last);
}

}  // namespace

asio::awaitable<std::expected<PgConnectionHandle, std::string>> connect_postgres(const PgSettings& settings,
                                                                                 bool read_only) {
    // The connection is handed out only after the SET commands succeed, so no statement can run in
    // a session that was meant to be read-only and is not. The settings hold for the session, and
    // each later transaction starts with them.
    auto connection = co_await open_connection(settings);
    if (!connection) co_return connection;
    // Arguments are named: g++ 12 destroys a temporary inside a co_await expression twice.
    const std::string setup = fmt::format(
        "SET standard_conforming_strings = on; SET statement_timeout = 30000; SET "
        "default_transaction_read_only "
        "= {}",
        read_only ? "on" : "off");
    auto set = co_await (*connection)->simple(setup);
    if (!set) co_return failed(set.error());
    co_return connection;
}

namespace {

// The parameters converted to the types the server gave their placeholders; a type outside the table is
// named from the catalogue for the refusal.
asio::awaitable<std::expected<std::vector<std::optional<std::string>>, std::string>> convert_params(
    PgConnection& connection, const std::vector<std::uint32_t>& types, const std::vector<Json>& params) {
    // Callers compare the counts first, since types is indexed by the position in params. An entry
    // without a value is sent as SQL NULL by execute.
    std::vector<std::optional<std::string>> out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        PgType type{types[i], {}, {}};
        if (!params[i].is_null() && !pg_type_known(type.oid)) {
            const std::vector<std::string> oid_param{std::to_string(type.oid)};
            // This lookup replaces the unnamed statement that was prepared for the call. That does
            // no harm as long as a type unknown to pg_type_known ends in the refusal below and not
            // in execute. A null needs no lookup.
            auto named = co_await connection.with_text_params(kTypeNameSql, oid_param);
            if (named && *named && PQntuples(named->get()) == 1) {
                type.name = field_text(named->get(), 0, 0);
                type.schema = field_text(named->get(), 0, 1);
            } else {
                // When the catalogue gives no name, the refusal shows the bare oid.
                type.name = std::to_string(type.oid);
            }
        }
        auto converted = arg_to_sql(params[i], type);
        // Parameters are counted from 0 in this text, so parameter 0 is the value for $1.
        if (!converted)
            co_return std::unexpected(postgres_error_text(
                {fmt::format("error serializing parameter {}", i), converted.error(), {}, {}}));
        out.push_back(std::move(*converted));
    }
    co_return out;
}

std::string count_mismatch(std::size_t placeholders, std::size_t values) {
    return fmt::format("The statement has {} placeholders but {} values were given.", placeholders, values);
}

// "schema.table.column" of each result column that comes straight from a table, null for the others.
asio::awaitable<std::vector<Json>> find_origins(PgConnection& connection, const Described& described) {
    // The tables are made unique so that one query covers them all: sources from tables 16390,
    // 16384 and 16390 give the list {16384,16390}.
    std::vector<std::uint32_t> tables;
    for (const auto& [table, column] : described.sources)
        if (table != 0) tables.push_back(table);
    std::sort(tables.begin(), tables.end());
    tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
    std::map<std::pair<std::uint32_t, int>, std::string> names;
    if (!tables.empty()) {
        std::string list = "{";
        for (std::uint32_t table : tables) list += (list.size() > 1 ? "," : "") + std::to_string(table);
        list += "}";
        const std::vector<std::string> list_param{list};
        auto found = co_await connection.with_text_params(kOriginSql, list_param);
        // A failed lookup is not passed on. names stays empty and each column gets a null origin.
        if (found && *found) {
            const PGresult* r = found->get();
            for (int row = 0; row < PQntuples(r); ++row)
                names[{static_cast<std::uint32_t>(std::strtoul(PQgetvalue(r, row, 0), nullptr, 10)),
                       std::atoi(PQgetvalue(r, row, 1))}] =
                    fmt::format("{}.{}.{}", field_text(r, row, 2), field_text(r, row, 3),
                                field_text(r, row, 4));
        }
    }
    std::vector<Json> origins;
    // One entry per result column in the same order, nulls included, as the collector is given
    // this list beside the column names.
    for (const auto& source : described.sources) {
        auto name = source.first != 0 ? names.find(source) : names.end();
        origins.push_back(name != names.end() ? Json(name->second) : Json());
    }
    co_return origins;
}

// Pushes one row_to_json text into the collector by the statement's column names.
std::expected<void, std::string> push_json_row(RowCollector& collector, bool& taking,
                                               const Described& described, const std::string& text) {
    // Once the collector has refused more rows, the rest are passed over without parsing and count
    // as success, so that execute goes on reading and counting them.
    if (!taking) return {};
    auto row = TRY(parse_json(text));
    std::vector<Json> cells;
    const auto& columns = collector.columns();
    // Values are looked up by name, because the order of keys in a parsed object need not be the
    // order of the columns. A name missing from the object gives null.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        auto found = row.is_object() ? row.find(columns[i]) : row.end();
        const bool is_void = i < described.column_types.size() && described.column_types[i] == kVoidType;
        cells.push_back(found != row.end() && !is_void ? std::move(*found) : Json());
    }
    taking = collector.push_row(std::move(cells));
    return {};
}

// The read shared by the schema and query tools.
asio::awaitable<std::expected<Json, std::string>> run_read(PgConnection& connection, const std::string& sql,
                                                           const std::vector<Json>& params, std::size_t limit,
                                                           bool origins) {
    // The plain statement is prepared first because the wrapped one has a single text column, from
    // which neither the column names nor their source tables can be learned.
    auto described = co_await connection.prepare(sql);
    if (!described) co_return failed(described.error());
    std::optional<std::vector<Json>> sources;
    // Must come before the wrapped statement is prepared, as the query it sends would replace that
    // one.
    if (origins) sources = co_await find_origins(connection, *described);
    // Asks for one row more than the collector's limit, so a longer result can be told from one
    // that ends exactly there: a limit of 100 becomes LIMIT 101. Being a subquery, the text must
    // be a statement that is allowed inside FROM.
    const std::string wrapped =
        fmt::format("SELECT row_to_json(t)::text FROM ({}) AS t LIMIT {}", sql, limit + 1);
    auto wrapper = co_await connection.prepare(wrapped);
    if (!wrapper) co_return failed(wrapper.error());
    // A wrong number of values is refused here with a clear text, and convert_params can rely on
    // equal counts.
    if (wrapper->param_types.size() != params.size())
        co_return std::unexpected(count_mismatch(wrapper->param_types.size(), params.size()));
    auto values = co_await convert_params(connection, wrapper->param_types, params);
    if (!values) co_return std::unexpected(std::move(values.error()));
    RowCollector collector(described->columns, std::move(sources), limit);
    bool taking = true;
    auto executed = co_await connection.execute(
        *values, [&](const std::string& text) { return push_json_row(collector, taking, *described, text); });
    if (!executed) co_return failed(executed.error());
    co_return sql_result(std::move(collector));
}

asio::awaitable<std::expected<Json, std::string>> run_execute(PgConnection& connection, const SqlArgs& args,
                                                              bool origins) {
    auto described = co_await connection.prepare(args.sql);
    if (!described) co_return failed(described.error());
    if (described->param_types.size() != args.params.size())
        co_return std::unexpected(count_mismatch(described->param_types.size(), args.params.size()));
    // No columns means no rows to return, as for an UPDATE without RETURNING. The statement
    // prepared above is then run directly, without a second prepare.
    if (described->columns.empty()) {
        auto values = co_await convert_params(connection, described->param_types, args.params);
        if (!values) co_return std::unexpected(std::move(values.error()));
        const auto ignore = [](const std::string&) { return std::expected<void, std::string>(); };
        auto executed = co_await connection.execute(*values, ignore);
        if (!executed) co_return failed(executed.error());
        co_return Json{{"rows_affected", executed->affected}};
    }
    std::optional<std::vector<Json>> sources;
    if (origins) sources = co_await find_origins(connection, *described);
    // PostgreSQL allows a data-changing statement in a top-level WITH but not in a FROM subquery,
    // so the wrapper of run_read would not work here. There is no LIMIT because every returned row
    // must be counted. Nothing has been changed yet: the earlier prepare only described the
    // statement.
    const std::string wrapped = fmt::format("WITH r AS ({}) SELECT row_to_json(r)::text FROM r", args.sql);
    auto wrapper = co_await connection.prepare(wrapped);
    if (!wrapper) co_return failed(wrapper.error());
    auto values = co_await convert_params(connection, wrapper->param_types, args.params);
    if (!values) co_return std::unexpected(std::move(values.error()));
    RowCollector collector(described->columns, std::move(sources), args.limit);
    bool taking = true;
    // Every returned row is counted; only those the collector takes are kept.
    auto executed = co_await connection.execute(
        *values, [&](const std::string& text) { return push_json_row(collector, taking, *described, text); });
    if (!executed) co_return failed(executed.error());
    Json result = sql_result(std::move(collector));
    // The count of streamed rows, not of kept ones: an UPDATE returning 250 rows with a limit of
    // 100 reports 250.
    result["rows_affected"] = executed->rows;
    co_return result;
}

// id(), name(), description() and guide() return views into this object, so it must outlive them.
const ConnectorDescriptor& descriptor() {
    return sql_descriptor(kPostgresConnector);
}

}  // namespace

std::string_view PostgresConnector::id() const {
    return descriptor().id;
}
std::string_view PostgresConnector::name() const {
    return descriptor().name;
}
std::string_view PostgresConnector::description() const {
    return descriptor().description;
}
std::string_view PostgresConnector::guide() const {
    return descriptor().guide;
}

// The keys must match those postgres_settings reads, and the choices of ssl those it compares. The
// privacy fields common to the SQL connectors come last.
std::vector<FieldDef> PostgresConnector::fields() const {
    std::vector<FieldDef> fields = {
        sql_field("host", "Server", FieldKind::Text, true, "", "localhost", ""),
        sql_field("port", "Port", FieldKind::Number, false, "5432", "", ""),
        sql_field("database", "Database", FieldKind::Text, true, "", "", ""),
        sql_field("user", "User", FieldKind::Text, true, "", "",
                  "For apps that only read, use a user that has read-only rights."),
        sql_field("password", "Password", FieldKind::Password, false, "", "", ""),
        sql_field("ssl", "Encryption (TLS)", FieldKind::Select, false, "prefer", "",
                  "prefer: encrypt when the server supports it. require: refuse unencrypted. disable: never.",
                  {"prefer", "require", "disable"}),
        sql_field("allow_invalid_certs", "Accept untrusted certificates", FieldKind::Bool, false, "false", "",
                  "Only for servers with a self-signed certificate that you trust."),
    };
    for (FieldDef& privacy : sql_privacy_fields()) fields.push_back(std::move(privacy));
    return fields;
}

// call() compares against these same three names; a tool renamed in one place only would be
// answered as unknown.
std::vector<ConnectorTool> PostgresConnector::tools() const {
    return sql_tool_definitions("postgres_schema", "postgres_query", "postgres_execute", kQueryDescription,
                                kExecuteDescription, Json::object());
}

// Looks at the privacy value alone and opens no connection. A bad port shows up later, in test()
// or call().
std::optional<std::string> PostgresConnector::check(const ConnectorValues& values) const {
    auto checked = check_privacy_value(trimmed_value(values, "privacy"));
    if (!checked) return checked.error();
    return std::nullopt;
}

// The values are taken by copy because a coroutine may outlive its caller's variables; its own
// frame keeps them until the end. The session is read-only, as for the reading tools.
TextTask PostgresConnector::test(ConnectorValues values) const {
    auto settings = postgres_settings(values);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    auto connection = co_await connect_postgres(*settings, true);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    const std::string sql = "SELECT version()";
    auto version = co_await (*connection)->simple(sql);
    if (!version) co_return failed(version.error());
    if (!*version || PQntuples(version->get()) != 1)
        co_return std::unexpected(std::string("db error: SELECT version() did not answer one row"));
    co_return fmt::format("Connected: {}.", field_text(version->get(), 0, 0));
}

JsonTask PostgresConnector::call(std::string tool, ConnectorValues values, Json arguments) const {
    auto settings = postgres_settings(values);
    if (!settings) co_return std::unexpected(std::move(settings.error()));
    // Column origins are looked up only when privacy is on, which saves a catalogue query
    // otherwise.
    const bool origins = privacy_on(values);
    if (tool == "postgres_schema") {
        auto connection = co_await connect_postgres(*settings, true);
        if (!connection) co_return std::unexpected(std::move(connection.error()));
        const std::string sql(kSchemaSql);
        const std::vector<Json> none;
        // The tool's arguments are not looked at, and origins are not asked for even when privacy
        // is on.
        auto rows = co_await run_read(**connection, sql, none, kSchemaLimit, false);
        if (!rows) co_return rows;
        const Json& listed = (*rows)["rows"];
        co_return schema_from_rows(std::vector<Json>(listed.begin(), listed.end()));
    }
    // Refused before the arguments are parsed and before a connection is made.
    if (tool != "postgres_query" && tool != "postgres_execute")
        co_return std::unexpected(fmt::format("Unknown PostgreSQL tool `{}`.", tool));
    auto args = parse_sql_args(arguments);
    if (!args) co_return std::unexpected(std::move(args.error()));
    if (tool == "postgres_query") {
        // Checked before connecting, so a refused statement costs no round trip.
        if (auto read = check_read_statement(args->sql, kReadKeywords); !read)
            co_return std::unexpected(std::move(read.error()));
        auto connection = co_await connect_postgres(*settings, true);
        if (!connection) co_return std::unexpected(std::move(connection.error()));
        co_return co_await run_read(**connection, args->sql, args->params, args->limit, origins);
    }
    // The one place that opens a writable session; it is reached only by postgres_execute, since
    // the other names have returned above.
    auto connection = co_await connect_postgres(*settings, false);
    if (!connection) co_return std::unexpected(std::move(connection.error()));
    co_return co_await run_execute(**connection, *args, origins);
}

std::optional<std::string> PostgresConnector::describe_call(std::string_view tool,
                                                            const Json& arguments) const {
    return describe_sql_call("PostgreSQL", tool, arguments);
}

}  // namespace brelin
