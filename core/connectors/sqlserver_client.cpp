/*
 * Talks to SQL Server through FreeTDS's db-lib, whose calls block and whose handlers and
 * configuration belong to the whole process. A call's work runs on its own detached thread: it
 * opens a connection through a short-lived configuration section, sends a statement with bound
 * values through sp_executesql, and reads the results into a sink or a row count. Errors reach the
 * connection in use through a thread-local pointer that MessageScope sets. Cancelling shuts the
 * socket down from another thread, which makes the blocked db-lib call fail. The TdsCancel must
 * therefore outlive the connection attached to it.
 */
#include "core/connectors/sqlserver_client.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sybdb.h>
#include <sybfront.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "core/async/answer_slot.hpp"
#include "core/connectors/sql.hpp"

namespace brelin {

namespace {

// Types db-lib reports that its header does not name.
constexpr int kTypeGuid = 36;
constexpr int kTypeXml = 241;
// The name execute looks for among the results; it must equal the alias at the end of
// kCountSuffix.
constexpr std::string_view kCountColumn = "brelin_rows_affected";
// The line break keeps a statement ending in a "--" comment from swallowing the suffix, and the
// semicolon ends that statement. The cast to bigint makes the count arrive as the 64-bit integer
// that execute reads.
constexpr std::string_view kCountSuffix = "\n;SELECT CAST(@@ROWCOUNT AS bigint) AS brelin_rows_affected";
constexpr int kTypeLongVarbinary = 165;
constexpr int kTypeLongVarchar = 167;
constexpr int kTypeLongBinary = 173;
constexpr int kTypeLongChar = 175;
constexpr int kTypeWideVarchar = 231;
constexpr int kTypeWideChar = 239;

// Settings shared by later connections. The mutex covers both the path and the bound;
// open_sqlserver copies them out instead of holding it during a login.
struct ClientGlobals {
    std::mutex mutex;
    std::filesystem::path bundle = "/etc/ssl/certs/ca-certificates.crt";
    std::chrono::seconds login_bound{15};
};

ClientGlobals& globals() {
    static ClientGlobals g;
    return g;
}

// What FreeTDS reported on this thread while one connection was being opened or used.
struct ThreadMessages {
    std::string server;  // the first error the server sent
    std::string os;      // the system's reason of the first failure
    std::string client;  // db-lib's own text of the first failure
};
// db-lib's handlers are plain functions for the whole process, so they find the connection in use
// through this pointer. While it is null, reports are dropped.
thread_local ThreadMessages* current_messages = nullptr;

// Keeps the first text of each kind, because later reports tend to be consequences of the first
// failure. INT_CANCEL makes the db-lib call in progress return a failure, where INT_EXIT would end
// the program.
int on_error(DBPROCESS*, int, int dberr, int oserr, char* dberrstr, char* oserrstr) {
    if (ThreadMessages* messages = current_messages) {
        // "Check messages from the server" adds nothing to the server's own message.
        if (dberr != SYBESMSG) {
            if (messages->client.empty() && dberrstr != nullptr) messages->client = utf8_lossy(dberrstr);
            // DBNOERR means the failure had no system cause, so its text would say nothing useful.
            if (messages->os.empty() && oserr != DBNOERR && oserrstr != nullptr && *oserrstr != '\0')
                messages->os = utf8_lossy(oserrstr);
        }
    }
    return INT_CANCEL;
}

// Severity 10 and below is information, such as PRINT output or a changed database context.
// Recording it would make query and execute fail, as they treat a stored server text as an error.
int on_message(DBPROCESS*, DBINT, int, int severity, char* text, char*, char*, int) {
    if (ThreadMessages* messages = current_messages;
        messages != nullptr && severity > 10 && messages->server.empty() && text != nullptr)
        messages->server = std::string(trim_white(utf8_lossy(text)));
    return 0;
}

// Routes the handlers' reports to `messages` for as long as it lives.
class MessageScope {
  public:
    // Scopes may nest: the earlier target is remembered and put back. A scope must end on the
    // thread it began on, and its messages must outlive it.
    explicit MessageScope(ThreadMessages& messages) : previous_(current_messages) {
        current_messages = &messages;
    }
    ~MessageScope() { current_messages = previous_; }
    MessageScope(const MessageScope&) = delete;
    MessageScope& operator=(const MessageScope&) = delete;

  private:
    ThreadMessages* previous_;
};

// The private FreeTDS configuration: one section per connection being opened.
class ConfigFile {
  public:
    // The first use creates the folder and sets the environment variable; the language makes that
    // initialization happen once even when threads arrive together.
    static ConfigFile& instance() {
        static ConfigFile file;
        return file;
    }

    // Returns the section name that dbopen takes as its server name. The section has to stay until
    // dbopen returns, after which the caller removes it. The lock is held across the write, so two
    // openings cannot overwrite the file with a list lacking the other's section.
    std::expected<std::string, std::string> add(const std::string& body) {
        std::lock_guard lock(mutex_);
        if (path_.empty()) return std::unexpected(std::string("no place for the FreeTDS configuration"));
        std::string name = fmt::format("brelinconnection{}", ++next_);
        sections_.emplace(name, body);
        if (!write()) {
            // The entry is withdrawn so that a failed opening does not reappear in the file at the
            // next write.
            sections_.erase(name);
            return std::unexpected(std::string("the FreeTDS configuration could not be written"));
        }
        return name;
    }

    // Called once dbopen has returned, whether it succeeded or not. An unknown name changes
    // nothing in the list.
    void remove(const std::string& name) {
        std::lock_guard lock(mutex_);
        sections_.erase(name);
        write();
    }

  private:
    ConfigFile() {
        // mkdtemp replaces the six X characters in place, hence the writable string, and creates a
        // folder open to this user alone. If it fails, path_ stays empty and add refuses.
        std::string folder = (std::filesystem::temp_directory_path() / "brelin-tds-XXXXXX").string();
        if (mkdtemp(folder.data()) == nullptr) return;
        path_ = std::filesystem::path(folder) / "freetds.conf";
        write();
        // FreeTDS looks here for its configuration. The last argument replaces a value already in
        // the environment, so a configuration named there does not shape these connections.
        setenv("FREETDSCONF", path_.c_str(), 1);
    }

    // Replaces the file as a whole, so a connection opening meanwhile reads either version.
    bool write() {
        // The whole file is rebuilt from the list, for example "[global]" followed by
        // "[brelinconnection1]" and its indented settings. An empty global section leaves
        // FreeTDS's defaults in force.
        std::string text = "[global]\n";
        for (const auto& [name, body] : sections_) text += fmt::format("[{}]\n{}", name, body);
        // A file of this run only: no wait for the disk.
        return write_file_atomic(path_, text, {.mode = 0600, .durability = Durability::rename_only}).has_value();
    }

    std::mutex mutex_;
    std::filesystem::path path_;
    std::map<std::string, std::string> sections_;
    // Counts up even when a write fails, so a name is not used twice within a run.
    std::uint64_t next_ = 0;
};

// Runs once per process, before the first login. The environment comes first so that FREETDSCONF
// is set before db-lib starts, and dbinit comes before the other db-lib calls. The handlers and
// the 30-second limit apply process-wide.
void init_db_lib() {
    static std::once_flag once;
    std::call_once(once, [] {
        prepare_sqlserver_environment();
        dbinit();
        dberrhandle(on_error);
        dbmsghandle(on_message);
        dbsettime(30);
    });
}

// A host name, an IPv4 address or an IPv6 address: nothing that could change the configuration's meaning.
bool plain_host(std::string_view host) {
    if (host.empty()) return false;
    // The host is pasted into a configuration line, so spaces, line breaks, "=" and brackets must
    // not pass. A backslash is refused as well, so a "server\instance" name fails here; such a
    // server is reached by its host and port.
    for (char c : host)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == ':'))
            return false;
    return true;
}

// A blocking lookup whose addresses are thrown away; it exists to tell a name that does not
// resolve from a server that does not answer. db-lib looks the name up again itself.
bool resolves(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (found != nullptr) freeaddrinfo(found);
    return rc == 0;
}

// Holds no user name or password; those go through the login record and so do not reach the disk.
// The host must have passed plain_host, because nothing is escaped here.
std::string section_body(const SqlServerSettings& settings, std::chrono::seconds bound,
                         const std::filesystem::path& bundle) {
    // "request" encrypts when the server supports it, while "require" fails the login otherwise.
    const std::string_view encryption = settings.encryption == SqlServerEncryption::Off        ? "off"
                                        : settings.encryption == SqlServerEncryption::Required ? "require"
                                                                                               : "request";
    std::string body = fmt::format(
        "\thost = {}\n\tport = {}\n\ttds version = 7.4\n\tclient charset = UTF-8\n\tencryption = {}\n\t"
        "connect timeout = {}\n\ttimeout = {}\n",
        settings.host, settings.port, encryption, bound.count(), settings.query_timeout.count());
    // FreeTDS verifies the certificate when a CA file is named, so leaving these lines out is what
    // trusting the certificate amounts to. With encryption off there is no certificate to check.
    if (settings.encryption != SqlServerEncryption::Off && !settings.trust_certificate)
        body += fmt::format("\tca file = {}\n\tcheck certificate hostname = yes\n", bundle.string());
    return body;
}

struct LoginCloser {
    void operator()(LOGINREC* login) const { dbloginfree(login); }
};

// The most specific report wins: a server's "login failed" says more than the system's reason, and
// that says more than db-lib's general text.
std::string failure_reason(const ThreadMessages& messages) {
    if (!messages.server.empty()) return messages.server;
    if (!messages.os.empty()) return messages.os;
    if (!messages.client.empty()) return messages.client;
    return "the connection failed";
}

// Precision 5 gives 2.08, so 3 bytes; precision 18 gives 7.47, so 8; precision 38 gives 15.78, so
// 16.
std::size_t numeric_bytes(int precision) {
    // The magnitude of a numeric of this precision takes the fewest bytes that hold 10^precision.
    return static_cast<std::size_t>(std::ceil(precision * std::log(10.0) / std::log(256.0)));
}

// Columns count from 1, as db-lib does. The data belongs to db-lib and lasts until the next row is
// read, so each branch copies what it needs.
TdsCell cell_of(DBPROCESS* proc, int column) {
    BYTE* data = dbdata(proc, column);
    if (data == nullptr) return TdsNull{};
    const auto length = static_cast<std::size_t>(std::max(dbdatlen(proc, column), 0));
    int type = dbcoltype(proc, column);
    // Nullable kinds name their size by the value's length.
    if (type == SYBINTN)
        type = length == 1 ? SYBINT1 : length == 2 ? SYBINT2 : length == 4 ? SYBINT4 : SYBINT8;
    if (type == SYBFLTN) type = length == 4 ? SYBREAL : SYBFLT8;
    if (type == SYBDATETIMN) type = length == 4 ? SYBDATETIME4 : SYBDATETIME;
    if (type == SYBMONEYN) type = length == 4 ? SYBMONEY4 : SYBMONEY;
    // memcpy is used because the data need not be aligned for the type. Copying the smaller of the
    // two sizes avoids reading past a short value, and the rest keeps the zeros it was built with.
    auto read = [&](auto value) {
        std::memcpy(&value, data, std::min(sizeof value, length));
        return value;
    };
    switch (type) {
        // tinyint is unsigned, 0 to 255, unlike the wider integers; reading it as signed would
        // turn 200 into -56.
        case SYBINT1:
            return std::int64_t{read(std::uint8_t{})};
        case SYBINT2:
            return std::int64_t{read(std::int16_t{})};
        case SYBINT4:
            return std::int64_t{read(std::int32_t{})};
        case SYBINT8:
            return read(std::int64_t{});
        case SYBREAL:
            return static_cast<double>(read(float{}));
        case SYBFLT8:
            return read(double{});
        case SYBBIT:
        case SYBBITN:
            return read(std::uint8_t{}) != 0;
        // The client charset is UTF-8, so these bytes have already been converted from the
        // server's encoding. utf8_lossy guards against sequences that still are not valid, which
        // JSON text could not carry.
        case SYBCHAR:
        case SYBVARCHAR:
        case SYBTEXT:
        case SYBNTEXT:
        case SYBNVARCHAR:
        case kTypeWideChar:
        case kTypeWideVarchar:
        case kTypeLongChar:
        case kTypeLongVarchar:
            return utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), length));
        case kTypeXml:
            return TdsXml{utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), length))};
        // The parts are copied one by one because the first three are integers in this computer's
        // byte order, while the last eight bytes keep theirs.
        case kTypeGuid: {
            TdsGuid guid;
            if (length < 16) return TdsUnsupported{};
            std::memcpy(&guid.data1, data, 4);
            std::memcpy(&guid.data2, data + 4, 2);
            std::memcpy(&guid.data3, data + 6, 2);
            std::memcpy(guid.data4, data + 8, 8);
            return guid;
        }
        case SYBBINARY:
        case SYBVARBINARY:
        case SYBIMAGE:
        case kTypeLongBinary:
        case kTypeLongVarbinary:
            return TdsBinary{std::string(reinterpret_cast<const char*>(data), length)};
        case SYBNUMERIC:
        case SYBDECIMAL: {
            const auto numeric = read(DBNUMERIC{});
            // The array's first byte is the sign, 1 for negative, and the big-endian magnitude
            // follows. The limit of 32 keeps the copy inside the 33-byte array. 12.50 as
            // numeric(5,2) takes 3 bytes, 00 04 E2, with scale 2.
            const std::size_t bytes = std::min<std::size_t>(numeric_bytes(numeric.precision), 32);
            TdsDecimal decimal;
            decimal.negative = numeric.array[0] == 1;
            decimal.magnitude.assign(numeric.array + 1, numeric.array + 1 + bytes);
            decimal.scale = numeric.scale;
            return decimal;
        }
        case SYBMONEY: {
            const auto money = read(DBMONEY{});
            // Money counts ten-thousandths in two 32-bit halves. The low half is made unsigned
            // first, or its top bit would spread ones over the high half.
            const std::int64_t value =
                (static_cast<std::int64_t>(money.mnyhigh) << 32) | static_cast<std::uint32_t>(money.mnylow);
            // Negating as unsigned also works for the smallest 64-bit value, whose positive
            // counterpart does not fit a signed integer. For -1.0000 the stored -10000 becomes
            // magnitude 10000 with scale 4.
            const std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : value;
            TdsDecimal decimal{value < 0, {}, 4};
            for (int shift = 56; shift >= 0; shift -= 8)
                decimal.magnitude.push_back(static_cast<std::uint8_t>(magnitude >> shift));
            return decimal;
        }
        // The 32-bit form of money: the same scale of 4 and the same unsigned negation, in four
        // bytes.
        case SYBMONEY4: {
            const std::int32_t value = read(DBMONEY4{}).mny4;
            const std::uint32_t magnitude = value < 0 ? 0u - static_cast<std::uint32_t>(value) : value;
            TdsDecimal decimal{value < 0, {}, 4};
            for (int shift = 24; shift >= 0; shift -= 8)
                decimal.magnitude.push_back(static_cast<std::uint8_t>(magnitude >> shift));
            return decimal;
        }
        case SYBDATETIME: {
            const auto value = read(DBDATETIME{});
            // Three-hundredths of a second, shown to the millisecond as the server does.
            const std::int64_t ms = (static_cast<std::int64_t>(value.dttime) * 10 + 1) / 3;
            return TdsDateTime{TdsTimeKind::DateTime, value.dtdays, ms * 1'000'000, 0};
        }
        // smalldatetime holds whole minutes: 754 becomes 12:34:00.
        case SYBDATETIME4: {
            const auto value = read(DBDATETIME4{});
            return TdsDateTime{TdsTimeKind::DateTime, value.days,
                               static_cast<std::int64_t>(value.minutes) * 60'000'000'000, 0};
        }
        case SYBMSDATE:
        case SYBMSTIME:
        case SYBMSDATETIME2:
        case SYBMSDATETIMEOFFSET: {
            const auto value = read(DBDATETIMEALL{});
            const TdsTimeKind kind = type == SYBMSDATE        ? TdsTimeKind::Date
                                     : type == SYBMSTIME      ? TdsTimeKind::Time
                                     : type == SYBMSDATETIME2 ? TdsTimeKind::DateTime
                                                              : TdsTimeKind::DateTimeOffset;
            // The time counts units of 100 nanoseconds, so 452'965'000'000 becomes 45'296.5
            // seconds, which is 12:34:56.5.
            return TdsDateTime{kind, value.date, static_cast<std::int64_t>(value.time) * 100, value.offset};
        }
        default:
            return TdsUnsupported{};
    }
}

}  // namespace

// Takes effect for connections opened afterwards; one already being opened keeps the path it
// copied.
void set_sqlserver_root_certificates(std::filesystem::path bundle) {
    std::lock_guard lock(globals().mutex);
    globals().bundle = std::move(bundle);
}

// An upper limit, not a replacement: open_sqlserver uses the smaller of this and the settings'
// handshake timeout.
void set_sqlserver_login_bound(std::chrono::seconds bound) {
    std::lock_guard lock(globals().mutex);
    globals().login_bound = bound;
}

// Creating the instance calls setenv, which can race with other threads reading the environment,
// so the first call belongs before threads start. Later calls change nothing.
void prepare_sqlserver_environment() { ConfigFile::instance(); }

// A cancel that came before there was a socket is carried out here, so it is not lost while the
// login is still running.
void TdsCancel::attach(int socket) {
    std::lock_guard lock(mutex_);
    socket_ = socket;
    if (cancelled_ && socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

// Must run before the socket is closed. The system may give the same number to another file at
// once, and a late cancel would then shut down a stranger's socket.
void TdsCancel::detach() {
    std::lock_guard lock(mutex_);
    socket_ = -1;
}

// Shuts the socket down without closing it: db-lib still owns the descriptor, and its blocked read
// wakes up and fails. Holding the lock through the shutdown keeps detach, and so the close, from
// slipping in between.
void TdsCancel::cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    if (socket_ >= 0) ::shutdown(socket_, SHUT_RDWR);
}

bool TdsCancel::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

struct TdsConnection::State {
    DBPROCESS* proc = nullptr;
    TdsCancel* cancel = nullptr;
    ThreadMessages messages;

    // Detaching comes before dbclose, for the reason given at TdsCancel::detach. The scope gives
    // reports made during closing a place to go, and messages is still alive because members are
    // destroyed after this body.
    ~State() {
        if (cancel != nullptr) cancel->detach();
        MessageScope scope(messages);
        if (proc != nullptr) dbclose(proc);
    }

    // Sends the statement through sp_executesql with the values bound to @P1, @P2, ….
    std::expected<void, std::string> send(const std::string& sql, const std::vector<Json>& params) {
        // Reports of an earlier request must go, since query and execute fail when a server text
        // is present at their end.
        messages = {};
        // Values and declarations come from the same list by the same rules; a type that differed
        // between them would be converted by the server or refused.
        const std::vector<TdsValue> values = sqlserver_params(params);
        const std::string declarations = sqlserver_param_declarations(params);
        // dbrpcparam keeps pointers: every buffer lives until the request is sent.
        std::vector<std::string> names;
        std::vector<std::int64_t> integers(values.size());
        std::vector<double> floats(values.size());
        std::vector<BYTE> bits(values.size());
        // Without the reserve, push_back could move the strings, and a short name such as "@P1"
        // lies inside its string object, so the pointers db-lib holds would dangle.
        names.reserve(values.size());
        // The zero status marks an input parameter, so the server writes nothing back through the
        // pointer and the const_cast changes nothing. The length is in bytes of UTF-8, not
        // characters.
        auto text_param = [&](const char* name, const std::string& text) {
            return dbrpcparam(proc, name, 0, SYBNTEXT, -1, static_cast<DBINT>(text.size()),
                              reinterpret_cast<BYTE*>(const_cast<char*>(text.data()))) == SUCCEED;
        };
        // sp_executesql expects the statement, then the declarations, then the values, so this
        // order is fixed. Without values the declarations are left out.
        bool ok = dbrpcinit(proc, "sp_executesql", 0) == SUCCEED && text_param("@stmt", sql);
        if (ok && !values.empty()) ok = text_param("@params", declarations);
        for (std::size_t i = 0; ok && i < values.size(); ++i) {
            names.push_back(fmt::format("@P{}", i + 1));
            const char* name = names.back().c_str();
            const TdsValue& value = values[i];
            if (std::holds_alternative<TdsNull>(value)) {
                // A null pointer with length 0 sends NULL, as ntext to suit the nvarchar(max)
                // declared for it.
                ok = dbrpcparam(proc, name, 0, SYBNTEXT, -1, 0, nullptr) == SUCCEED;
            } else if (const bool* bit = std::get_if<bool>(&value)) {
                bits[i] = *bit ? 1 : 0;
                // Fixed-size types pass -1 as the length, as db-lib knows their size. The value is
                // copied into its slot because the pointer must stay valid until the request is
                // sent.
                ok = dbrpcparam(proc, name, 0, SYBBIT, -1, -1, &bits[i]) == SUCCEED;
            } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&value)) {
                integers[i] = *integer;
                ok = dbrpcparam(proc, name, 0, SYBINT8, -1, -1, reinterpret_cast<BYTE*>(&integers[i])) ==
                     SUCCEED;
            } else if (const double* number = std::get_if<double>(&value)) {
                floats[i] = *number;
                ok = dbrpcparam(proc, name, 0, SYBFLT8, -1, -1, reinterpret_cast<BYTE*>(&floats[i])) ==
                     SUCCEED;
            } else {
                ok = text_param(name, std::get<std::string>(value));
            }
        }
        // dbsqlok waits for the server's first answer, so a mistake in the statement can already
        // surface here. The buffers above are no longer needed after this line.
        if (!ok || dbrpcsend(proc) != SUCCEED || dbsqlok(proc) != SUCCEED) return std::unexpected(failure());
        return {};
    }

    // Unlike failure_reason, this passes over the system's text and hands the chosen one to
    // sqlserver_error_text.
    std::string failure() const {
        if (!messages.server.empty()) return sqlserver_error_text(messages.server);
        if (!messages.client.empty()) return sqlserver_error_text(messages.client);
        return sqlserver_error_text("The server did not answer the request.");
    }
};

TdsConnection::TdsConnection(std::unique_ptr<State> state) : state_(std::move(state)) {}
// A moved-from connection has no state left, so it may be destroyed but not used for query or
// execute.
TdsConnection::TdsConnection(TdsConnection&& other) noexcept = default;
TdsConnection::~TdsConnection() = default;

// Delivers the first result set to the sink and returns the number of rows read, including the one
// the sink refused. If the sink refuses the third of ten rows, the result is 3, or 10 with
// read_to_end. On an error the sink may already hold columns and rows, which the caller must then
// discard.
std::expected<std::size_t, std::string> TdsConnection::query(const std::string& sql,
                                                             const std::vector<Json>& params,
                                                             TdsRowSink& sink) {
    State& state = *state_;
    MessageScope scope(state.messages);
    if (auto sent = state.send(sql, params); !sent) return std::unexpected(std::move(sent.error()));
    DBPROCESS* proc = state.proc;
    bool first = true;
    bool keeping = true;
    std::size_t rows = 0;
    while (true) {
        // Steps through the results of the whole request, of which a statement without columns,
        // such as a SET or an UPDATE, may also be one.
        const RETCODE rc = dbresults(proc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc != SUCCEED) return std::unexpected(state.failure());
        const int count = dbnumcols(proc);
        if (count <= 0 || !first) {
            // A later result set is not read; without `read_to_end` reading stops where it begins.
            if (count > 0 && !sink.read_to_end) {
                // dbcancel drops the rest of the request, whereas dbcanquery below drops the rows
                // of the current result and lets the loop go on.
                dbcancel(proc);
                break;
            }
            if (dbcanquery(proc) != SUCCEED) return std::unexpected(state.failure());
            continue;
        }
        // Marks the set as taken before it is read, so later sets go to the branch above.
        first = false;
        std::vector<std::string> names;
        for (int c = 1; c <= count; ++c) {
            const char* name = dbcolname(proc, c);
            names.push_back(name != nullptr ? utf8_lossy(name) : std::string());
        }
        sink.columns(std::move(names));
        bool stopped = false;
        while (true) {
            const STATUS status = dbnextrow(proc);
            if (status == NO_MORE_ROWS) break;
            if (status == FAIL) return std::unexpected(state.failure());
            if (status != REG_ROW) continue;
            ++rows;
            // After a refusal the rows are still fetched for the count, but no longer decoded.
            if (!keeping) continue;
            std::vector<TdsCell> cells;
            cells.reserve(static_cast<std::size_t>(count));
            for (int c = 1; c <= count; ++c) cells.push_back(cell_of(proc, c));
            keeping = sink.row(std::move(cells));
            if (!keeping && !sink.read_to_end) {
                stopped = true;
                break;
            }
        }
        if (stopped) {
            dbcancel(proc);
            break;
        }
    }
    // A server error can arrive after rows were delivered, while db-lib's calls still report
    // success; the stored text turns that into a failure.
    if (!state.messages.server.empty()) return std::unexpected(state.failure());
    // Without a result set the sink still hears about its columns, as an empty list.
    if (first) sink.columns({});
    return rows;
}

// Runs the statement and returns the affected rows, read from the extra result that kCountSuffix
// adds. @@ROWCOUNT speaks of the statement just before it, so for several statements this is the
// last one's count.
std::expected<std::int64_t, std::string> TdsConnection::execute(const std::string& sql,
                                                                const std::vector<Json>& params) {
    State& state = *state_;
    MessageScope scope(state.messages);
    // db-lib folds the counts sp_executesql reports inside the procedure into its own, so the statement's
    // count is asked for after it, in the same request.
    const std::string counted = sql + std::string(kCountSuffix);
    if (auto sent = state.send(counted, params); !sent) return std::unexpected(std::move(sent.error()));
    std::int64_t affected = 0;
    while (true) {
        const RETCODE rc = dbresults(state.proc);
        if (rc == NO_MORE_RESULTS) break;
        if (rc != SUCCEED) return std::unexpected(state.failure());
        const int count = dbnumcols(state.proc);
        const char* name = count == 1 ? dbcolname(state.proc, 1) : nullptr;
        // The count is recognized by its column name, not its position, because the statement
        // itself may return result sets first; those are dropped unread in the other branch.
        if (name != nullptr && std::string_view(name) == kCountColumn) {
            while (true) {
                const STATUS status = dbnextrow(state.proc);
                if (status == NO_MORE_ROWS) break;
                if (status == FAIL) return std::unexpected(state.failure());
                const TdsCell cell = cell_of(state.proc, 1);
                if (const auto* value = std::get_if<std::int64_t>(&cell)) affected = *value;
            }
        } else if (count > 0 && dbcanquery(state.proc) != SUCCEED) {
            return std::unexpected(state.failure());
        }
    }
    // A constraint violation does not end the batch, so the suffix may still answer with 0.
    // Checking the stored error keeps that from passing as success with no rows.
    if (!state.messages.server.empty()) return std::unexpected(state.failure());
    return affected;
}

// Blocks until the login ends, so it belongs on a thread that may wait. The cancel object is kept
// by address in the connection and must outlive it.
std::expected<TdsConnection, std::string> open_sqlserver(const SqlServerSettings& settings,
                                                         TdsCancel& cancel) {
    init_db_lib();
    const std::string address = fmt::format("{}:{}", settings.host, settings.port);
    auto cant = [&](std::string_view reason) {
        return std::unexpected(fmt::format("Can't connect to {}: {}", address, reason));
    };
    // The character check comes first, since the host later goes into the configuration file. Both
    // refusals give the same reason.
    if (!plain_host(settings.host) || !resolves(settings.host, settings.port))
        return cant("could not resolve to any address");
    std::chrono::seconds bound;
    std::filesystem::path bundle;
    {
        // Copied under the lock and released before the login, so a slow server does not hold up
        // the setters or other openings.
        std::lock_guard lock(globals().mutex);
        bound = std::min(globals().login_bound, settings.handshake_timeout);
        bundle = globals().bundle;
    }
    auto state = std::make_unique<TdsConnection::State>();
    // Freed on each return path by its closer; dbopen needs the record just for the login.
    std::unique_ptr<LOGINREC, LoginCloser> login(dblogin());
    if (!login) return cant("out of memory");
    DBSETLAPP(login.get(), settings.application.c_str());
    DBSETLCHARSET(login.get(), "UTF-8");
    DBSETLDBNAME(login.get(), settings.database.c_str());
    dbsetlversion(login.get(), DBVERSION_74);
    if (settings.auth == SqlServerAuth::Windows) {
        // Kerberos from the person's ticket cache; no user or password leaves this computer.
        const std::string principal = fmt::format("MSSQLSvc/{}:{}", settings.host, settings.port);
        DBSETLNETWORKAUTH(login.get(), TRUE);
        DBSETLSERVERPRINCIPAL(login.get(), principal.c_str());
    } else {
        DBSETLUSER(login.get(), settings.user.c_str());
        DBSETLPWD(login.get(), settings.password.reveal().c_str());
    }
    auto section = ConfigFile::instance().add(section_body(settings, bound, bundle));
    if (!section) return cant(section.error());
    {
        MessageScope scope(state->messages);
        // This limit is process-wide, while the section's connect timeout belongs to this
        // connection alone; both carry the same bound.
        dbsetlogintime(static_cast<int>(bound.count()));
        // The second argument is the section's name, not a host: FreeTDS finds the real host, port
        // and encryption under it.
        state->proc = dbopen(login.get(), section->c_str());
    }
    // Done before the result is checked, so a failed login leaves no section behind.
    ConfigFile::instance().remove(*section);
    if (state->proc == nullptr) return cant(failure_reason(state->messages));
    state->cancel = &cancel;
    cancel.attach(dbiordesc(state->proc));
    // A cancel during dbopen had no socket to shut down. attach has now shut it, and this check
    // reports it as a cancellation instead of letting the first statement fail. Returning destroys
    // the state, which detaches and closes.
    if (cancel.cancelled()) return cant("cancelled");
    return TdsConnection(std::move(state));
}

// For 5, "a", true, 1.5 and null the text is "@P1 bigint, @P2 nvarchar(max), @P3 bit, @P4 float,
// @P5 nvarchar(max)". Null, arrays and objects keep the text type, matching what sqlserver_params
// sends.
std::string sqlserver_param_declarations(const std::vector<Json>& params) {
    std::string out;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Json& value = params[i];
        std::string_view type = "nvarchar(max)";
        // is_number_integer is true for unsigned values too, so those above the signed 64-bit
        // range are sorted out here and fall through to float.
        if (value.is_number_integer() &&
            (!value.is_number_unsigned() ||
             value.get<std::uint64_t>() <=
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            type = "bigint";
        else if (value.is_number())
            type = "float";
        else if (value.is_boolean())
            type = "bit";
        out += fmt::format("{}@P{} {}", out.empty() ? "" : ", ", i + 1, type);
    }
    return out;
}

namespace {

// Runs blocking work on a detached thread while the coroutine waits. Slot and cancel object are
// shared by both sides, so the thread can finish safely after the coroutine is gone. Result must
// be an expected with a string error.
template <typename Result>
asio::awaitable<Result> run_on_own_thread(std::function<Result(TdsCancel&)> work) {
    auto slot = std::make_shared<AnswerSlot<Result>>();
    auto cancel = std::make_shared<TdsCancel>();
    std::thread([slot, cancel, work = std::move(work)] {
        // An exception leaving a thread's function would end the program, so it becomes the call's
        // error text.
        try {
            slot->answer(work(*cancel));
        } catch (const std::exception& error) {
            slot->answer(std::unexpected(std::string(error.what())));
        }
    }).detach();
    // A dropped call shuts its connection's socket, so the thread stops waiting on the server.
    struct Stop {
        std::shared_ptr<TdsCancel> cancel;
        std::shared_ptr<AnswerSlot<Result>> slot;
        // Also runs when the suspended coroutine is destroyed, which is how a dropped call reaches
        // the thread. After an answer there is nothing left to stop.
        ~Stop() {
            if (!slot->is_done()) cancel->cancel();
        }
    } stop{cancel, slot};
    std::optional<Result> result = co_await slot->wait();
    if (!result) co_return std::unexpected(std::string("The SQL Server call was cancelled."));
    co_return std::move(*result);
}

}  // namespace

// The work can outlive the awaiting call, so it must own what it captures; a reference to the
// caller's locals could dangle.
asio::awaitable<std::expected<Json, std::string>> run_sqlserver_work(
    std::function<std::expected<Json, std::string>(TdsCancel&)> work) {
    co_return co_await run_on_own_thread(std::move(work));
}

asio::awaitable<std::expected<std::string, std::string>> run_sqlserver_text_work(
    std::function<std::expected<std::string, std::string>(TdsCancel&)> work) {
    co_return co_await run_on_own_thread(std::move(work));
}

}  // namespace brelin
