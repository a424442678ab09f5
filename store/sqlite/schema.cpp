#include "store/sqlite/schema.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/substring_search.hpp"
#include "store/sqlite/word_index.hpp"

namespace brelin {
namespace {

// The tables. `apps` and `app_versions` start with their first columns only: the migration steps add the
// others, so a new file has them in the same order as a migrated one.
constexpr std::string_view kTableBatch = R"sql(
CREATE TABLE IF NOT EXISTS categories (
  id TEXT PRIMARY KEY,
  position INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS apps (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  prompt TEXT NOT NULL,
  prompt_norm TEXT NOT NULL,
  title TEXT NOT NULL,
  html TEXT NOT NULL,
  provider TEXT,
  model TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL,
  use_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS prompts (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  text TEXT NOT NULL,
  app_id INTEGER REFERENCES apps(id) ON DELETE SET NULL,
  from_cache INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  root_id INTEGER REFERENCES prompts(id) ON DELETE SET NULL
);
CREATE TABLE IF NOT EXISTS app_versions (
  id INTEGER PRIMARY KEY,
  app_id INTEGER NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  kind TEXT NOT NULL,
  request TEXT NOT NULL,
  prompt TEXT NOT NULL,
  title TEXT NOT NULL,
  html TEXT NOT NULL,
  html_bytes INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  lines_added INTEGER NOT NULL,
  lines_removed INTEGER NOT NULL,
  provider TEXT,
  model TEXT,
  restored_from INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (app_id, version)
);
CREATE TABLE IF NOT EXISTS app_windows (
  app_id INTEGER NOT NULL REFERENCES apps(id) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  title TEXT NOT NULL,
  html TEXT NOT NULL,
  PRIMARY KEY (app_id, idx)
);
CREATE TABLE IF NOT EXISTS app_thumbs (
  app_id INTEGER PRIMARY KEY REFERENCES apps(id) ON DELETE CASCADE,
  data TEXT NOT NULL,
  rev TEXT
);
CREATE TABLE IF NOT EXISTS allowed_hosts (
  owner TEXT NOT NULL DEFAULT '',
  host TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (owner, host)
);
CREATE TABLE IF NOT EXISTS folders (
  owner TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL COLLATE NOCASE,
  path TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (owner, name)
);
CREATE TABLE IF NOT EXISTS vfolders (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  parent_id INTEGER REFERENCES vfolders(id) ON DELETE CASCADE,
  name TEXT NOT NULL COLLATE NOCASE,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS vfiles (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL,
  folder_id INTEGER REFERENCES vfolders(id) ON DELETE CASCADE,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  tags TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL DEFAULT '',
  source_path TEXT,
  original_modified_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_opened_at INTEGER,
  open_count INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS vfile_data (
  file_id INTEGER PRIMARY KEY REFERENCES vfiles(id) ON DELETE CASCADE,
  data BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  owner TEXT NOT NULL DEFAULT '',
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  PRIMARY KEY (owner, key)
);
CREATE TABLE IF NOT EXISTS connectors (
  owner TEXT NOT NULL DEFAULT '',
  id TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (owner, id)
);
CREATE TABLE IF NOT EXISTS connector_values (
  owner TEXT NOT NULL DEFAULT '',
  connector TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  secret INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (owner, connector, key),
  FOREIGN KEY (owner, connector) REFERENCES connectors(owner, id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS connector_plugins (
  owner TEXT NOT NULL DEFAULT '',
  id TEXT NOT NULL,
  hash TEXT NOT NULL,
  approved_at INTEGER NOT NULL,
  PRIMARY KEY (owner, id)
);
CREATE TABLE IF NOT EXISTS turns (
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL DEFAULT '',
  prompt_id INTEGER REFERENCES prompts(id) ON DELETE SET NULL,
  app_id INTEGER REFERENCES apps(id) ON DELETE SET NULL,
  provider TEXT,
  model TEXT,
  effort TEXT,
  source TEXT NOT NULL,
  fresh INTEGER NOT NULL,
  outcome TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL,
  wait_ms INTEGER NOT NULL,
  lookup_ms INTEGER NOT NULL,
  first_token_ms INTEGER,
  steps INTEGER NOT NULL,
  tool_calls INTEGER NOT NULL,
  renders INTEGER NOT NULL,
  html_bytes INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL,
  cache_read INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  system_prompt TEXT,
  prompt_sections TEXT,
  prompt_hash TEXT,
  prompt_misses TEXT,
  tools_unused TEXT,
  tools_offered TEXT,
  tools_called TEXT,
  tools_granted TEXT,
  tool_requests TEXT
);
)sql";

// The full-text table of the apps' requests and titles, kept by triggers.
constexpr std::string_view kFtsBatch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS apps_fts USING fts5(
  prompt, title, content='apps', content_rowid='id', tokenize='unicode61 remove_diacritics 2'
);
CREATE TRIGGER IF NOT EXISTS apps_ai AFTER INSERT ON apps BEGIN
  INSERT INTO apps_fts(rowid, prompt, title) VALUES (new.id, new.prompt, new.title);
END;
CREATE TRIGGER IF NOT EXISTS apps_ad AFTER DELETE ON apps BEGIN
  INSERT INTO apps_fts(apps_fts, rowid, prompt, title) VALUES ('delete', old.id, old.prompt, old.title);
END;
CREATE TRIGGER IF NOT EXISTS apps_au AFTER UPDATE OF prompt, title ON apps BEGIN
  INSERT INTO apps_fts(apps_fts, rowid, prompt, title) VALUES ('delete', old.id, old.prompt, old.title);
  INSERT INTO apps_fts(rowid, prompt, title) VALUES (new.id, new.prompt, new.title);
END;
)sql";

// The trigram table of the same texts, by which a search finds a word inside a longer one ("arde" in
// "Garden", "日記" in a title without spaces) in every app. Kept by triggers of its own.
constexpr std::string_view kTrigramBatch = R"sql(
CREATE VIRTUAL TABLE IF NOT EXISTS apps_trigram USING fts5(
  prompt, title, content='apps', content_rowid='id', tokenize='trigram'
);
CREATE TRIGGER IF NOT EXISTS apps_trigram_ai AFTER INSERT ON apps BEGIN
  INSERT INTO apps_trigram(rowid, prompt, title) VALUES (new.id, new.prompt, new.title);
END;
CREATE TRIGGER IF NOT EXISTS apps_trigram_ad AFTER DELETE ON apps BEGIN
  INSERT INTO apps_trigram(apps_trigram, rowid, prompt, title) VALUES ('delete', old.id, old.prompt, old.title);
END;
CREATE TRIGGER IF NOT EXISTS apps_trigram_au AFTER UPDATE OF prompt, title ON apps BEGIN
  INSERT INTO apps_trigram(apps_trigram, rowid, prompt, title) VALUES ('delete', old.id, old.prompt, old.title);
  INSERT INTO apps_trigram(rowid, prompt, title) VALUES (new.id, new.prompt, new.title);
END;
)sql";

// The apps whose title or request holds a character of `kFoldedApart`, for which the trigram table may find
// a word the search's rule does not: every other app's answer from the table stands as it is. Kept by
// triggers of its own, which test the texts with SQLite's GLOB alone, so that any program that writes the
// file keeps it.
struct InexactTrigger {
    std::string_view name;
    std::string_view sql;  // `{0}`: the GLOB test of a text
};
constexpr InexactTrigger kInexactTriggers[] = {
    {"apps_inexact_ai",
     "CREATE TRIGGER apps_inexact_ai AFTER INSERT ON apps WHEN new.title || new.prompt {0} BEGIN\n"
     "  INSERT OR IGNORE INTO apps_inexact(id) VALUES (new.id);\n"
     "END"},
    {"apps_inexact_au",
     "CREATE TRIGGER apps_inexact_au AFTER UPDATE OF id, title, prompt ON apps BEGIN\n"
     "  DELETE FROM apps_inexact WHERE id = old.id;\n"
     "  INSERT OR IGNORE INTO apps_inexact(id) SELECT new.id WHERE new.title || new.prompt {0};\n"
     "END"},
    {"apps_inexact_ad",
     "CREATE TRIGGER apps_inexact_ad AFTER DELETE ON apps BEGIN\n"
     "  DELETE FROM apps_inexact WHERE id = old.id;\n"
     "END"},
};

// What the triggers' GLOB finds, which reads a bad UTF-8 sequence as U+FFFD (as the rows are read here).
bool holds_folded_apart(std::string_view text) {
    for (char32_t c : utf8_decode(text)) {
        if (kFoldedApart.find(c) != std::u32string_view::npos) return true;
    }
    return false;
}

std::string folded_apart_test() {
    std::string letters;
    for (char32_t c : kFoldedApart) utf8_append(letters, c);
    return fmt::format("GLOB '*[{}]*'", letters);
}

// Whether the file has the table and its triggers as this program writes them. A file without them (an
// older one, one whose `apps` an older program rebuilt, a replaced one, whose triggers were dropped) or with
// others gets the table made again and filled from the rows.
StoreResult<void> keep_inexact_apps(Db& db) {
    const std::string test = folded_apart_test();
    std::int64_t current = 0;
    for (const InexactTrigger& trigger : kInexactTriggers) {
        auto same = db.first_int(
            "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1 "
            "AND tbl_name = 'apps' AND sql = ?2",
            {trigger.name, fmt::format(fmt::runtime(trigger.sql), test)});
        if (!same) return std::unexpected(same.error());
        current += *same;
    }
    auto had_table = has_table(db, "apps_inexact");
    if (!had_table) return std::unexpected(had_table.error());
    if (*had_table && current == std::ssize(kInexactTriggers)) return {};

    auto tx = RollbackUnlessDone::begin(db);
    if (!tx) return std::unexpected(tx.error());
    for (const InexactTrigger& trigger : kInexactTriggers) {
        if (auto ok = db.exec_sql(fmt::format("DROP TRIGGER IF EXISTS {}", trigger.name)); !ok) return ok;
    }
    if (auto ok = db.exec_sql("DROP TABLE IF EXISTS apps_inexact; "
                              "CREATE TABLE apps_inexact (id INTEGER PRIMARY KEY)");
        !ok)
        return ok;
    for (const InexactTrigger& trigger : kInexactTriggers) {
        if (auto ok = db.exec_sql(fmt::format(fmt::runtime(trigger.sql), test)); !ok) return ok;
    }
    // Filled here rather than through GLOB, which tests a long text many times slower.
    std::vector<std::int64_t> listed;
    auto read =
        db.each_row("SELECT id, title, prompt FROM apps", {}, [&](const Row& row) -> StoreResult<void> {
            if (holds_folded_apart(TRY(col_text(row, 1))) || holds_folded_apart(TRY(col_text(row, 2))))
                listed.push_back(TRY(col_int(row, 0)));
            return {};
        });
    if (!read) return std::unexpected(read.error());
    for (std::int64_t id : listed) {
        if (auto ok = db.execute("INSERT INTO apps_inexact(id) VALUES (?1)", {id}); !ok)
            return std::unexpected(ok.error());
    }
    return tx->commit();
}

constexpr std::string_view kFirstIndexes = R"sql(
CREATE INDEX IF NOT EXISTS apps_prompt_norm ON apps(prompt_norm);
CREATE UNIQUE INDEX IF NOT EXISTS vfolders_name ON vfolders(owner, coalesce(parent_id, 0), name);
)sql";

// Indexes over columns that older files only have after the migration steps. `apps_live` holds every column a
// listing, a count or a change stamp filters, sorts or shows, and `apps_listed` the same in the order of the
// library page's default sort, so that its first page is read without sorting, and `apps_counted` (the
// narrowest) the live apps to count, and `apps_found` the same columns by id, for the apps a search looks up
// in the trigram table: those never walk a row
// to the columns after its page (`html`). (The request's length and first request are in `apps_live` too, but
// the SQLite of Debian 12 reads them from the row; only the rows a statement returns are read for them.)
// `apps_created`, `prompts_created` and `vfiles_sha256` let a merge find a row it already has with one
// lookup; `vfiles_browse` gives a folder's files in name order (it replaced `vfiles_folder`, which held the
// first two columns only). A file of the same schema version without them gets them at its next open.
constexpr std::string_view kIndexBatch = R"sql(
CREATE INDEX IF NOT EXISTS apps_owner ON apps(owner, last_used_at);
CREATE INDEX IF NOT EXISTS apps_public ON apps(owner) WHERE public = 1 AND deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS meta_key ON meta(key);
CREATE INDEX IF NOT EXISTS prompts_owner ON prompts(owner, id);
CREATE INDEX IF NOT EXISTS prompts_root ON prompts(root_id);
CREATE INDEX IF NOT EXISTS vfiles_created ON vfiles(owner, created_at);
DROP INDEX IF EXISTS vfiles_folder;
CREATE INDEX IF NOT EXISTS vfiles_browse ON vfiles(owner, folder_id, name COLLATE NOCASE, id);
CREATE INDEX IF NOT EXISTS turns_started ON turns(owner, started_at);
CREATE INDEX IF NOT EXISTS turns_owner ON turns(owner, id);
CREATE INDEX IF NOT EXISTS turns_prompt ON turns(prompt_id);
CREATE INDEX IF NOT EXISTS turns_app ON turns(app_id);
CREATE INDEX IF NOT EXISTS prompts_app ON prompts(app_id);
CREATE INDEX IF NOT EXISTS apps_live ON apps(owner, deleted_at, last_used_at, id, created_at, use_count, updated_at,
  provider, category, language, public, design_system, completed, title, length(prompt),
  substr(prompt, 1, instr(prompt || ' → ', ' → ') - 1));
CREATE INDEX IF NOT EXISTS apps_listed ON apps(owner, deleted_at, coalesce(provider = 'shared', 0),
  last_used_at DESC, id DESC, created_at, use_count, provider, category, language, public, design_system,
  completed, title);
CREATE INDEX IF NOT EXISTS apps_counted ON apps(owner) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS apps_found ON apps(owner, deleted_at, id, last_used_at, created_at, use_count, provider,
  category, language, public, design_system, completed, title);
CREATE INDEX IF NOT EXISTS apps_created ON apps(owner, created_at);
CREATE INDEX IF NOT EXISTS prompts_created ON prompts(owner, created_at);
CREATE INDEX IF NOT EXISTS vfiles_sha256 ON vfiles(owner, sha256);
)sql";

// Debian builds SQLite with other defaults than the program expects; every pragma is set explicitly.
constexpr std::string_view kPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 67108864;
PRAGMA cache_size = -64000;
PRAGMA recursive_triggers = OFF;
)sql";

constexpr std::string_view kReadVersion = "PRAGMA user_version";
constexpr std::string_view kSeedCategory = "INSERT OR IGNORE INTO categories(id, position) VALUES (?1, ?2)";
constexpr std::string_view kRebuildFts = "INSERT INTO apps_fts(apps_fts) VALUES ('rebuild')";
constexpr std::string_view kRebuildTrigrams = "INSERT INTO apps_trigram(apps_trigram) VALUES ('rebuild')";
// The first schema version with `apps_trigram`.
constexpr std::int64_t kTrigramVersion = 30;

}  // namespace

StoreResult<void> seed_categories(Db& db) {
    std::int64_t position = 1;
    for (std::string_view id : kDefaultCategories) {
        TRY(db.execute(kSeedCategory, {id, position}));
        ++position;
    }
    return {};
}

StoreResult<void> create_schema(Db& db) {
    // Read before anything writes: a newer program's file is left exactly as it is.
    auto stored = TRY(db.first_int(kReadVersion));
    if (stored > kSchemaVersion) return std::unexpected(StoreError::msg(std::string(kNewerVersionText)));

    // journal_mode answers the mode it ended in ("memory" for a database in memory); the answer is ignored.
    if (auto ok = db.exec_sql(kPragmas); !ok) return ok;

    auto had_apps = TRY(has_table(db, "apps"));
    auto had_fts = TRY(has_table(db, "apps_fts"));

    // A file that kept apps without the full-text table gets it after the migration steps, filled from the
    // rows as they end up: its triggers would otherwise index every title and request a step rewrites (and
    // a version-1 file has all of them rewritten).
    const bool fts_after = had_apps && !had_fts;
    if (auto ok = db.exec_sql(kTableBatch); !ok) return ok;
    if (!fts_after) {
        if (auto ok = db.exec_sql(kFtsBatch); !ok) return ok;
    }
    if (auto ok = db.exec_sql(kFirstIndexes); !ok) return ok;
    if (auto ok = run_migrations(db, stored); !ok) return ok;
    if (fts_after) {
        // Made and filled at once: a table made but left empty would be corrupted by the next open's steps
        // (the update trigger would delete rows the index never had).
        auto tx = TRY(RollbackUnlessDone::begin(db));
        if (auto ok = db.exec_sql(kFtsBatch); !ok) return ok;
        TRY(db.execute(kRebuildFts));
        if (auto ok = tx.commit(); !ok) return ok;
    }
    // Made with its triggers and filled in one step, for the same reason. A file of an earlier version is
    // filled again even when it has the table: an earlier program may have changed rows without its triggers.
    auto had_trigram = TRY(has_table(db, "apps_trigram"));
    if (!had_trigram || stored < kTrigramVersion) {
        auto tx = TRY(RollbackUnlessDone::begin(db));
        if (auto ok = db.exec_sql(kTrigramBatch); !ok) return ok;
        if (had_apps) {
            TRY(db.execute(kRebuildTrigrams));
        }
        if (auto ok = tx.commit(); !ok) return ok;
    }
    if (auto ok = keep_inexact_apps(db); !ok) return ok;
    if (auto ok = keep_word_index(db); !ok) return ok;
    if (auto ok = db.exec_sql(kIndexBatch); !ok) return ok;
    if (auto ok = seed_categories(db); !ok) return ok;
    return db.exec_sql(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

}  // namespace brelin
