/*
 * Turns stored CSV and Excel files into SQLite files in one folder and keeps two records beside
 * them: sources.json, which maps a database to its stored file, and the SQLite connector's "paths"
 * setting. Building writes the database first, then the connector entry, then the source;
 * recreating looks the source up and goes through the same build with replacement on. Functions
 * that take a database name from outside pass it through database_path before they touch a file. A
 * mutex guards sources.json alone, and it is released before the Store or the connector settings
 * are called.
 */
#include "app/library/databases.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "app/state/connector_settings.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/data_paths.hpp"
#include "core/tabular.hpp"
#include "core/text/ascii_case.hpp"
#include "store/sqlite/db.hpp"
#include "store/store.hpp"

namespace brelin {
namespace fs = std::filesystem;
namespace {

// Pieces are trimmed and blank ones dropped, so "a.sqlite ;; b.sqlite" gives two entries. The last
// piece has no semicolon after it, and that ends the loop.
std::vector<std::string> split_paths(std::string_view value) {
    std::vector<std::string> parts;
    while (true) {
        const std::size_t cut = value.find(';');
        std::string_view part = trim_white(value.substr(0, cut));
        if (!part.empty()) parts.emplace_back(part);
        if (cut == std::string_view::npos) break;
        value.remove_prefix(cut + 1);
    }
    return parts;
}

// Relies on the parts being non-empty, as split_paths gives them: the separator is added once the
// joined text holds something.
std::string join_paths(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (!joined.empty()) joined += "; ";
        joined += part;
    }
    return joined;
}

constexpr std::string_view kFileGone = "That file no longer exists.";
constexpr std::string_view kNoDatabase = "That database no longer exists.";
constexpr std::string_view kNoConnector = "The SQLite connector is not available in this version of Brelin.";
// 16 << 20 is 16,777,216 bytes (16 MiB); the limit is handed to the read of sources.json.
constexpr std::size_t kMaxSourcesBytes = 16 << 20;

// sources.json is read, changed and written by one caller at a time.
std::mutex& sources_lock() {
    // Not recursive: a function that holds it must use the _unlocked helpers, since read_sources
    // or record_source would wait for the lock their own caller holds.
    static std::mutex lock;
    return lock;
}

bool ends_with_sqlite(std::string_view name) {
    return ascii_iends_with(name, ".sqlite");
}

// A regular file by lstat: a link is never taken for the file it leads to.
bool regular_file(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Looser than regular_file on purpose of use: a folder or a link that leads nowhere also occupies
// a name, so a new database must not be given it.
bool something_at(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The caller holds sources_lock. The table is taken whole or not at all: one entry of the wrong
// shape makes the result empty, not just shorter.
DatabaseSources read_sources_unlocked() {
    DatabaseSources sources;
    auto text = read_regular_file(sources_path(), kMaxSourcesBytes, FollowLinks::no);
    if (!text) return sources;
    auto json = parse_json(*text);
    if (!json || !json->is_object()) return sources;
    for (const auto& [name, value] : json->items()) {
        // Exactly the two keys are accepted, so an entry with a third one is refused too. The
        // types are checked here because get would throw on a value of another type.
        if (!value.is_object() || value.size() != 2 || !value.contains("file_id") ||
            !value.contains("file_name") || !value["file_id"].is_number_integer() ||
            !value["file_name"].is_string())
            return {};
        sources[name] = {value["file_id"].get<std::int64_t>(), value["file_name"].get<std::string>()};
    }
    return sources;
}

// The caller holds sources_lock from its read to this write. The whole table is written each time,
// so `sources` must hold the entries that are to stay, not just the changed one.
void write_sources_unlocked(const DatabaseSources& sources) {
    Json json = Json::object();
    for (const auto& [name, source] : sources)
        json[name] = Json{{"file_id", source.file_id}, {"file_name", source.file_name}};
    const fs::path path = sources_path();
    if (!create_private_folders(path.parent_path())) return;
    (void)write_file_atomic(path, to_json_pretty(json), AtomicWrite{.mode = 0600});
}

// 7 is the length of ".sqlite": "Sales.sqlite" (12 characters) is cut to "Sales" (5).
std::string strip_sqlite(std::string name) {
    if (ends_with_sqlite(name)) name.resize(name.size() - 7);
    return name;
}

// Cuts at the last dot, so "sales.2024.csv" becomes "sales.2024". A dot in first place is no
// extension: ".csv" stays as it is and the result is not emptied.
std::string without_extension(std::string name) {
    const std::size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

// Blank text gives no pieces. After a trailing semicolon, as in "a;", the rest is empty and the
// loop condition ends the walk.
std::vector<std::string> connector_path_pieces(std::string_view value) {
    std::vector<std::string> pieces;
    value = trim_white(value);
    while (!value.empty()) {
        const std::size_t semicolon = value.find(';');
        const std::string_view piece = trim_white(value.substr(0, semicolon));
        if (!piece.empty()) pieces.emplace_back(piece);
        if (semicolon == std::string_view::npos) break;
        value.remove_prefix(semicolon + 1);
    }
    return pieces;
}

// Failures shrink the answer and are not reported: a file that cannot be opened or queried gives
// an empty array, so databases_list can still show it.
OrderedJson table_counts(const fs::path& path) {
    OrderedJson tables = OrderedJson::array();
    auto db = Db::open_read_only(path.string());
    if (!db) return tables;
    // A database's own schema may hold functions in views and triggers; none of them runs for a count.
    (void)(*db)->exec_sql("PRAGMA trusted_schema = OFF");
    auto names = (*db)->query(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    if (!names) return tables;
    for (const Row& row : *names) {
        auto name = col_text(row, 0);
        if (!name) continue;
        std::string quoted;
        // A table name cannot be bound as a query parameter, so it goes into the text as a quoted
        // identifier with its inner quotes doubled: a"b is written as "a""b".
        for (char c : *name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        auto rows = (*db)->first_int(fmt::format("SELECT count(*) FROM \"{}\"", quoted));
        OrderedJson table = OrderedJson::object();
        table["name"] = *name;
        // A count that fails is shown as 0, and the table keeps its place in the list.
        table["rows"] = rows ? *rows : 0;
        tables.push_back(std::move(table));
    }
    return tables;
}

}  // namespace

fs::path sources_path() {
    set_path_roots();
    return data_paths().databases / "sources.json";
}

DatabaseSources read_sources() {
    std::lock_guard lock(sources_lock());
    return read_sources_unlocked();
}

// The read and the write happen under one hold of the lock; with a gap between them, two callers
// could each write back a table that lacks the other's entry.
void record_source(const std::string& database, std::int64_t file_id, const std::string& file_name) {
    std::lock_guard lock(sources_lock());
    DatabaseSources sources = read_sources_unlocked();
    sources[database] = {file_id, file_name};
    write_sources_unlocked(sources);
}

// Both kinds of slash end a folder part, so "C:\data\Q1: sales.csv" becomes "Q1_ sales.csv".
// Invalid UTF-8 is replaced before decoding. The result can be empty, as for "data/", and the
// caller has to provide for that.
std::string safe_database_name(std::string_view name) {
    const std::string whole = utf8_lossy(name);
    std::string_view last = whole;
    if (const std::size_t slash = last.find_last_of("/\\"); slash != std::string_view::npos)
        last.remove_prefix(slash + 1);
    std::string out;
    for (char32_t c : utf8_decode(trim_white(last))) {
        if (is_alphanumeric(c) || c == ' ' || c == '(' || c == ')' || c == '-' || c == '.' || c == '_')
            utf8_append(out, c);
        else
            out += '_';
    }
    return out;
}

std::expected<fs::path, std::string> database_path(std::string_view name) {
    // Without separators or dot names the joined path stays directly inside the folder. A NUL is
    // refused because lstat would stop at it: a name of "a", NUL and ".sqlite" passes the ending
    // test but would look up "a".
    if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos || !ends_with_sqlite(name))
        return std::unexpected(std::string(kNoDatabase));
    set_path_roots();
    const fs::path path = data_paths().databases / std::string(name);
    if (!regular_file(path)) return std::unexpected(std::string(kNoDatabase));
    return path;
}

std::expected<void, std::string> add_database_to_sqlite_connector(ConnectorSettings& connectors,
                                                                  const fs::path& path) {
    auto values = TRY(connectors.resolve_values(kSqliteConnector));
    const auto found = values.find("paths");
    const std::string old = found == values.end() ? std::string() : std::string(trim_white(found->second));
    const std::vector<std::string> pieces = connector_path_pieces(old);
    // Entries are compared after expand_home, so one written with "~" counts as the same file and
    // is not added twice.
    const bool listed = std::any_of(pieces.begin(), pieces.end(),
                                    [&](const std::string& piece) { return expand_home(piece) == path; });
    // The old text is kept as typed and only appended to: "~/a.sqlite" becomes "~/a.sqlite; "
    // followed by the new path.
    if (!listed) values["paths"] = old.empty() ? path.string() : old + "; " + path.string();
    // Saved even when the path was already listed, because the last argument is what switches the
    // connector on.
    return connectors.save(kSqliteConnector, values, true);
}

std::expected<void, std::string> update_sqlite_connector_paths(ConnectorSettings& connectors,
                                                               const std::filesystem::path& path) {
    auto values = connectors.resolve_values(kSqliteConnector);
    if (!values) return std::unexpected(std::move(values.error()));
    auto listed = values->find("paths");
    // The parts are copies of the text, so they stay valid when "paths" is erased or replaced
    // below.
    const std::vector<std::string> parts =
        split_paths(listed == values->end() ? std::string_view() : std::string_view(listed->second));
    // Relative entries, and a relative `path`, are read against the home folder alike.
    const std::filesystem::path target = expand_home(path.string());
    std::vector<std::string> kept;
    for (const std::string& part : parts)
        if (expand_home(part) != target) kept.push_back(part);
    // Equal sizes mean that no entry matched, so the settings are left unwritten. Several entries
    // for the same file are all dropped together.
    if (kept.size() == parts.size()) return {};
    // Only the paths change: the connector's other settings (its privacy choices among them) stay.
    if (kept.empty()) {
        values->erase("paths");
        if (values->empty()) return connectors.clear(kSqliteConnector);
    } else {
        (*values)["paths"] = join_paths(kept);
    }
    // save also sets whether the connector is on, so the present state is read first and passed
    // back. A fixed true would switch on a connector the person had turned off.
    auto off = connectors.switched_off(kSqliteConnector);
    if (!off) return std::unexpected(std::move(off.error()));
    return connectors.save(kSqliteConnector, *values, !*off);
}

// The cheap checks (file known, kind of file, name free) come before the bytes are loaded and
// parsed. A taken name is a successful answer with "exists", not an error, and nothing has been
// written by then.
std::expected<OrderedJson, std::string> datafile_to_database(Store& store, ConnectorSettings* connectors,
                                                             std::int64_t file_id,
                                                             std::optional<std::string> name, bool replace) {
    const std::optional<VFile> file = store.vfile_get(file_id);
    if (!file) return std::unexpected(std::string(kFileGone));
    if (!is_data_file(file->name))
        return std::unexpected(std::string("Only CSV and Excel files can become a database."));
    // A given name loses only ".sqlite", so "Q1.2024" stays whole, while a file's own name loses
    // its last extension: "sales.csv" gives "sales".
    std::string base =
        name ? strip_sqlite(safe_database_name(*name)) : without_extension(safe_database_name(file->name));
    if (base.empty()) base = "data";

    set_path_roots();
    const fs::path folder = data_paths().databases;
    const std::string file_name = base + ".sqlite";
    const fs::path path = folder / file_name;
    if (something_at(path) && !replace) {
        std::string suggestion;
        // Counting starts at 2: with "sales.sqlite" and "sales (2).sqlite" present, the suggestion
        // is "sales (3)". It has no ending and uses only characters safe_database_name keeps, so
        // it can be passed back as `name`.
        for (int n = 2;; ++n) {
            suggestion = fmt::format("{} ({})", base, n);
            if (!something_at(folder / (suggestion + ".sqlite"))) break;
        }
        OrderedJson answer = OrderedJson::object();
        answer["exists"] = true;
        answer["name"] = file_name;
        answer["suggestion"] = suggestion;
        return answer;
    }
    std::optional<std::string> bytes = store.vfile_data(file_id);
    if (!bytes) return std::unexpected(std::string("The file's data is missing."));
    auto tables = read_tables(file->name, *bytes);
    // Frees the raw file once it is parsed, so it does not sit in memory beside the tables while
    // the database is built.
    bytes.reset();
    if (!tables) return std::unexpected(tables.error());
    if (auto made = create_private_folders(folder); !made) return std::unexpected(made.error().text());
    auto saved = TRY(save_tables(*tables, path));

    // Starts as the error, so a null `connectors` ends in the same message as a failed save. The
    // database file exists by now and stays, which is why the text says it was created.
    std::expected<void, std::string> added = std::unexpected(std::string(kNoConnector));
    if (connectors) added = add_database_to_sqlite_connector(*connectors, path);
    if (!added)
        return std::unexpected(fmt::format(
            "{} was created, but could not be added to the SQLite connector: {}", file_name, added.error()));
    record_source(file_name, file_id, file->name);

    OrderedJson answer = OrderedJson::object();
    answer["name"] = file_name;
    answer["path"] = path.string();
    OrderedJson list = OrderedJson::array();
    for (const TableSummary& summary : saved) {
        OrderedJson table = OrderedJson::object();
        table["name"] = summary.name;
        table["columns"] = summary.columns;
        table["rows"] = summary.rows;
        list.push_back(std::move(table));
    }
    answer["tables"] = std::move(list);
    return answer;
}

// database_path serves as a check here, and its result is not used. With `replace` true the build
// does not stop at the taken name.
std::expected<OrderedJson, std::string> database_recreate(Store& store, ConnectorSettings* connectors,
                                                          std::string_view name) {
    TRY(database_path(name));
    const DatabaseSources sources = read_sources();
    const auto source = sources.find(std::string(name));
    if (source == sources.end())
        return std::unexpected(std::string("It is not known which file this database was made from."));
    // Looked up before the build so that the message can name the file, using the name kept in
    // sources.json.
    if (!store.vfile_get(source->second.file_id))
        return std::unexpected(fmt::format("{} is no longer in your files.", source->second.file_name));
    return datafile_to_database(store, connectors, source->second.file_id, std::string(name), true);
}

std::expected<void, std::string> database_relink(Store& store, std::string_view name, std::int64_t file_id) {
    TRY(database_path(name));
    const std::optional<VFile> file = store.vfile_get(file_id);
    if (!file) return std::unexpected(std::string(kFileGone));
    if (!is_data_file(file->name))
        return std::unexpected(std::string("Only CSV and Excel files can be linked to a database."));
    // The file's name is stored beside its id, so it can still be shown once the stored file is
    // gone.
    record_source(std::string(name), file_id, file->name);
    return {};
}

std::expected<void, std::string> database_delete(ConnectorSettings* connectors, std::string_view name) {
    auto path = TRY(database_path(name));
    std::error_code error;
    // remove gives false without an error when the file vanished after database_path saw it; that
    // case gets the text "it is gone". On either failure the source entry and the connector stay
    // untouched.
    if (!fs::remove(path, error) || error)
        return std::unexpected(fmt::format("Could not delete {}: {}", name,
                                           error ? error.message() : std::string("it is gone")));
    {
        // The inner block frees the lock before the connector settings are read and saved.
        std::lock_guard lock(sources_lock());
        DatabaseSources sources = read_sources_unlocked();
        if (sources.erase(std::string(name)) > 0) write_sources_unlocked(sources);
    }
    if (!connectors) return {};
    return update_sqlite_connector_paths(*connectors, path);
}

OrderedJson databases_list(Store& store) {
    const DatabaseSources sources = read_sources();
    set_path_roots();
    const fs::path folder = data_paths().databases;
    struct Listed {
        std::string key;
        OrderedJson record;
    };
    std::vector<Listed> listed;
    std::error_code error;
    // A missing or unreadable folder sets the error and gives an empty list; an error midway ends
    // the walk with the databases found so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (!ends_with_sqlite(name)) continue;
        struct stat info {};
        // The same test as regular_file, done here because the size and time are needed from the
        // same lstat.
        if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        OrderedJson record = OrderedJson::object();
        record["name"] = name;
        record["path"] = it->path().string();
        record["size"] = static_cast<std::uint64_t>(info.st_size);
        // Times before 1970 are negative and are shown as 0.
        record["modified"] = std::max<std::int64_t>(0, info.st_mtim.tv_sec);
        record["tables"] = table_counts(it->path());
        const auto source = sources.find(name);
        if (source == sources.end()) {
            record["source"] = nullptr;
        } else {
            const std::optional<VFile> file = store.vfile_get(source->second.file_id);
            OrderedJson from = OrderedJson::object();
            from["file_id"] = source->second.file_id;
            // The Store's present name comes first, so a renamed file shows its new name; the
            // recorded one stands in when the file is gone.
            from["file_name"] = file ? file->name : source->second.file_name;
            from["available"] = file.has_value();
            record["source"] = std::move(from);
        }
        // Sorting goes by the lower-case name, so "Beta" comes after "alpha"; a name that cannot
        // be lowered is its own key.
        listed.push_back({unicode_lower(name).value_or(name), std::move(record)});
    }
    // Names that differ only in case have equal keys and keep the order in which the folder gave
    // them.
    std::stable_sort(listed.begin(), listed.end(),
                     [](const Listed& a, const Listed& b) { return a.key < b.key; });
    OrderedJson out = OrderedJson::array();
    for (Listed& entry : listed) out.push_back(std::move(entry.record));
    return out;
}

}  // namespace brelin
