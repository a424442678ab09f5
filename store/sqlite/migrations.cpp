// The migration steps that bring library files of earlier program versions to the current schema. Each step
// is safe to run again: columns are added only when missing, and data parts touch only rows that still need
// them. No step records its own completion; user_version, written after all of them, is the only record.

#include <fmt/format.h>
#include <sqlite3.h>

#include <deque>
#include <functional>
#include <map>
#include <utility>

#include "base/hash.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/schema.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

using Step = std::function<StoreResult<void>(Db&)>;

constexpr std::int64_t kConversationGapSecs = 43200;  // 12 hours
constexpr std::size_t kMaxOpenConversations = 10;

constexpr std::string_view kCountColumn = "SELECT COUNT(*) FROM pragma_table_info(?1) WHERE name = ?2";
constexpr std::string_view kCountTable =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?1";

StoreResult<bool> has_column(Db& db, std::string_view table, std::string_view column) {
    auto n = TRY(db.first_int(kCountColumn, {table, column}));
    return n > 0;
}

// Table and column names below are fixed texts of this file, never outside input.
StoreResult<void> add_column(Db& db, std::string_view table, std::string_view name, std::string_view type) {
    auto has = TRY(has_column(db, table, name));
    if (has) return {};
    return db.exec_sql(fmt::format("ALTER TABLE {} ADD COLUMN {} {};", table, name, type));
}

using Columns = std::vector<std::pair<std::string_view, std::string_view>>;

StoreResult<void> add_columns_apps_versions(Db& db, const Columns& columns) {
    for (std::string_view table : {"apps", "app_versions"}) {
        for (const auto& [name, type] : columns) {
            if (auto ok = add_column(db, table, name, type); !ok) return ok;
        }
    }
    return {};
}

StoreResult<void> add_turn_columns(Db& db, const Columns& columns) {
    for (const auto& [name, type] : columns) {
        if (auto ok = add_column(db, "turns", name, type); !ok) return ok;
    }
    return {};
}

Step add_app_column(std::string_view name, std::string_view type) {
    return [name, type](Db& db) { return add_column(db, "apps", name, type); };
}

constexpr std::string_view kMoveSecondWindows = R"sql(
INSERT OR IGNORE INTO app_windows(app_id, idx, title, html)
  SELECT id, 1, coalesce(title2, ''), html2 FROM apps WHERE html2 IS NOT NULL;
UPDATE apps SET layout = '[' || coalesce(split, 50) || ',' || (100 - coalesce(split, 50)) || ']'
  WHERE html2 IS NOT NULL AND layout IS NULL;
)sql";

constexpr std::string_view kAnySecondWindow = "SELECT EXISTS (SELECT 1 FROM apps WHERE html2 IS NOT NULL)";

StoreResult<void> migrate_layout(Db& db) {
    if (auto ok = add_column(db, "apps", "layout", "TEXT"); !ok) return ok;
    // Most files have no second window: a read finds that without the writes' pass over every row.
    auto any = TRY(db.first_int(kAnySecondWindow));
    if (any == 0) return {};
    return db.exec_sql(kMoveSecondWindows);
}

// Keyed tables of files made before one file could hold several owners' libraries.
constexpr std::string_view kRebuildWithOwner = R"sql(
BEGIN;
CREATE TABLE allowed_hosts_new (
  owner TEXT NOT NULL DEFAULT '', host TEXT NOT NULL, created_at INTEGER NOT NULL, PRIMARY KEY (owner, host));
INSERT INTO allowed_hosts_new(owner, host, created_at) SELECT '', host, created_at FROM allowed_hosts;
DROP TABLE allowed_hosts;
ALTER TABLE allowed_hosts_new RENAME TO allowed_hosts;
CREATE TABLE folders_new (
  owner TEXT NOT NULL DEFAULT '', name TEXT NOT NULL COLLATE NOCASE, path TEXT NOT NULL,
  created_at INTEGER NOT NULL, PRIMARY KEY (owner, name));
INSERT INTO folders_new(owner, name, path, created_at) SELECT '', name, path, created_at FROM folders;
DROP TABLE folders;
ALTER TABLE folders_new RENAME TO folders;
CREATE TABLE meta_new (
  owner TEXT NOT NULL DEFAULT '', key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (owner, key));
INSERT INTO meta_new(owner, key, value) SELECT '', key, value FROM meta;
DROP TABLE meta;
ALTER TABLE meta_new RENAME TO meta;
CREATE TABLE connector_plugins_new (
  owner TEXT NOT NULL DEFAULT '', id TEXT NOT NULL, hash TEXT NOT NULL, approved_at INTEGER NOT NULL,
  PRIMARY KEY (owner, id));
INSERT INTO connector_plugins_new(owner, id, hash, approved_at) SELECT '', id, hash, approved_at FROM connector_plugins;
DROP TABLE connector_plugins;
ALTER TABLE connector_plugins_new RENAME TO connector_plugins;
CREATE TABLE connectors_new (
  owner TEXT NOT NULL DEFAULT '', id TEXT NOT NULL, enabled INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL, PRIMARY KEY (owner, id));
INSERT INTO connectors_new(owner, id, enabled, updated_at) SELECT '', id, enabled, updated_at FROM connectors;
CREATE TABLE connector_values_new (
  owner TEXT NOT NULL DEFAULT '', connector TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  secret INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (owner, connector, key),
  FOREIGN KEY (owner, connector) REFERENCES connectors(owner, id) ON DELETE CASCADE);
INSERT INTO connector_values_new(owner, connector, key, value, secret)
  SELECT '', connector, key, value, secret FROM connector_values;
DROP TABLE connector_values;
DROP TABLE connectors;
ALTER TABLE connectors_new RENAME TO connectors;
ALTER TABLE connector_values_new RENAME TO connector_values;
COMMIT;
)sql";

StoreResult<void> migrate_owner(Db& db) {
    for (std::string_view table : {"apps", "prompts", "turns", "vfiles"}) {
        if (auto ok = add_column(db, table, "owner", "TEXT NOT NULL DEFAULT ''"); !ok) return ok;
    }
    auto has = TRY(has_column(db, "meta", "owner"));
    if (has) return {};
    if (auto ok = db.exec_sql("PRAGMA foreign_keys = OFF"); !ok) return ok;
    auto rebuilt = db.exec_sql(kRebuildWithOwner);
    if (!rebuilt) (void)db.exec_sql("ROLLBACK");
    // Foreign keys come back on whatever happened above.
    if (auto on = db.exec_sql("PRAGMA foreign_keys = ON"); !on) return on;
    return rebuilt;
}

constexpr std::string_view kTurnsForRoots =
    "SELECT t.owner, t.prompt_id, t.fresh, t.started_at, p.app_id FROM turns t "
    "JOIN prompts p ON p.id = t.prompt_id ORDER BY t.owner, t.id";
constexpr std::string_view kSetRoot = "UPDATE prompts SET root_id = ?1 WHERE id = ?2";

// Links each refinement's request to the first request of the conversation it continued.
StoreResult<void> migrate_prompt_roots(Db& db) {
    auto has = TRY(has_column(db, "prompts", "root_id"));
    if (has) return {};
    if (auto ok = db.exec_sql(
            "ALTER TABLE prompts ADD COLUMN root_id INTEGER REFERENCES prompts(id) ON DELETE SET NULL;");
        !ok) {
        return ok;
    }
    auto rows = TRY(db.query(kTurnsForRoots));

    auto tx = TRY(RollbackUnlessDone::begin(db, "BEGIN"));
    struct Conversation {
        std::optional<std::int64_t> app;
        std::int64_t root = 0;
        std::int64_t latest = 0;
    };
    std::deque<Conversation> open;
    std::optional<std::string> previous_owner;
    for (const Row& row : rows) {
        auto owner = col_text(row, 0);
        auto prompt_id = col_int(row, 1);
        auto fresh = col_bool(row, 2);
        auto started = col_int(row, 3);
        auto app = col_opt_int(row, 4);
        if (!owner) return std::unexpected(owner.error());
        if (!prompt_id) return std::unexpected(prompt_id.error());
        if (!fresh) return std::unexpected(fresh.error());
        if (!started) return std::unexpected(started.error());
        if (!app) return std::unexpected(app.error());

        if (previous_owner != *owner) open.clear();
        previous_owner = *owner;
        std::erase_if(open,
                      [&](const Conversation& c) { return c.latest < *started - kConversationGapSecs; });

        bool joined = false;
        if (!*fresh) {
            for (auto it = open.rbegin(); it != open.rend(); ++it) {
                if (*app && it->app && *it->app != **app) continue;
                if (it->root != *prompt_id) {
                    TRY(db.execute(kSetRoot, {it->root, *prompt_id}));
                }
                it->latest = *started;
                if (!it->app) it->app = *app;
                joined = true;
                break;
            }
        }
        if (!joined) {
            open.push_back(Conversation{*app, *prompt_id, *started});
            if (open.size() > kMaxOpenConversations) open.pop_front();
        }
    }
    return tx.commit();
}

constexpr std::string_view kAddPromptsPublic =
    "ALTER TABLE apps ADD COLUMN prompts_public INTEGER NOT NULL DEFAULT 0";
constexpr std::string_view kAnyPublicApp = "SELECT EXISTS (SELECT 1 FROM apps WHERE public = 1)";
constexpr std::string_view kPromptsPublic = "UPDATE apps SET prompts_public = 1 WHERE public = 1";

StoreResult<void> migrate_prompts_public(Db& db) {
    auto has = TRY(has_column(db, "apps", "prompts_public"));
    if (has) return {};
    auto tx = TRY(RollbackUnlessDone::begin(db, "BEGIN"));
    if (auto ok = db.exec_sql(kAddPromptsPublic); !ok) return ok;
    // Few files have a public app. A read looks through the mapped file; the update's pass reads every row
    // into the page cache, which costs much more on a large library.
    auto any = TRY(db.first_int(kAnyPublicApp));
    if (any != 0) {
        TRY(db.execute(kPromptsPublic));
    }
    return tx.commit();
}

constexpr std::pair<std::string_view, std::string_view> kDesignSystemRenames[] = {
    {"Apple", "Studio White"},
    {"Braun", "Faceplate"},
    {"Teenage Engineering", "Blueprint Toy"},
    {"Nothing", "Dot Matrix"},
    {"Sonos", "Quiet Room"},
    {"Vitra", "Gallery Modern"},
    {"Herman Miller", "Ergonomic Modern"},
    {"Knoll", "Swiss Poster"},
    {"Muji", "Unbleached"},
    {"IKEA", "Flat Pack"},
    {"Dyson", "Cutaway"},
    {"Porsche", "Precision Grey"},
    {"Volvo", "Nordic Calm"},
    {"Mazda", "Crimson Motion"},
    {"Herm\u00e8s", "Atelier Orange"},
    {"Aesop", "Apothecary"},
    {"Patagonia", "Summit Earth"},
    {"Stripe", "Luminous Docs"},
    {"Linear", "Midnight Console"},
    {"Airbnb", "Coral Cards"},
    {"Leica", "Rangefinder"},
    {"Bang & Olufsen", "Sculpted Aluminium"},
    {"Lego", "Primary Blocks"},
};

// All renames in one pass over the apps (no new id is an old one, so the order of the pairs does not matter).
StoreResult<void> rename_design_systems(Db& db) {
    std::string cases;
    std::string olds;
    std::string read_olds;
    Params params;
    Params old_ids;
    for (const auto& [old_id, new_id] : kDesignSystemRenames) {
        params.emplace_back(old_id);
        params.emplace_back(new_id);
        old_ids.emplace_back(old_id);
        cases += fmt::format(" WHEN ?{} THEN ?{}", params.size() - 1, params.size());
        olds += fmt::format("{}?{}", olds.empty() ? "" : ", ", params.size() - 1);
        read_olds += fmt::format("{}?{}", read_olds.empty() ? "" : ", ", old_ids.size());
    }
    // As for public requests: a read finds whether any app needs a rename, without the update's pass.
    auto any = TRY(db.first_int(
        fmt::format("SELECT EXISTS (SELECT 1 FROM apps WHERE design_system IN ({}))", read_olds), old_ids));
    if (any == 0) return {};
    const std::string sql = fmt::format(
        "UPDATE apps SET design_system = CASE design_system{} END WHERE design_system IN ({})", cases, olds);
    TRY(db.execute(sql, params));
    return {};
}

constexpr std::string_view kThumbsWithoutRev =
    "SELECT app_id, data FROM app_thumbs WHERE rev IS NULL ORDER BY app_id";
constexpr std::string_view kSetThumbRev = "UPDATE app_thumbs SET rev = ?2 WHERE app_id = ?1";

StoreResult<void> migrate_thumb_revs(Db& db) {
    if (auto ok = add_column(db, "app_thumbs", "rev", "TEXT"); !ok) return ok;
    auto rows = TRY(db.query(kThumbsWithoutRev));
    for (const Row& row : rows) {
        auto id = TRY(col_int(row, 0));
        auto data = TRY(col_text(row, 1));
        TRY(db.execute(kSetThumbRev, {id, fnv1a_hex(data)}));
    }
    return {};
}

constexpr std::string_view kChainlessRefinements =
    "SELECT a.id, a.prompt, f.prompt FROM apps a "
    "JOIN prompts p ON p.id = (SELECT min(id) FROM prompts WHERE app_id = a.id AND from_cache = 0 AND owner "
    "= a.owner) "
    "JOIN prompts r ON r.id = p.root_id "
    "JOIN apps f ON f.id = r.app_id AND f.id <> a.id AND f.owner = a.owner AND f.created_at <= a.created_at "
    "WHERE instr(a.prompt, ' \u2192 ') = 0 AND coalesce(a.provider, '') NOT IN ('shared', 'sample', 'file') "
    "ORDER BY a.id";
constexpr std::string_view kPromptsByApp = "CREATE INDEX IF NOT EXISTS prompts_app ON prompts(app_id)";
constexpr std::string_view kSetChain = "UPDATE apps SET prompt = ?2, prompt_norm = ?3 WHERE id = ?1";

// Apps made by a refinement get the conversation's first request in front of their own.
StoreResult<void> migrate_prompt_chains(Db& db) {
    // The query looks up each app's first request; without this index (made again by the index batch) that
    // is a scan of all requests per app.
    if (auto ok = db.exec_sql(kPromptsByApp); !ok) return ok;
    auto rows = TRY(db.query(kChainlessRefinements));
    auto tx = TRY(RollbackUnlessDone::begin(db, "BEGIN"));
    for (const Row& row : rows) {
        auto id = TRY(col_int(row, 0));
        auto own = TRY(col_text(row, 1));
        auto earlier = TRY(col_text(row, 2));
        std::string_view first = trim_white(first_request(earlier));
        std::string_view mine = trim_white(own);
        if (first.empty() || first == mine) continue;
        std::string chain = std::string(first) + std::string(kChainJoint) + std::string(mine);
        if (auto ok = db.execute(kSetChain, {id, chain, normalize_prompt(chain)}); !ok) {
            return std::unexpected(ok.error());
        }
    }
    return tx.commit();
}

constexpr std::string_view kAllApps = "SELECT id, title, prompt FROM apps ORDER BY id";
constexpr std::string_view kOwnRequests =
    "SELECT app_id, text FROM prompts WHERE app_id IS NOT NULL AND from_cache = 0 ORDER BY app_id, id";
constexpr std::string_view kSetTitleAndChain =
    "UPDATE apps SET title = ?2, prompt = ?3, prompt_norm = ?4 WHERE id = ?1";
// The same for an app without a title of its own: the title comes from its page, read by the update itself.
constexpr std::string_view kSetPageTitleAndChain =
    "UPDATE apps SET title = page_title(?2, html, ?3), prompt = ?3, prompt_norm = ?4 WHERE id = ?1";

// page_title(title, html, chain): app_title of the three, the page read as the row getters read a text
// (U+FFFD for bad bytes). A page that is not a text fails the statement.
void page_title_function(sqlite3_context* ctx, int, sqlite3_value** argv) {
    auto text_of = [](sqlite3_value* v) {
        const auto* bytes = reinterpret_cast<const char*>(sqlite3_value_text(v));
        return std::string_view(bytes ? bytes : "", static_cast<std::size_t>(sqlite3_value_bytes(v)));
    };
    if (sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
        // The text the row getter gives for such a page.
        SqlValue found;
        if (sqlite3_value_type(argv[1]) == SQLITE_INTEGER)
            found = SqlValue(std::int64_t{sqlite3_value_int64(argv[1])});
        if (sqlite3_value_type(argv[1]) == SQLITE_FLOAT) found = SqlValue(sqlite3_value_double(argv[1]));
        if (sqlite3_value_type(argv[1]) == SQLITE_BLOB) {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_value_blob(argv[1]));
            found = SqlValue(Blob{std::vector<std::uint8_t>(data, data + sqlite3_value_bytes(argv[1]))});
        }
        sqlite3_result_error(ctx, fmt::format("column 0: expected text, found {}", found.debug()).c_str(),
                             -1);
        return;
    }
    const std::string_view html = text_of(argv[1]);
    const std::string title = valid_utf8(html)
                                  ? app_title(text_of(argv[0]), html, text_of(argv[2]))
                                  : app_title(text_of(argv[0]), utf8_lossy(html), text_of(argv[2]));
    sqlite3_result_text64(ctx, title.data(), title.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// page_title() exists on the connection while this lives.
class PageTitleFunction {
  public:
    static StoreResult<PageTitleFunction> add(Db& db) {
        if (sqlite3_create_function_v2(db.raw(), "page_title", 3, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                       page_title_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
            return std::unexpected(db.last_error());
        }
        return PageTitleFunction(db);
    }
    PageTitleFunction(PageTitleFunction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
    PageTitleFunction(const PageTitleFunction&) = delete;
    PageTitleFunction& operator=(const PageTitleFunction&) = delete;
    PageTitleFunction& operator=(PageTitleFunction&&) = delete;
    ~PageTitleFunction() {
        if (db_ != nullptr)
            sqlite3_create_function_v2(db_->raw(), "page_title", 3, SQLITE_UTF8, nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    }

  private:
    explicit PageTitleFunction(Db& db) : db_(&db) {}
    Db* db_;
};

// Files of version 1 kept a title and a single request; both are rebuilt from the requests. The requests are
// read once for all apps (prompts has no index on app_id), and the rewrite is kept whole or not at all.
StoreResult<void> rebuild_titles_and_chains(Db& db) {
    auto apps = TRY(db.query(kAllApps));
    auto requests = TRY(db.query(kOwnRequests));
    std::map<std::int64_t, std::string> chains;
    for (const Row& r : requests) {
        auto app_id = TRY(col_int(r, 0));
        auto text = TRY(col_text(r, 1));
        auto [it, fresh] = chains.try_emplace(app_id);
        if (!fresh) it->second += kChainJoint;
        it->second += text;
    }
    // Kept until the rewrite is done: page_title() exists while it lives.
    auto page_title = TRY(PageTitleFunction::add(db));
    auto tx = TRY(RollbackUnlessDone::begin(db, "BEGIN"));
    for (const Row& row : apps) {
        auto id = col_int(row, 0);
        auto title = col_text(row, 1);
        auto prompt = col_text(row, 2);
        if (!id) return std::unexpected(id.error());
        if (!title) return std::unexpected(title.error());
        if (!prompt) return std::unexpected(prompt.error());
        auto found = chains.find(*id);
        const std::string& chain = found != chains.end() ? found->second : *prompt;
        // The page is read only for an app without a title of its own, and then by the update, which reads
        // the whole row anyway.
        std::string new_title = clean_title(*title);
        TRY(new_title.empty()
                ? db.execute(kSetPageTitleAndChain, {*id, *title, chain, normalize_prompt(chain)})
                : db.execute(kSetTitleAndChain, {*id, new_title, chain, normalize_prompt(chain)}));
    }
    // A file without the full-text table gets it filled after the last step.
    auto has_fts = TRY(has_table(db, "apps_fts"));
    if (has_fts) {
        if (auto ok = db.exec_sql("INSERT INTO apps_fts(apps_fts) VALUES ('rebuild');"); !ok) return ok;
    }
    return tx.commit();
}

struct LimitedStep {
    std::int64_t limit;
    Step run;
};

}  // namespace

StoreResult<bool> has_table(Db& db, std::string_view name) {
    auto n = TRY(db.first_int(kCountTable, {name}));
    return n > 0;
}

StoreResult<void> run_migrations(Db& db, std::int64_t stored_version) {
    const LimitedStep steps[] = {
        {6,
         [](Db& d) {
             return add_columns_apps_versions(d, {{"deleted_at", "INTEGER"}});
         }},
        {7,
         [](Db& d) {
             return add_columns_apps_versions(d,
                                              {{"html2", "TEXT"}, {"title2", "TEXT"}, {"split", "INTEGER"}});
         }},
        {8, migrate_layout},
        {9, add_app_column("language", "TEXT")},
        {10, add_app_column("public", "INTEGER NOT NULL DEFAULT 0")},
        {11, add_app_column("anon_readable", "INTEGER NOT NULL DEFAULT 0")},
        {12, add_app_column("category", "TEXT")},
        {14, migrate_owner},
        {15, add_app_column("citations", "TEXT")},
        {16, migrate_prompt_roots},
        {17,
         [](Db& d) {
             return add_turn_columns(
                 d, {{"system_prompt", "TEXT"}, {"prompt_sections", "TEXT"}, {"prompt_hash", "TEXT"}});
         }},
        {18,
         [](Db& d) {
             return add_turn_columns(d, {{"prompt_misses", "TEXT"}, {"tools_unused", "TEXT"}});
         }},
        {19,
         [](Db& d) {
             return add_column(d, "vfiles", "folder_id", "INTEGER REFERENCES vfolders(id) ON DELETE CASCADE");
         }},
        {20, migrate_prompts_public},
        {21, add_app_column("design_system", "TEXT")},
        {22, rename_design_systems},
        {23, migrate_thumb_revs},
        {24, migrate_prompt_chains},
        {25, add_app_column("description", "TEXT")},
        {26, add_app_column("completed", "INTEGER NOT NULL DEFAULT 0")},
        {27,
         [](Db& d) {
             return add_turn_columns(d, {{"tools_offered", "TEXT"}, {"tools_called", "TEXT"}});
         }},
        {28,
         [](Db& d) {
             return add_turn_columns(d, {{"tools_granted", "TEXT"}, {"tool_requests", "TEXT"}});
         }},
    };
    for (const auto& step : steps) {
        if (stored_version > step.limit) continue;
        if (auto ok = step.run(db); !ok) return ok;
    }
    if (stored_version == 1) return rebuild_titles_and_chains(db);
    return {};
}

}  // namespace brelin
