#pragma once
// The small layer every SQLite statement of the library runs on: one connection with a cache of prepared
// statements, SQL values, read rows, typed column getters with fixed error texts, and the transaction guard.
// Not thread-safe: the store's connection lock serialises all use (see sqlite_store.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/try.hpp"
#include "store/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace brelin {

// A name as SQL can hold it: without NUL characters, at which a statement's text ends.
std::string identifier_name(std::string_view name);

// A name written into a statement as an SQL identifier: identifier_name(name) in double quotes, each quote
// inside doubled, so that it can only ever be a name. Every identifier that does not come from this program's
// own text goes through here.
std::string quote_identifier(std::string_view name);

struct Blob {
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQL value as bound to a parameter or read from a column.
class SqlValue {
  public:
    using Variant = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    SqlValue() = default;  // Null
    SqlValue(std::nullptr_t) {}
    SqlValue(std::int64_t v) : v_(v) {}
    SqlValue(int v) : v_(std::int64_t{v}) {}
    SqlValue(std::uint32_t v) : v_(std::int64_t{v}) {}
    SqlValue(bool v) : v_(std::int64_t{v ? 1 : 0}) {}
    SqlValue(double v) : v_(v) {}
    SqlValue(std::string v) : v_(std::move(v)) {}
    SqlValue(std::string_view v) : v_(std::string(v)) {}
    SqlValue(const char* v) : v_(std::string(v)) {}
    SqlValue(Blob v) : v_(std::move(v)) {}
    template <typename T>
    SqlValue(const std::optional<T>& v) {
        if (v) *this = SqlValue(*v);
    }

    const Variant& get() const { return v_; }
    bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
    const std::int64_t* as_int() const { return std::get_if<std::int64_t>(&v_); }
    const std::string* as_text() const { return std::get_if<std::string>(&v_); }
    // Makes this value the text, reusing the storage of a text it already holds.
    void set_text(std::string_view text);

    // Null, Int(5), Real(1.5), Text("abc"), Blob([1, 2]).
    std::string debug() const;

    friend bool operator==(const SqlValue&, const SqlValue&) = default;

  private:
    Variant v_;
};

using Row = std::vector<SqlValue>;
using Params = std::vector<SqlValue>;

// Column getters (index from 0). Errors: "no column 15", "column 4: expected text, found Null".
std::optional<SqlValue> col_value(const Row& row, std::size_t i);
StoreResult<std::string> col_text(const Row& row, std::size_t i);
StoreResult<std::optional<std::string>> col_opt_text(const Row& row, std::size_t i);
StoreResult<std::int64_t> col_int(const Row& row, std::size_t i);
StoreResult<std::optional<std::int64_t>> col_opt_int(const Row& row, std::size_t i);
StoreResult<bool> col_bool(const Row& row, std::size_t i);

// What tells whether a database may have changed since: the commits of other connections (of other
// processes too), the rows this connection changed, its schema changes and the copies written over it.
// Equal stamps, taken on one connection, mean unchanged contents.
struct DbStamp {
    std::int64_t data_version = 0;
    std::int64_t schema_version = 0;
    std::int64_t changes = 0;
    std::uint64_t overwritten = 0;

    friend bool operator==(const DbStamp&, const DbStamp&) = default;
};

// One open SQLite connection.
class Db {
  public:
    // Opens read-write, creating the file, with URI names and no SQLite-level mutex.
    static StoreResult<std::unique_ptr<Db>> open(const std::string& path);
    // Opens an existing file read-only; the name is a plain path, never a URI.
    static StoreResult<std::unique_ptr<Db>> open_read_only(const std::string& path);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    sqlite3* raw() const { return db_; }

    // Every row of a statement, in row order.
    StoreResult<std::vector<Row>> query(std::string_view sql, const Params& params = {});
    // Hands each row of a statement to `fn` as it is read, so that no more than one row is held at a time.
    // The same `Row` is refilled for every row: `fn` copies what it keeps. `fn` must not run this same
    // statement again. A failure of `fn` stops the statement and is the answer.
    StoreResult<void> each_row(std::string_view sql, const Params& params,
                               const std::function<StoreResult<void>(const Row&)>& fn);
    // The first row; NoRows when there is none.
    StoreResult<Row> query_row(std::string_view sql, const Params& params = {});
    // The first row, or none.
    StoreResult<std::optional<Row>> query_opt(std::string_view sql, const Params& params = {});
    // `col_int` 0 of the first row; NoRows when there is none.
    StoreResult<std::int64_t> first_int(std::string_view sql, const Params& params = {});
    // Runs one statement that gives no rows; answers the number of rows it changed.
    StoreResult<std::int64_t> execute(std::string_view sql, const Params& params = {});
    // Runs a batch of statements without parameters.
    StoreResult<void> exec_sql(std::string_view sql);
    std::int64_t last_insert_rowid() const;

    // Taken before reading what is kept against it: a change made while the reading runs then makes the
    // next stamp differ.
    StoreResult<DbStamp> stamp();
    // Called after the database was written other than through statements (a backup copied over it).
    void mark_overwritten() { ++overwritten_; }

    // The error of the last failed call on this connection, as a store error.
    StoreError last_error() const;

  private:
    explicit Db(sqlite3* db) : db_(db) {}
    static StoreResult<std::unique_ptr<Db>> open_with_flags(const std::string& path, int flags);
    struct Stmt;
    StoreResult<sqlite3_stmt*> prepare(std::string_view sql, bool& cached);
    StoreResult<void> step_rows(std::string_view sql, const Params& params,
                                const std::function<StoreResult<void>(sqlite3_stmt*)>& fn);
    void release(sqlite3_stmt* stmt, bool cached);

    sqlite3* db_ = nullptr;
    std::uint64_t overwritten_ = 0;
    std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Guards a write of several statements: "BEGIN IMMEDIATE" when made, "ROLLBACK" (its failure ignored) when
// it goes out of scope before `commit` succeeded.
class RollbackUnlessDone {
  public:
    static StoreResult<RollbackUnlessDone> begin(Db& db, std::string_view begin_sql = "BEGIN IMMEDIATE");
    RollbackUnlessDone(RollbackUnlessDone&& other) noexcept : db_(other.db_), done_(other.done_) {
        other.db_ = nullptr;
    }
    RollbackUnlessDone(const RollbackUnlessDone&) = delete;
    RollbackUnlessDone& operator=(const RollbackUnlessDone&) = delete;
    RollbackUnlessDone& operator=(RollbackUnlessDone&&) = delete;
    ~RollbackUnlessDone();

    StoreResult<void> commit();

  private:
    explicit RollbackUnlessDone(Db& db) : db_(&db) {}
    Db* db_;
    bool done_ = false;
};

}  // namespace brelin
