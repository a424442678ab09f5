/*
 * Runs SQL statements on one SQLite connection and turns their results into typed values. query,
 * each_row, query_row, query_opt, first_int and execute all end in step_rows, which takes a
 * statement from the cache or compiles it, binds the parameters, steps through the rows and hands
 * the statement back through release. Rows are copied into SqlValue cells, which the col_ getters
 * read by index. query collects its rows before it returns, while each_row calls back in the
 * middle of the stepping. Batches and transaction control go through sqlite3_exec instead, past
 * the cache.
 */
#include "store/sqlite/db.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/quote.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin {

std::string identifier_name(std::string_view name) {
    std::string out(name);
    std::erase(out, '\0');
    return out;
}

std::string quote_identifier(std::string_view name) {
    std::string out = "\"";
    for (char c : identifier_name(name)) {
        out += c;
        // A quote is written twice: the name a"b becomes "a""b".
        if (c == '"') out += '"';
    }
    return out + "\"";
}

namespace {

// Dynamic statements (search conditions, id lists) are not kept once the cache is this big.
constexpr std::size_t kMaxCachedStatements = 256;

StoreError type_error(std::size_t i, std::string_view expected, const SqlValue& found) {
    return StoreError::msg(
        fmt::format("column {}: {}", i, fmt::format("expected {}, found {}", expected, found.debug())));
}

StoreError no_column(std::size_t i) {
    return StoreError::msg(fmt::format("no column {}", i));
}

// Reads column `i` of the current row into `out`, reusing the storage of a text `out` holds. Text that is
// not valid UTF-8 reads with U+FFFD in place of each bad sequence.
void read_column(sqlite3_stmt* stmt, int i, SqlValue& out) {
    switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_INTEGER:
            out = SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
            return;
        case SQLITE_FLOAT:
            out = SqlValue(sqlite3_column_double(stmt, i));
            return;
        case SQLITE_TEXT: {
            // The text is fetched before its size, because fetching it may convert the value to
            // UTF-8 and change the byte count. The pointer is good only until the next step or
            // reset, so the bytes are copied into `out`.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            const std::string_view bytes(text ? text : "", size);
            if (valid_utf8(bytes)) {
                out.set_text(bytes);
            } else {
                out = SqlValue(utf8_lossy(bytes));
            }
            return;
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, i));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
            out = SqlValue(Blob{std::vector<std::uint8_t>(data, data + size)});
            return;
        }
        default:
            out = SqlValue();
    }
}

void read_row(sqlite3_stmt* stmt, Row& row) {
    const auto columns = static_cast<std::size_t>(sqlite3_column_count(stmt));
    // Cells kept from an earlier row stay in place, so read_column can reuse their text storage
    // when each_row refills one Row.
    row.resize(columns);
    for (std::size_t c = 0; c < columns; ++c) read_column(stmt, static_cast<int>(c), row[c]);
}

// Text and blobs are bound with SQLITE_STATIC: SQLite keeps a pointer and makes no copy. The
// values must stay alive and unchanged until the bindings are cleared or the statement is
// finalized, which step_rows sees to before it returns.
int bind_value(sqlite3_stmt* stmt, int index, const SqlValue& value) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return sqlite3_bind_null(stmt, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(stmt, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return sqlite3_bind_text64(stmt, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
            } else {
                return sqlite3_bind_blob64(stmt, index, v.bytes.data(), v.bytes.size(), SQLITE_STATIC);
            }
        },
        value.get());
}

}  // namespace

std::string SqlValue::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                return "Null";
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return fmt::format("Int({})", v);
            } else if constexpr (std::is_same_v<T, double>) {
                std::string n = fmt::format("{}", v);
                // Marks a whole number as a real: a value formatted as 2 becomes 2.0, while 1.5,
                // 1e+20, inf and nan already contain one of these characters and stay as they are.
                if (n.find_first_of(".eEna") == std::string::npos) n += ".0";
                return "Real(" + n + ")";
            } else if constexpr (std::is_same_v<T, std::string>) {
                return "Text(" + debug_quote(v) + ")";
            } else {
                return fmt::format("Blob([{}])", fmt::join(v.bytes, ", "));
            }
        },
        v_);
}

void SqlValue::set_text(std::string_view text) {
    if (auto* held = std::get_if<std::string>(&v_)) {
        held->assign(text);
    } else {
        v_ = std::string(text);
    }
}

std::optional<SqlValue> col_value(const Row& row, std::size_t i) {
    if (i >= row.size()) return std::nullopt;
    return row[i];
}

StoreResult<std::string> col_text(const Row& row, std::size_t i) {
    if (i >= row.size()) return std::unexpected(no_column(i));
    if (const auto* t = row[i].as_text()) return *t;
    return std::unexpected(type_error(i, "text", row[i]));
}

StoreResult<std::optional<std::string>> col_opt_text(const Row& row, std::size_t i) {
    // Only SQL NULL gives the empty optional; a missing column is still an error.
    if (i >= row.size()) return std::unexpected(no_column(i));
    if (row[i].is_null()) return std::optional<std::string>();
    if (const auto* t = row[i].as_text()) return std::optional<std::string>(*t);
    return std::unexpected(type_error(i, "text", row[i]));
}

StoreResult<std::int64_t> col_int(const Row& row, std::size_t i) {
    if (i >= row.size()) return std::unexpected(no_column(i));
    if (const auto* n = row[i].as_int()) return *n;
    return std::unexpected(type_error(i, "an integer", row[i]));
}

StoreResult<std::optional<std::int64_t>> col_opt_int(const Row& row, std::size_t i) {
    if (i >= row.size()) return std::unexpected(no_column(i));
    if (row[i].is_null()) return std::optional<std::int64_t>();
    if (const auto* n = row[i].as_int()) return std::optional<std::int64_t>(*n);
    return std::unexpected(type_error(i, "an integer", row[i]));
}

// Any nonzero integer is true. NULL is an error and not false, as col_int refuses it.
StoreResult<bool> col_bool(const Row& row, std::size_t i) {
    auto n = TRY(col_int(row, i));
    return n != 0;
}

StoreResult<std::unique_ptr<Db>> Db::open(const std::string& path) {
    return open_with_flags(
        path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

StoreResult<std::unique_ptr<Db>> Db::open_read_only(const std::string& path) {
    return open_with_flags(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

StoreResult<std::unique_ptr<Db>> Db::open_with_flags(const std::string& path, int flags) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still yields a handle, which holds the message and has to be
        // closed. The message is copied first because it belongs to the handle. Without a handle,
        // closing null does nothing.
        std::string text = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        sqlite3_close_v2(raw);
        return std::unexpected(StoreError::msg(text));
    }
    sqlite3_extended_result_codes(raw, 1);
    return std::unique_ptr<Db>(new Db(raw));
}

Db::~Db() {
    // Statements go first: with one left open, sqlite3_close_v2 would keep the connection alive
    // until it is finalized.
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
}

StoreError Db::last_error() const {
    return StoreError::msg(sqlite3_errmsg(db_));
}

// Sets `cached` to tell release whether to keep the statement or finalize it. The cache never
// evicts: once it holds 256 texts, a new text is compiled at each use, while the held ones are
// still reused.
StoreResult<sqlite3_stmt*> Db::prepare(std::string_view sql, bool& cached) {
    if (auto it = cache_.find(sql); it != cache_.end()) {
        cached = true;
        return it->second;
    }
    sqlite3_stmt* stmt = nullptr;
    cached = cache_.size() < kMaxCachedStatements;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                cached ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(last_error());
    // SQLite reports success with no statement for a text that is blank or only a comment. Checked
    // before the cache insert, so no null pointer gets cached.
    if (stmt == nullptr) return std::unexpected(StoreError::msg("empty statement"));
    if (cached) cache_.emplace(std::string(sql), stmt);
    return stmt;
}

void Db::release(sqlite3_stmt* stmt, bool cached) {
    if (cached) {
        // Reset ends the run but keeps the bindings; they are cleared too, as they point into the
        // caller's params.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    } else {
        sqlite3_finalize(stmt);
    }
}

StoreResult<void> Db::step_rows(std::string_view sql, const Params& params,
                               const std::function<StoreResult<void>(sqlite3_stmt*)>& fn) {
    bool cached = false;
    auto prepared = TRY(prepare(sql, cached));
    sqlite3_stmt* stmt = prepared;
    // Gives the statement back on every way out. The error of a failing return is built before
    // this destructor runs, so release cannot change the message that last_error reads.
    struct Release {
        Db* db;
        sqlite3_stmt* stmt;
        bool cached;
        ~Release() { db->release(stmt, cached); }
    } release{this, stmt, cached};

    for (std::size_t i = 0; i < params.size(); ++i) {
        if (bind_value(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK)
            return std::unexpected(last_error());
    }
    for (;;) {
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) return {};
        if (rc != SQLITE_ROW) return std::unexpected(last_error());
        if (auto ok = fn(stmt); !ok) return ok;
    }
}

StoreResult<std::vector<Row>> Db::query(std::string_view sql, const Params& params) {
    std::vector<Row> rows;
    auto ok = step_rows(sql, params, [&](sqlite3_stmt* stmt) -> StoreResult<void> {
        read_row(stmt, rows.emplace_back());
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return rows;
}

StoreResult<void> Db::each_row(std::string_view sql, const Params& params,
                               const std::function<StoreResult<void>(const Row&)>& fn) {
    Row row;
    return step_rows(sql, params, [&](sqlite3_stmt* stmt) {
        read_row(stmt, row);
        return fn(row);
    });
}

StoreResult<Row> Db::query_row(std::string_view sql, const Params& params) {
    auto row = TRY(query_opt(sql, params));
    if (!row) return std::unexpected(StoreError::no_rows());
    return std::move(*row);
}

StoreResult<std::optional<Row>> Db::query_opt(std::string_view sql, const Params& params) {
    // Reads every row the statement gives and keeps the first, so a query that can match many is
    // cheaper with its own LIMIT 1, as in kHighestVersion.
    auto rows = TRY(query(sql, params));
    if (rows.empty()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows.front()));
}

StoreResult<std::int64_t> Db::first_int(std::string_view sql, const Params& params) {
    auto row = TRY(query_row(sql, params));
    return col_int(row, 0);
}

// The count is SQLite's for the last INSERT, UPDATE or DELETE, without rows changed by triggers or
// foreign key actions. A WHERE that matches nothing gives 0, which purge and apply_reseal rely on.
// After another kind of statement it is still the count of an earlier one.
StoreResult<std::int64_t> Db::execute(std::string_view sql, const Params& params) {
    TRY(query(sql, params));
    return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

StoreResult<void> Db::exec_sql(std::string_view sql) {
    std::string text(sql);
    char* message = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string error = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(StoreError::msg(error));
    }
    return {};
}

std::int64_t Db::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}

StoreResult<DbStamp> Db::stamp() {
    DbStamp stamp;
    // data_version moves only for commits of other connections. This connection's own writes show
    // in the total change count, which also includes rows of transactions later rolled back, so
    // stamps can differ over equal contents.
    stamp.data_version = TRY(first_int("PRAGMA data_version"));
    stamp.schema_version = TRY(first_int("PRAGMA schema_version"));
    stamp.changes = sqlite3_total_changes64(db_);
    stamp.overwritten = overwritten_;
    return stamp;
}

StoreResult<RollbackUnlessDone> RollbackUnlessDone::begin(Db& db, std::string_view begin_sql) {
    // If BEGIN fails, no guard is made and no ROLLBACK is sent. SQLite does not nest BEGIN, so a
    // second guard on a connection with an open transaction ends here.
    TRY(db.exec_sql(begin_sql));
    return RollbackUnlessDone(db);
}

RollbackUnlessDone::~RollbackUnlessDone() {
    if (db_ != nullptr && !done_) (void)db_->exec_sql("ROLLBACK");
}

StoreResult<void> RollbackUnlessDone::commit() {
    auto ok = db_->exec_sql("COMMIT");
    // A COMMIT that fails, for example as busy, leaves done_ false, so the destructor still rolls
    // back.
    if (ok) done_ = true;
    return ok;
}

}  // namespace brelin
