// Library transfer: exporting the library into a new file, replacing it with another library file, and
// merging another library file into it.

#include "store/sqlite/transfer.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "store/sqlite/schema.hpp"
#include "store/sqlite/text_cache.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kMergeReadLimit = std::chrono::seconds(300);
constexpr auto kMergeWriteLimit = std::chrono::seconds(120);
constexpr int kBackupPagesPerStep = 256;
// A backup step that finds the database busy is repeated; another process holding it for this long fails
// the copy instead of hanging.
constexpr auto kBackupBusyLimit = std::chrono::seconds(30);
constexpr int kBackupBusyPauseMs = 5;

constexpr std::string_view kUserVersion = "PRAGMA user_version";
constexpr std::string_view kPageSize = "PRAGMA page_size";
constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
constexpr std::string_view kCountAppsTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'apps'";
constexpr std::string_view kCountViews = "SELECT count(*) FROM sqlite_master WHERE type = 'view'";
constexpr std::string_view kTriggersAndViews =
    "SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view') ORDER BY name";
constexpr std::string_view kTableColumns = "SELECT name FROM pragma_table_info(?1, 'main') ORDER BY cid";
constexpr std::string_view kVacuumInto = "VACUUM INTO ?1";
constexpr std::string_view kAttachExport = "ATTACH DATABASE ?1 AS export";

// The owner's tables of an export, after `categories`, in the order they are copied.
constexpr std::string_view kOwnerTables[] = {
    "vfolders",         "apps",    "prompts", "turns",      "vfiles",
    "allowed_hosts",    "folders", "meta",    "connectors", "connector_values",
    "connector_plugins"};

struct Link {
    std::string_view table;
    std::string_view column;
    std::string_view parent;
};
// Tables whose rows belong to the owner through their parent row.
constexpr Link kChildTables[] = {{"app_versions", "app_id", "apps"},
                                 {"app_windows", "app_id", "apps"},
                                 {"app_thumbs", "app_id", "apps"},
                                 {"vfile_data", "file_id", "vfiles"}};
// References that may name another owner's rows, cleared in an export.
constexpr Link kClearedLinks[] = {{"turns", "app_id", "apps"},
                                  {"turns", "prompt_id", "prompts"},
                                  {"prompts", "app_id", "apps"},
                                  {"prompts", "root_id", "prompts"}};

StoreError msg(std::string_view text) {
    return StoreError::msg(std::string(text));
}

std::optional<std::int64_t> int_of(const SqlValue& value) {
    if (const auto* n = value.as_int()) return *n;
    return std::nullopt;
}

// Removes a temporary database file and SQLite's companion files when it goes out of scope.
class TempDbFile {
  public:
    explicit TempDbFile(fs::path path) : path_(std::move(path)) {}
    ~TempDbFile() {
        if (path_.empty()) return;
        std::error_code ec;
        for (std::string_view suffix : {"", "-journal", "-wal", "-shm"})
            fs::remove(fs::path(path_.string() + std::string(suffix)), ec);
    }
    TempDbFile(const TempDbFile&) = delete;
    TempDbFile& operator=(const TempDbFile&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Copies a file the person chose into a new file of this program that only they can read, from its first
// byte on (the copy holds their library). `to` must not exist.
StoreResult<void> copy_private(const fs::path& from, const fs::path& to) {
    if (auto copied = copy_to_new_file(from, to, 0600); !copied)
        return std::unexpected(StoreError::msg(copied.error().text()));
    return {};
}

// Makes an empty file that only the person can read; `path` must not exist.
StoreResult<void> create_private(const fs::path& path) {
    auto made = create_file_if_missing(path, 0600);
    if (!made) return std::unexpected(StoreError::msg(made.error().text()));
    if (!*made) return std::unexpected(StoreError::msg(errno_text(EEXIST)));
    return {};
}

// Puts a finished temporary file in the place of `dest` once it and its new name are safely on disk.
StoreResult<void> move_into_place(const fs::path& tmp, const fs::path& dest) {
    if (auto moved = brelin::move_into_place(tmp, dest, Durability::file_and_name); !moved)
        return std::unexpected(StoreError::msg(moved.error().text()));
    return {};
}

// A new name in the folder of `dest` for the file that will become `dest`.
StoreResult<std::pair<fs::path, fs::path>> temp_beside(const std::string& dest) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(dest), ec);
    if (ec) return std::unexpected(StoreError::msg(ec.message()));
    return std::pair{absolute, temp_path_beside(absolute)};
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

StoreResult<void> fill_export(Db& db) {
    auto tx = TRY(RollbackUnlessDone::begin(db));
    // Foreign keys are checked at the commit, so the tables can be filled in any order.
    if (auto ok = db.exec_sql("PRAGMA defer_foreign_keys = ON"); !ok) return ok;
    if (auto ok = copy_rows_into_export(db, "categories", "1"); !ok) return ok;
    for (std::string_view table : kOwnerTables) {
        if (auto ok = copy_rows_into_export(db, table, "owner = owner()"); !ok) return ok;
    }
    for (const Link& child : kChildTables) {
        const std::string condition =
            fmt::format("{} IN (SELECT id FROM main.{} WHERE owner = owner())", child.column, child.parent);
        if (auto ok = copy_rows_into_export(db, child.table, condition); !ok) return ok;
    }
    // Requests and turns that pointed at another owner's rows keep their data without the link.
    for (const Link& link : kClearedLinks) {
        const std::string sql =
            fmt::format("UPDATE export.{0} SET {1} = NULL WHERE {1} NOT IN (SELECT id FROM export.{2})",
                        link.table, link.column, link.parent);
        if (auto ok = db.exec_sql(sql); !ok) return ok;
    }
    return tx.commit();
}

// Writes the current owner's rows into a new library file at `file`.
StoreResult<void> export_owner_rows(Db& db, const std::string& file) {
    {
        auto out = TRY(Db::open(file));
        if (auto ok = create_schema(*out); !ok) return ok;
        if (auto ok = out->exec_sql("PRAGMA journal_mode = DELETE"); !ok) return ok;
    }
    TRY(db.execute(kAttachExport, {file}));
    auto filled = fill_export(db);
    auto detached = db.exec_sql("DETACH DATABASE export");
    if (!filled) return filled;
    return detached;
}

// Copies the whole database of `from` over the main database of `into` with SQLite's online backup. On a
// failure `into` is left as it was.
StoreResult<void> copy_database(Db& from, Db& into) {
    auto from_size = TRY(from.first_int(kPageSize));
    auto into_size = TRY(into.first_int(kPageSize));
    auto mode_row = TRY(into.query_row(kJournalMode));
    auto mode = col_text(mode_row, 0);
    if (!mode) return std::unexpected(mode.error());
    // A database in WAL mode cannot take pages of another size; it leaves WAL mode for the copy.
    const bool leave_wal = from_size != into_size && *mode == "wal";
    if (leave_wal) {
        if (auto ok = into.exec_sql("PRAGMA journal_mode = DELETE"); !ok) return ok;
    }

    sqlite3_backup* backup = sqlite3_backup_init(into.raw(), "main", from.raw(), "main");
    if (backup == nullptr) return std::unexpected(into.last_error());
    int rc = SQLITE_OK;
    auto busy_since = std::optional<Clock::time_point>();
    for (;;) {
        rc = sqlite3_backup_step(backup, kBackupPagesPerStep);
        if (rc == SQLITE_OK) {
            busy_since.reset();
            continue;
        }
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
        if (!busy_since) busy_since = Clock::now();
        if (Clock::now() - *busy_since > kBackupBusyLimit) break;
        sqlite3_sleep(kBackupBusyPauseMs);
    }
    int finished = sqlite3_backup_finish(backup);
    into.mark_overwritten();  // even a failed copy may have written pages
    StoreResult<void> result;
    if (rc != SQLITE_DONE || finished != SQLITE_OK) {
        int code = rc != SQLITE_DONE ? rc : finished;
        result = std::unexpected(StoreError::msg(
            sqlite3_errcode(into.raw()) != SQLITE_OK ? sqlite3_errmsg(into.raw()) : sqlite3_errstr(code)));
    }
    if (leave_wal) {
        if (auto ok = into.exec_sql("PRAGMA journal_mode = WAL"); !ok && result) result = ok;
    }
    return result;
}

// A replaced library is this program's own from now on: its triggers and views are dropped (a file from
// elsewhere could carry any), and the schema batch puts back the library's own triggers and migrates it.
StoreResult<void> adopt_replaced(Db& db) {
    auto rows = db.query(kTriggersAndViews);
    if (!rows) return std::unexpected(rows.error());
    for (const Row& row : *rows) {
        auto type = col_text(row, 0);
        auto name = col_text(row, 1);
        if (!type || !name) return std::unexpected(StoreError::msg(std::string(kNotLibraryText)));
        const std::string sql = fmt::format("DROP {} IF EXISTS {}", *type == "view" ? "VIEW" : "TRIGGER",
                                            quote_identifier(*name));
        if (auto ok = db.exec_sql(sql); !ok) return ok;
    }
    // Its index of words is made again from its rows rather than believed (its triggers are gone).
    return create_schema(db);
}

// The shape of one table: its columns (name → declared type, not null, default, primary key place, hidden),
// foreign keys, the column lists of its unique indexes, and whether its statement has a CHECK or GENERATED
// clause.
struct TableShape {
    std::map<std::string, std::string> columns;
    std::set<std::string> foreign_keys;
    std::set<std::string> unique;
    std::string virtual_sql;  // the normalised statement of a virtual table, empty for others
    bool checks = false;
    friend bool operator==(const TableShape&, const TableShape&) = default;
};

constexpr std::string_view kTables =
    "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "ORDER BY name";
constexpr std::string_view kColumnsOf =
    "SELECT name, upper(type), \"notnull\", coalesce(dflt_value, ''), pk, hidden FROM pragma_table_xinfo(?1) "
    "ORDER BY name";
constexpr std::string_view kForeignKeysOf =
    "SELECT \"table\", \"from\", coalesce(\"to\", ''), on_update, on_delete FROM pragma_foreign_key_list(?1) "
    "ORDER BY id, seq";
constexpr std::string_view kUniqueIndexesOf =
    "SELECT l.name, group_concat(coalesce(i.name, '<expr>'), ',') FROM pragma_index_list(?1) l "
    "JOIN pragma_index_info(l.name) i WHERE l.\"unique\" = 1 GROUP BY l.name ORDER BY l.name";

std::string row_text(const Row& row) {
    std::string out;
    for (const SqlValue& v : row) out += v.debug() + "|";
    return out;
}

// Lower case with white space runs made one space: how two statements are compared.
std::string normalised_sql(std::string_view sql) {
    std::string out;
    bool space = false;
    for (char c : sql) {
        const bool white = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (white) {
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    return out;
}

bool has_word(const std::string& sql, std::string_view word) {
    for (std::size_t at = sql.find(word); at != std::string::npos; at = sql.find(word, at + 1)) {
        auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
        const bool starts = at == 0 || !letter(sql[at - 1]);
        const bool ends = at + word.size() >= sql.size() || !letter(sql[at + word.size()]);
        if (starts && ends) return true;
    }
    return false;
}

// The tables of a library file and their shapes; table names come from the file and are only ever bound.
StoreResult<std::map<std::string, TableShape>> table_shapes(Db& db) {
    auto tables = TRY(db.query(kTables));
    std::map<std::string, TableShape> shapes;
    for (const Row& table : tables) {
        auto name = col_text(table, 0);
        auto sql = col_opt_text(table, 1);
        if (!name || !sql) return std::unexpected(msg(kNotLibraryText));
        TableShape shape;
        const std::string statement = normalised_sql(sql->value_or(""));
        if (statement.starts_with("create virtual table")) {
            shape.virtual_sql = statement;
        } else {
            shape.checks = has_word(statement, "check") || has_word(statement, "generated");
            auto columns = db.query(kColumnsOf, {*name});
            if (!columns) return std::unexpected(columns.error());
            for (const Row& c : *columns) shape.columns.emplace(row_text({c[0]}), row_text(c));
            auto keys = TRY(db.query(kForeignKeysOf, {*name}));
            for (const Row& k : keys) shape.foreign_keys.insert(row_text(k));
            auto unique = db.query(kUniqueIndexesOf, {*name});
            if (!unique) return std::unexpected(unique.error());
            for (const Row& u : *unique) shape.unique.insert(row_text({u[1]}));
        }
        shapes.emplace(*name, std::move(shape));
    }
    return shapes;
}

// Whether every stored value has the type its column declares (NULL only where allowed).
StoreResult<bool> values_fit_columns(Db& db, const std::map<std::string, TableShape>& shapes) {
    for (const auto& [table, shape] : shapes) {
        if (!shape.virtual_sql.empty() || table.starts_with("apps_fts")) continue;
        auto columns = TRY(db.query(
            "SELECT name, upper(type), \"notnull\" FROM pragma_table_info(?1) ORDER BY cid", {table}));
        std::string condition;
        for (const Row& c : columns) {
            auto name = col_text(c, 0);
            auto type = col_text(c, 1);
            auto not_null = col_int(c, 2);
            if (!name || !type || !not_null) return false;
            std::string allowed = *type == "INTEGER" ? "'integer'"
                                  : *type == "TEXT"  ? "'text'"
                                                     : "'blob', 'text'";
            if (*not_null == 0) allowed += ", 'null'";
            if (!condition.empty()) condition += " AND ";
            condition += fmt::format("typeof({}) IN ({})", quote_identifier(*name), allowed);
        }
        if (condition.empty()) continue;
        auto bad = TRY(db.first_int(
            fmt::format("SELECT count(*) FROM {} WHERE NOT ({})", quote_identifier(table), condition)));
        if (bad > 0) return false;
    }
    return true;
}

// A library file is taken whole only when, brought up to this program's schema, it has exactly that schema
// (the library's tables with the same columns and types and no other constraints; a further table of its
// own without foreign keys may stay) and values of the declared types.
StoreResult<void> check_library_shape(Db& file) {
    auto reference_db = TRY(Db::open(":memory:"));
    if (auto ok = create_schema(*reference_db); !ok) return ok;
    auto reference = TRY(table_shapes(*reference_db));
    auto shapes = table_shapes(file);
    if (!shapes) return std::unexpected(msg(kNotLibraryText));
    for (const auto& [name, shape] : *shapes) {
        auto expected = reference.find(name);
        // A table of its own may stay in the file, as long as it ties nothing of the library's down.
        const bool fits =
            expected == reference.end() ? shape.foreign_keys.empty() : shape == expected->second;
        if (!fits) return std::unexpected(msg(kNotLibraryText));
    }
    for (const auto& [name, shape] : reference) {
        if (!shapes->contains(name)) return std::unexpected(msg(kNotLibraryText));
    }
    auto fit = values_fit_columns(file, *shapes);
    if (!fit || !*fit) return std::unexpected(msg(kNotLibraryText));
    return {};
}

// The other library as this one would become: copied (as `replace` copies it) into a private temporary
// file, brought up to the schema there, and held to it, before anything of the library changes.
StoreResult<void> check_replacement(Db& other, const std::string& library) {
    TempDbFile probe(transfer_copy_path(library, "check"));
    if (probe.path().empty()) return std::unexpected(StoreError::msg(errno_text(ENOENT)));
    if (auto ok = create_private(probe.path()); !ok) return ok;
    auto db = TRY(Db::open(probe.path().string()));
    if (auto ok = copy_database(other, *db); !ok) return ok;
    if (auto ok = harden_untrusted(*db); !ok) return ok;
    if (auto ok = adopt_replaced(*db); !ok) return std::unexpected(msg(kNotLibraryText));
    return check_library_shape(*db);
}

constexpr std::string_view kAppColumns =
    "SELECT name, upper(type), \"notnull\" FROM pragma_table_info('apps') WHERE name NOT IN ('id', 'owner') "
    "ORDER BY cid";
constexpr std::string_view kReadThumbs = "SELECT app_id, data, rev FROM app_thumbs ORDER BY app_id";
constexpr std::string_view kReadVersions =
    "SELECT app_id, version, kind, request, prompt, title, html, html_bytes, sha256, lines_added, "
    "lines_removed, provider, model, restored_from, created_at, deleted_at FROM app_versions "
    "ORDER BY app_id, version";
constexpr std::string_view kReadWindows =
    "SELECT app_id, idx, title, html FROM app_windows ORDER BY app_id, idx";
constexpr std::string_view kReadPrompts =
    "SELECT id, text, app_id, from_cache, created_at FROM prompts ORDER BY id";
constexpr std::string_view kReadRoots =
    "SELECT id, root_id FROM prompts WHERE root_id IS NOT NULL ORDER BY id";
constexpr std::string_view kTurnColumns =
    "prompt_id, app_id, provider, model, effort, source, fresh, outcome, started_at, duration_ms, wait_ms, "
    "lookup_ms, first_token_ms, steps, tool_calls, renders, html_bytes, input_tokens, output_tokens, "
    "cache_read, cache_write, system_prompt, prompt_sections, prompt_hash, prompt_misses, tools_unused, "
    "tools_offered, tools_called, tools_granted, tool_requests";
constexpr std::size_t kTurnColumnCount = 30;
constexpr std::string_view kReadHosts = "SELECT host, created_at FROM allowed_hosts ORDER BY owner, host";
constexpr std::string_view kReadFolders = "SELECT name, path, created_at FROM folders ORDER BY owner, name";
constexpr std::string_view kReadVFolders =
    "SELECT id, parent_id, name, created_at, updated_at FROM vfolders ORDER BY id";
constexpr std::string_view kReadVFiles =
    "SELECT f.name, f.mime, f.size, f.sha256, f.description, f.tags, f.source, f.source_path, "
    "f.original_modified_at, f.created_at, f.updated_at, f.last_opened_at, f.open_count, d.data, f.folder_id "
    "FROM vfiles f JOIN vfile_data d ON d.file_id = f.id ORDER BY f.id";
constexpr std::string_view kReadVault =
    "SELECT key, value FROM meta WHERE key LIKE 'vault\\_%' ESCAPE '\\' ORDER BY owner, key";
constexpr std::string_view kReadConnectors =
    "SELECT id, enabled, updated_at FROM connectors ORDER BY owner, id";
constexpr std::string_view kReadValues =
    "SELECT connector, key, value, secret FROM connector_values ORDER BY owner, connector, key";
constexpr std::string_view kReadPlugins =
    "SELECT id, hash, approved_at FROM connector_plugins ORDER BY owner, id";

// Whether each value has the type its letter asks for: i integer, I integer or NULL, t text, T text or
// NULL, d bytes (blob or text), * anything (ids that the merge checks itself).
bool fits(const Row& row, std::string_view types) {
    if (row.size() != types.size()) return false;
    for (std::size_t i = 0; i < row.size(); ++i) {
        const SqlValue& v = row[i];
        const bool is_int = v.as_int() != nullptr;
        const bool is_text = v.as_text() != nullptr;
        bool ok = true;
        switch (types[i]) {
            case 'i':
                ok = is_int;
                break;
            case 'I':
                ok = is_int || v.is_null();
                break;
            case 't':
                ok = is_text;
                break;
            case 'T':
                ok = is_text || v.is_null();
                break;
            case 'd':
                ok = is_text || std::holds_alternative<Blob>(v.get());
                break;
            default:
                break;
        }
        if (!ok) return false;
    }
    return true;
}

// One table of the file as a merge reads it, with the types its values must have (see fits()).
struct FileRead {
    std::string_view sql;
    std::string_view types;
};

constexpr FileRead kFileThumbs{kReadThumbs, "*tT"};
constexpr FileRead kFileVersions{kReadVersions, "*itttttitiiTTIiI"};
constexpr FileRead kFileWindows{kReadWindows, "*itt"};
constexpr FileRead kFilePrompts{kReadPrompts, "*t*ii"};
constexpr FileRead kFileRoots{kReadRoots, "**"};
constexpr FileRead kFileHosts{kReadHosts, "ti"};
constexpr FileRead kFileFolders{kReadFolders, "tti"};
constexpr FileRead kFileVFolders{kReadVFolders, "**tii"};
constexpr FileRead kFileVFiles{kReadVFiles, "ttittttTIiiIid*"};
constexpr FileRead kFileVault{kReadVault, "tt"};
constexpr FileRead kFileConnectors{kReadConnectors, "tii"};
constexpr FileRead kFileValues{kReadValues, "ttti"};
constexpr FileRead kFilePlugins{kReadPlugins, "tti"};

const FileRead& file_turns() {
    static const std::string sql = fmt::format("SELECT {} FROM turns ORDER BY id", kTurnColumns);
    static const FileRead read{sql, "**TTTtitiiiiIiiiiiiiiTTTTTTTTT"};
    return read;
}

// How a merge reads and writes apps: every column of `apps` in the library but the id and the owner (a
// person's app keeps its category, description, citations, completion and the rest), read from the file
// after its id, with the types the columns declare.
struct AppColumns {
    std::string select;
    std::string insert;
    std::string types;
    std::size_t count = 0;
    std::size_t prompt = 0, html = 0, created_at = 0;  // places in a read row
};

StoreResult<AppColumns> app_columns(Db& db) {
    auto rows = TRY(db.query(kAppColumns));
    AppColumns out;
    out.types = "*";
    std::string names;
    std::string marks;
    for (const Row& row : rows) {
        const std::string name = TRY(col_text(row, 0));
        const std::string type = TRY(col_text(row, 1));
        const bool not_null = TRY(col_int(row, 2)) != 0;
        ++out.count;
        if (name == "prompt") out.prompt = out.count;
        if (name == "html") out.html = out.count;
        if (name == "created_at") out.created_at = out.count;
        names += ", " + quote_identifier(name);
        marks += fmt::format(", ?{}", out.count);
        out.types += type == "INTEGER" ? (not_null ? 'i' : 'I')
                     : type == "TEXT"  ? (not_null ? 't' : 'T')
                                       : '*';
    }
    if (out.prompt == 0 || out.html == 0 || out.created_at == 0) return std::unexpected(msg(kNotLibraryText));
    out.select = fmt::format("SELECT id{} FROM apps ORDER BY id", names);
    out.insert = fmt::format("INSERT INTO apps(owner{}) VALUES (owner(){})", names, marks);
    return out;
}

// Hands the file's rows to `fn` one at a time. A value of another type than the library keeps in its column
// would make the person's lists unreadable once merged: such a file is refused whole.
StoreResult<void> each_file_row(Db& file, const FileRead& read,
                                const std::function<StoreResult<void>(const Row&)>& fn) {
    return file.each_row(read.sql, {}, [&](const Row& row) -> StoreResult<void> {
        if (!fits(row, read.types)) return std::unexpected(msg(kNotLibraryText));
        return fn(row);
    });
}

// Brings the file up to the schema and checks every value a merge takes from it, before the library is
// locked; the merge then reads the rows again one at a time as it writes them, so that a file of any size
// is merged in bounded memory.
StoreResult<void> check_library_file(Db& file) {
    TRY(create_schema(file));
    auto columns = TRY(app_columns(file));
    const FileRead apps{columns.select, columns.types};
    for (const FileRead* read : {&apps, &kFileThumbs, &kFileVersions, &kFileWindows, &kFilePrompts,
                                 &kFileRoots, &file_turns(), &kFileHosts, &kFileFolders, &kFileVFolders,
                                 &kFileVFiles, &kFileVault, &kFileConnectors, &kFileValues, &kFilePlugins}) {
        if (auto ok = each_file_row(file, *read, [](const Row&) -> StoreResult<void> { return {}; }); !ok)
            return ok;
    }
    return {};
}

constexpr std::string_view kFindApp =
    "SELECT id FROM apps WHERE owner = owner() AND created_at = ?1 AND prompt = ?2 AND html = ?3 LIMIT 1";
constexpr std::string_view kMergeThumb = "INSERT INTO app_thumbs(app_id, data, rev) VALUES (?1, ?2, ?3)";
constexpr std::string_view kMergeVersion =
    "INSERT INTO app_versions(app_id, version, kind, request, prompt, title, html, html_bytes, sha256, "
    "lines_added, lines_removed, provider, model, restored_from, created_at, deleted_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";
constexpr std::string_view kMergeWindow =
    "INSERT INTO app_windows(app_id, idx, title, html) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kFindPrompt =
    "SELECT id FROM prompts WHERE owner = owner() AND text = ?1 AND created_at = ?2 LIMIT 1";
constexpr std::string_view kMergePrompt =
    "INSERT INTO prompts(owner, text, app_id, from_cache, created_at) VALUES (owner(), ?1, ?2, ?3, ?4)";
constexpr std::string_view kMergeRoot = "UPDATE prompts SET root_id = ?2 WHERE id = ?1 AND root_id IS NULL";
constexpr std::string_view kFindTurn =
    "SELECT count(*) FROM turns WHERE owner = owner() AND started_at = ?1 AND duration_ms = ?2 "
    "AND output_tokens = ?3 AND source = ?4";
constexpr std::string_view kMergeHost =
    "INSERT INTO allowed_hosts(owner, host, created_at) VALUES (owner(), ?1, ?2) ON CONFLICT DO NOTHING";
constexpr std::string_view kMergeFolder =
    "INSERT INTO folders(owner, name, path, created_at) VALUES (owner(), ?1, ?2, ?3) ON CONFLICT DO NOTHING";
constexpr std::string_view kFindVFolder =
    "SELECT id FROM vfolders WHERE owner = owner() AND coalesce(parent_id, 0) = coalesce(?1, 0) AND name = "
    "?2";
constexpr std::string_view kMergeVFolder =
    "INSERT INTO vfolders(owner, parent_id, name, created_at, updated_at) VALUES (owner(), ?1, ?2, ?3, ?4)";
constexpr std::string_view kFindVFile =
    "SELECT count(*) FROM vfiles WHERE owner = owner() AND sha256 = ?1 AND name = ?2 "
    "AND coalesce(folder_id, 0) = coalesce(?3, 0)";
constexpr std::string_view kMergeVFile =
    "INSERT INTO vfiles(owner, name, mime, size, sha256, description, tags, source, source_path, "
    "original_modified_at, created_at, updated_at, last_opened_at, open_count, folder_id) "
    "VALUES (owner(), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";
constexpr std::string_view kMergeVFileData = "INSERT INTO vfile_data(file_id, data) VALUES (?1, ?2)";
constexpr std::string_view kOwnConnectors = "SELECT count(*) FROM connectors WHERE owner = owner()";
constexpr std::string_view kOwnVault =
    "SELECT key, value FROM meta WHERE owner = owner() AND key LIKE 'vault\\_%' ESCAPE '\\' ORDER BY key";
// Rows of several owners in one file can share a connector id; the first one is taken.
constexpr std::string_view kMergeConnector =
    "INSERT INTO connectors(owner, id, enabled, updated_at) VALUES (owner(), ?1, ?2, ?3) ON CONFLICT DO "
    "NOTHING";
constexpr std::string_view kMergeValue =
    "INSERT INTO connector_values(owner, connector, key, value, secret) VALUES (owner(), ?1, ?2, ?3, ?4) "
    "ON CONFLICT DO NOTHING";
constexpr std::string_view kMergePlugin =
    "INSERT INTO connector_plugins(owner, id, hash, approved_at) VALUES (owner(), ?1, ?2, ?3) "
    "ON CONFLICT DO NOTHING";

Params params_of(const Row& row, std::size_t from, std::size_t to) {
    Params p;
    p.reserve(to - from);
    for (std::size_t i = from; i < to && i < row.size(); ++i) p.push_back(row[i]);
    return p;
}

std::string_view bytes_of(const SqlValue& value) {
    if (const std::string* text = value.as_text()) return *text;
    if (const auto* blob = std::get_if<Blob>(&value.get()))
        return std::string_view(reinterpret_cast<const char*>(blob->bytes.data()), blob->bytes.size());
    return {};
}

// What opens the secrets of a library: the key of its password (told by its salt and check value) or, with
// no password, the key of the computer's keychain. A file whose owners disagree has none.
std::optional<std::string> vault_identity(const std::vector<Row>& rows) {
    std::map<std::string, std::string> entries;
    for (const Row& row : rows) {
        auto key = col_text(row, 0);
        auto value = col_text(row, 1);
        if (!key || !value) return std::nullopt;
        auto [it, added] = entries.emplace(*key, *value);
        if (!added && it->second != *value) return std::nullopt;
    }
    if (entries["vault_mode"] != "password") return std::string("keychain");
    return "password\n" + entries["vault_salt"] + "\n" + entries["vault_check"];
}

SqlValue mapped(const SqlValue& id, const std::map<std::int64_t, std::int64_t>& map) {
    if (auto n = int_of(id)) {
        if (auto it = map.find(*n); it != map.end()) return SqlValue(it->second);
    }
    return SqlValue();
}

// Writes the file's rows into the library, reading them from the file one at a time.
class MergeWriter {
  public:
    MergeWriter(Db& db, Db& file, Clock::time_point deadline) : db_(db), file_(file), deadline_(deadline) {}

    StoreResult<MergeSummary> run() {
        auto tx = TRY(RollbackUnlessDone::begin(db_));
        for (auto step : {&MergeWriter::apps, &MergeWriter::thumbs, &MergeWriter::versions,
                          &MergeWriter::windows, &MergeWriter::prompts, &MergeWriter::roots,
                          &MergeWriter::turns, &MergeWriter::hosts_and_folders, &MergeWriter::vfolders,
                          &MergeWriter::vfiles, &MergeWriter::connectors}) {
            if (auto ok = (this->*step)(); !ok) {
                if (Clock::now() >= deadline_) return std::unexpected(msg(kMergeTooMuchText));
                return std::unexpected(ok.error());
            }
        }
        TRY(tx.commit());
        return summary_;
    }

  private:
    using RowFn = std::function<StoreResult<void>(const Row&)>;

    StoreResult<void> in_time() const {
        if (Clock::now() >= deadline_) return std::unexpected(msg(kMergeTooMuchText));
        return {};
    }

    // Each row of the file's table, with the time limit checked before each.
    StoreResult<void> each(const FileRead& read, const RowFn& fn) {
        return each_file_row(file_, read, [&](const Row& row) -> StoreResult<void> {
            if (auto ok = in_time(); !ok) return ok;
            return fn(row);
        });
    }

    // Runs `sql` once for each row with the row's first `columns` values; answers how many rows it changed.
    StoreResult<std::int64_t> merge_each(std::string_view sql, const FileRead& read, std::size_t columns) {
        std::int64_t changed = 0;
        auto ok = each(read, [&](const Row& row) -> StoreResult<void> {
            changed += TRY(db_.execute(sql, params_of(row, 0, columns)));
            return {};
        });
        if (!ok) return std::unexpected(ok.error());
        return changed;
    }

    StoreResult<void> apps() {
        const AppColumns columns = TRY(app_columns(db_));
        return each({columns.select, columns.types}, [&](const Row& row) -> StoreResult<void> {
            auto id = int_of(row[0]);
            if (!id) return {};
            auto found =
                db_.query_opt(kFindApp, {row[columns.created_at], row[columns.prompt], row[columns.html]});
            if (!found) return std::unexpected(found.error());
            if (*found) {
                apps_[*id] = TRY(col_int(**found, 0));
                return {};
            }
            TRY(db_.execute(columns.insert, params_of(row, 1, columns.count + 1)));
            apps_[*id] = db_.last_insert_rowid();
            new_apps_.insert(*id);
            ++summary_.apps;
            return {};
        });
    }

    std::optional<std::int64_t> new_app(const SqlValue& file_id) const {
        auto id = int_of(file_id);
        if (!id || !new_apps_.contains(*id)) return std::nullopt;
        return apps_.at(*id);
    }

    StoreResult<void> versions() {
        return each(kFileVersions, [&](const Row& row) -> StoreResult<void> {
            auto app = new_app(row[0]);
            if (!app) return {};
            Params p = params_of(row, 0, 16);
            p[0] = *app;
            // The size and hash of a version's page are taken from the page, never from the file.
            if (const std::string* html = row[6].as_text()) {
                p[7] = static_cast<std::int64_t>(html->size());
                p[8] = sha256_hex(*html);
            }
            TRY(db_.execute(kMergeVersion, p));
            ++summary_.versions;
            return {};
        });
    }

    // The picture of each app the merge added.
    StoreResult<void> thumbs() {
        return each(kFileThumbs, [&](const Row& row) -> StoreResult<void> {
            auto app = new_app(row[0]);
            if (!app) return {};
            TRY(db_.execute(kMergeThumb, {*app, row[1], row[2]}));
            return {};
        });
    }

    StoreResult<void> windows() {
        return each(kFileWindows, [&](const Row& row) -> StoreResult<void> {
            auto app = new_app(row[0]);
            if (!app) return {};
            TRY(db_.execute(kMergeWindow, {*app, row[1], row[2], row[3]}));
            return {};
        });
    }

    StoreResult<void> prompts() {
        return each(kFilePrompts, [&](const Row& row) -> StoreResult<void> {
            auto id = int_of(row[0]);
            if (!id) return {};
            auto found = TRY(db_.query_opt(kFindPrompt, {row[1], row[4]}));
            if (found) {
                prompts_[*id] = TRY(col_int(*found, 0));
                return {};
            }
            TRY(db_.execute(kMergePrompt, {row[1], mapped(row[2], apps_), row[3], row[4]}));
            prompts_[*id] = db_.last_insert_rowid();
            ++summary_.prompts;
            return {};
        });
    }

    StoreResult<void> roots() {
        return each(kFileRoots, [&](const Row& row) -> StoreResult<void> {
            SqlValue id = mapped(row[0], prompts_);
            SqlValue root = mapped(row[1], prompts_);
            if (id.is_null() || root.is_null()) return {};
            TRY(db_.execute(kMergeRoot, {id, root}));
            return {};
        });
    }

    StoreResult<void> turns() {
        std::string placeholders;
        for (std::size_t i = 1; i <= kTurnColumnCount; ++i)
            placeholders += fmt::format("{}?{}", i > 1 ? ", " : "", i);
        const std::string insert =
            fmt::format("INSERT INTO turns(owner, {}) VALUES (owner(), {})", kTurnColumns, placeholders);
        return each(file_turns(), [&](const Row& row) -> StoreResult<void> {
            auto seen = TRY(db_.first_int(kFindTurn, {row[8], row[9], row[18], row[5]}));
            if (seen > 0) return {};
            Params p = params_of(row, 0, kTurnColumnCount);
            p[0] = mapped(row[0], prompts_);
            p[1] = mapped(row[1], apps_);
            TRY(db_.execute(insert, p));
            ++summary_.turns;
            return {};
        });
    }

    StoreResult<void> hosts_and_folders() {
        TRY(merge_each(kMergeHost, kFileHosts, 2));
        TRY(merge_each(kMergeFolder, kFileFolders, 3));
        return {};
    }

    // Folders are taken once their parent is: pass after pass over the file's folders, until a pass takes
    // none (orphans and cycles stay out).
    StoreResult<void> vfolders() {
        for (;;) {
            bool took = false;
            auto pass = each(kFileVFolders, [&](const Row& row) -> StoreResult<void> {
                auto id = int_of(row[0]);
                if (!id || vfolders_.contains(*id)) return {};
                SqlValue parent;
                if (auto p = int_of(row[1])) {
                    auto it = vfolders_.find(*p);
                    if (it == vfolders_.end()) return {};
                    parent = it->second;
                }
                took = true;
                auto found = TRY(db_.query_opt(kFindVFolder, {parent, row[2]}));
                if (found) {
                    vfolders_[*id] = TRY(col_int(*found, 0));
                    return {};
                }
                TRY(db_.execute(kMergeVFolder, {parent, row[2], row[3], row[4]}));
                vfolders_[*id] = db_.last_insert_rowid();
                return {};
            });
            if (!pass) return pass;
            if (!took) return {};
        }
    }

    // A stored file is known by the hash of its bytes, which a later `vfile_add` of the same document
    // answers with this row: the hash and size are computed here from the bytes the file holds, whatever
    // the file claims.
    StoreResult<void> vfiles() {
        return each(kFileVFiles, [&](const Row& row) -> StoreResult<void> {
            SqlValue folder = mapped(row[14], vfolders_);
            const std::string_view bytes = bytes_of(row[13]);
            const std::string sha = sha256_hex(bytes);
            auto seen = TRY(db_.first_int(kFindVFile, {sha, row[0], folder}));
            if (seen > 0) return {};
            Params p = params_of(row, 0, 13);
            p[2] = static_cast<std::int64_t>(bytes.size());
            p[3] = sha;
            p.push_back(folder);
            TRY(db_.execute(kMergeVFile, p));
            TRY(db_.execute(kMergeVFileData, {db_.last_insert_rowid(), row[13]}));
            ++summary_.files;
            return {};
        });
    }

    // Connector settings come only into a library without connectors of its own. The library's vault
    // settings never change: secret values are sealed under the vault of their file, so they come along
    // only when that vault has the same key as this one; otherwise their connectors are listed as needing
    // their secrets entered again.
    StoreResult<void> connectors() {
        auto own = TRY(db_.first_int(kOwnConnectors));
        if (own > 0) {
            summary_.connectors_skipped = true;
            return {};
        }
        auto own_vault = TRY(db_.query(kOwnVault));
        auto file_vault = TRY(file_.query(kFileVault.sql));
        const auto key_here = vault_identity(own_vault);
        const bool same_key = key_here && key_here == vault_identity(file_vault);

        auto connectors = merge_each(kMergeConnector, kFileConnectors, 3);
        if (!connectors) return std::unexpected(connectors.error());
        summary_.connectors += *connectors;
        std::set<std::string> need_secrets;
        auto values = each(kFileValues, [&](const Row& row) -> StoreResult<void> {
            if (!same_key && int_of(row[3]).value_or(0) != 0) {
                if (const std::string* id = row[0].as_text()) need_secrets.insert(*id);
                return {};
            }
            TRY(db_.execute(kMergeValue, params_of(row, 0, 4)));
            return {};
        });
        if (!values) return values;
        summary_.connectors_need_secrets.assign(need_secrets.begin(), need_secrets.end());
        TRY(merge_each(kMergePlugin, kFilePlugins, 3));
        return {};
    }

    Db& db_;
    Db& file_;
    Clock::time_point deadline_;
    MergeSummary summary_;
    std::map<std::int64_t, std::int64_t> apps_;
    std::set<std::int64_t> new_apps_;
    std::map<std::int64_t, std::int64_t> prompts_;
    std::map<std::int64_t, std::int64_t> vfolders_;
};

Clock::time_point deadline_after(std::chrono::milliseconds limit) {
    const auto now = Clock::now();
    if (limit >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + limit;
}

}  // namespace

struct ImportWatchdog::State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopped = false;
    sqlite3* conn = nullptr;  // the interrupt handle; none once the connection is closed
};

namespace {

void import_watchdog(std::shared_ptr<ImportWatchdog::State> state, Clock::time_point deadline) {
    std::unique_lock lock(state->mutex);
    if (deadline == Clock::time_point::max()) {
        state->wake.wait(lock, [&] { return state->stopped; });
    } else {
        state->wake.wait_until(lock, deadline, [&] { return state->stopped; });
    }
    if (!state->stopped && state->conn != nullptr) sqlite3_interrupt(state->conn);
}

}  // namespace

ImportWatchdog::ImportWatchdog(sqlite3* conn, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
    state_->conn = conn;
    thread_ = std::thread(import_watchdog, state_, deadline_after(limit));
}

ImportWatchdog::~ImportWatchdog() {
    stop();
}

void ImportWatchdog::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopped = true;
        state_->conn = nullptr;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
}

StoreResult<void> harden_untrusted(Db& db) {
    sqlite3* raw = db.raw();
    const std::pair<int, int> settings[] = {{SQLITE_DBCONFIG_DEFENSIVE, 1},
                                            {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                                            {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
                                            {SQLITE_DBCONFIG_ENABLE_VIEW, 0}};
    for (const auto& [option, value] : settings) {
        int now = -1;
        if (sqlite3_db_config(raw, option, value, &now) != SQLITE_OK || now != value)
            return std::unexpected(db.last_error());
    }
    return db.exec_sql("PRAGMA cell_size_check = ON; PRAGMA mmap_size = 0;");
}

namespace {

// The roles of the working copies beside a library file, and the name of those in the temporary folder.
constexpr std::string_view kCopyRoles[] = {"bak", "check", "merge"};
constexpr std::string_view kTempCopyName = "moxalt-import";

bool in_memory_library(const std::string& library) {
    return library.empty() || library == ":memory:" || library.starts_with("file:");
}

}  // namespace

fs::path transfer_copy_path(const std::string& library, std::string_view role) {
    std::error_code ec;
    if (in_memory_library(library)) {
        const fs::path temp = fs::temp_directory_path(ec);
        return ec ? fs::path() : temp_path_beside(temp / kTempCopyName);
    }
    const fs::path lib = fs::absolute(fs::path(library), ec);
    return ec ? fs::path() : temp_path_beside(fs::path(lib.string() + "." + std::string(role)));
}

void remove_stale_transfer_copies(const std::string& library) {
    constexpr auto kStaleAfter = std::chrono::hours(1);
    const auto now = fs::file_time_type::clock::now();
    auto sweep = [&](const fs::path& folder, auto&& is_copy, bool only_stale) {
        std::error_code ec;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            std::error_code stat_ec;
            if (!is_copy(name) || !it->is_regular_file(stat_ec)) continue;
            if (only_stale) {
                const auto written = fs::last_write_time(it->path(), stat_ec);
                if (stat_ec || now - written < kStaleAfter) continue;
            }
            fs::remove(it->path(), stat_ec);
        }
    };
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (!ec) {
        // Earlier versions named their copies "moxalt-import-<id>.sqlite".
        sweep(
            temp,
            [&](const std::string& name) {
                return is_temp_name_beside(name, temp / kTempCopyName) ||
                       name.starts_with("moxalt-import-") || name.starts_with("moxalt-replaced-");
            },
            true);
    }
    if (in_memory_library(library)) return;
    const fs::path lib = fs::absolute(fs::path(library), ec);
    if (ec) return;
    sweep(
        lib.parent_path(),
        [&](const std::string& name) {
            return std::ranges::any_of(kCopyRoles, [&](std::string_view role) {
                return is_temp_name_beside(name, fs::path(lib.string() + "." + std::string(role)));
            });
        },
        false);
}

bool is_library_file(const std::string& library, const std::string& path) {
    if (library == ":memory:" || library.empty()) return false;
    const fs::path lib(library);
    const std::string lib_name = lib.filename().string();
    const std::string companions[] = {lib_name, lib_name + "-wal", lib_name + "-shm", lib_name + "-journal"};

    struct stat target {};
    const bool target_exists = ::stat(path.c_str(), &target) == 0;
    if (target_exists) {
        for (const std::string& name : companions) {
            struct stat st {};
            if (::stat((lib.parent_path() / name).c_str(), &st) == 0 && same_file(st, target)) return true;
        }
    }
    // A companion that does not exist at the moment still belongs to the library: compare folder and name.
    const fs::path p(path);
    const std::string name = p.filename().string();
    for (const std::string& companion : companions) {
        if (name != companion) continue;
        struct stat dir_a {};
        struct stat dir_b {};
        const fs::path a = p.parent_path().empty() ? fs::path(".") : p.parent_path();
        const fs::path b = lib.parent_path().empty() ? fs::path(".") : lib.parent_path();
        if (::stat(a.c_str(), &dir_a) == 0 && ::stat(b.c_str(), &dir_b) == 0 && same_file(dir_a, dir_b))
            return true;
    }
    return false;
}

StoreResult<void> copy_rows_into_export(Db& db, std::string_view table, std::string_view condition) {
    auto rows = TRY(db.query(kTableColumns, {table}));
    std::vector<std::string> columns;
    std::vector<std::string> selected;
    for (const Row& row : rows) {
        auto name = TRY(col_text(row, 0));
        columns.push_back(quote_identifier(name));
        selected.push_back(name == "owner" ? std::string("''") : quote_identifier(name));
    }
    if (columns.empty()) return std::unexpected(StoreError::msg(fmt::format("no such table: {}", table)));
    const std::string sql =
        fmt::format("INSERT OR REPLACE INTO export.{0} ({1}) SELECT {2} FROM main.{0} WHERE {3}",
                    quote_identifier(table), fmt::join(columns, ", "), fmt::join(selected, ", "), condition);
    return db.exec_sql(sql);
}

StoreResult<MergeSummary> merge_library_file(const std::string& path, std::chrono::milliseconds read_limit,
                                             const SqliteStore& store,
                                             std::chrono::milliseconds write_limit) {
    auto opened = Db::open(path);
    if (!opened) return std::unexpected(msg(kNotDatabaseText));
    std::unique_ptr<Db> file = std::move(*opened);
    TRY(harden_untrusted(*file));
    auto version = file->first_int(kUserVersion);
    if (!version) return std::unexpected(msg(kNotLibraryText));
    auto has_apps = file->first_int(kCountAppsTable);
    if (!has_apps || *has_apps == 0) return std::unexpected(msg(kNotLibraryText));
    if (*version > kSchemaVersion) return std::unexpected(msg(kNewerVersionText));
    auto views = file->first_int(kCountViews);
    if (!views || *views > 0) return std::unexpected(msg(kNotLibraryText));

    const auto started = Clock::now();
    StoreResult<void> checked;
    {
        ImportWatchdog watchdog(file->raw(), read_limit);
        checked = check_library_file(*file);
        watchdog.stop();
    }
    if (!checked) {
        if (Clock::now() - started >= read_limit) return std::unexpected(msg(kReadTooLongText));
        return std::unexpected(checked.error());
    }

    auto conn = store.lock_store_for_owner();
    // The file is read again as its rows are written; a read that hangs is interrupted at the write limit.
    ImportWatchdog watchdog(file->raw(), write_limit);
    auto merged = MergeWriter(*conn, *file, deadline_after(write_limit)).run();
    watchdog.stop();
    return merged;
}

StoreResult<void> SqliteStore::export_to(const std::string& path) {
    if (is_library_file(shared_->path, path)) return std::unexpected(msg(kOwnFileText));
    auto names = TRY(temp_beside(path));
    const auto& [dest, tmp_path] = names;
    TempDbFile tmp(tmp_path);
    {
        auto conn = lock_store_for_owner();
        // The copy reads every page once: through a small page cache rather than the library's map and its
        // 64 MB cache, so that exporting a large library does not hold it all in memory for nothing.
        struct LeanReads {
            Db& db;
            explicit LeanReads(Db& d) : db(d) {
                (void)db.exec_sql("PRAGMA mmap_size = 0; PRAGMA cache_size = -2000");
            }
            ~LeanReads() { (void)db.exec_sql("PRAGMA cache_size = -64000; PRAGMA mmap_size = 1073741824"); }
        } lean{*conn};
        if (owner_.empty()) {
            TRY(conn->execute(kVacuumInto, {tmp.path().string()}));
        } else if (auto ok = export_owner_rows(*conn, tmp.path().string()); !ok) {
            return ok;
        }
    }
    return move_into_place(tmp.path(), dest);
}

StoreResult<void> SqliteStore::replace(const std::string& path) {
    auto replaced = replace_under_lock(path);
    // The new file's index of words is read now, a batch at a time, rather than by the next searches.
    if (replaced) build_search_index();
    return replaced;
}

StoreResult<void> SqliteStore::replace_under_lock(const std::string& path) {
    if (!owner_.empty()) return std::unexpected(msg(kSharedReplaceText));
    if (is_library_file(shared_->path, path)) return std::unexpected(msg(kOwnFileText));
    auto opened = Db::open_read_only(path);
    if (!opened) return std::unexpected(msg(kNotDatabaseText));
    std::unique_ptr<Db> other = std::move(*opened);
    if (auto ok = harden_untrusted(*other); !ok) return ok;
    auto version = other->first_int(kUserVersion);
    if (!version) return std::unexpected(msg(kNotLibraryText));
    auto has_apps = other->first_int(kCountAppsTable);
    if (!has_apps || *has_apps == 0) return std::unexpected(msg(kNotLibraryText));
    if (*version > kSchemaVersion) return std::unexpected(msg(kNewerVersionText));
    if (auto ok = check_replacement(*other, shared_->path); !ok) return ok;

    auto conn = lock_store_for_owner();
    // The library as it is now: kept beside its file as a backup, and put back should the new one fail to
    // migrate. A library in memory keeps it in the temporary folder while this runs.
    const bool in_memory = shared_->path == ":memory:";
    std::error_code ec;
    const fs::path saved = in_memory
                               ? fs::temp_directory_path(ec) / ("moxalt-replaced-" + new_uuid() + ".sqlite")
                               : fs::absolute(fs::path(shared_->path + ".bak"), ec);
    if (ec) return std::unexpected(StoreError::msg(ec.message()));
    TempDbFile saved_in_memory(in_memory ? saved : fs::path());
    {
        TempDbFile tmp(transfer_copy_path(shared_->path, "bak"));
        if (tmp.path().empty()) return std::unexpected(StoreError::msg(errno_text(ENOENT)));
        // VACUUM INTO fills an empty file and keeps its mode: the copy of the library stays private.
        if (auto made = create_file_if_missing(tmp.path(), 0600); !made)
            return std::unexpected(StoreError::msg(made.error().text()));
        TRY(conn->execute(kVacuumInto, {tmp.path().string()}));
        if (auto ok = move_into_place(tmp.path(), saved); !ok) return ok;
    }

    // Whatever happens below, the rows read for ranking may no longer be the library's.
    shared_->text_cache->forget_all();
    struct Reattach {
        TextCache& cache;
        Db& db;
        ~Reattach() {
            (void)cache.attach(db);
            cache.forget_all();
        }
    } reattach{*shared_->text_cache, *conn};
    if (auto ok = copy_database(*other, *conn); !ok) return ok;
    other.reset();
    auto adopted = adopt_replaced(*conn);
    if (adopted) return {};

    auto before = Db::open_read_only(saved.string());
    auto restored =
        before ? copy_database(**before, *conn) : StoreResult<void>(std::unexpected(before.error()));
    if (!restored)
        log_background("the library could not be put back after a failed replace; its copy is " +
                       saved.string());
    return adopted;
}

StoreResult<MergeSummary> SqliteStore::merge(const std::string& path) {
    if (is_library_file(shared_->path, path)) return std::unexpected(msg(kOwnFileText));
    TempDbFile copy(transfer_copy_path(shared_->path, "merge"));
    if (copy.path().empty()) return std::unexpected(StoreError::msg(errno_text(ENOENT)));
    TRY(copy_private(fs::path(path), copy.path()));
    auto merged = merge_library_file(
        copy.path().string(), std::chrono::duration_cast<std::chrono::milliseconds>(kMergeReadLimit), *this,
        std::chrono::duration_cast<std::chrono::milliseconds>(kMergeWriteLimit));
    if (merged) build_search_index();
    return merged;
}

}  // namespace brelin
