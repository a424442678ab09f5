#include "store/sqlite/schema.hpp"

#include <fmt/format.h>

#include "base/try.hpp"
#include "base/unicode.hpp"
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

// What earlier versions searched with: a trigram table of the same texts, and the apps whose texts hold a
// character that table folded other than the lower case does. The index of words (word_index.hpp) took
// their place; a file that has them loses them at its next open.
constexpr std::string_view kDropTrigrams = R"sql(
DROP TRIGGER IF EXISTS apps_trigram_ai;
DROP TRIGGER IF EXISTS apps_trigram_ad;
DROP TRIGGER IF EXISTS apps_trigram_au;
DROP TRIGGER IF EXISTS apps_inexact_ai;
DROP TRIGGER IF EXISTS apps_inexact_au;
DROP TRIGGER IF EXISTS apps_inexact_ad;
DROP TABLE IF EXISTS apps_trigram;
DROP TABLE IF EXISTS apps_inexact;
)sql";

constexpr std::string_view kFirstIndexes = R"sql(
CREATE INDEX IF NOT EXISTS apps_prompt_norm ON apps(prompt_norm);
CREATE UNIQUE INDEX IF NOT EXISTS vfolders_name ON vfolders(owner, coalesce(parent_id, 0), name);
)sql";

// Indexes over columns that older files only have after the migration steps. `apps_live` holds every column a
// listing, a count or a change stamp filters, sorts or shows, and `apps_listed` the same in the order of the
// library page's default sort, so that its first page is read without sorting, and `apps_counted` (the
// narrowest) the live apps to count, and `apps_found` the same columns by id, for the few apps a search finds
// in the index of words: those never walk a row to the columns after its page (`html`). (The request's length
// and first request are in `apps_live` too, but the SQLite of Debian 12 reads them from the row; only the
// rows a statement returns are read for them.) `apps_created`, `prompts_created` and `vfiles_sha256` let a
// merge find a row it already has with one lookup; `vfiles_browse` gives a folder's files in name order (it
// replaced `vfiles_folder`, which held the first two columns only). A file of the same schema version without
// them gets them at its next open.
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
// secure_delete: a row deleted for good is overwritten in the file, not only unlinked from its page.
constexpr std::string_view kPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA foreign_keys = ON;
PRAGMA journal_size_limit = 67108864;
PRAGMA cache_size = -64000;
PRAGMA recursive_triggers = OFF;
PRAGMA secure_delete = ON;
)sql";

constexpr std::string_view kReadVersion = "PRAGMA user_version";
constexpr std::string_view kSeedCategory = "INSERT OR IGNORE INTO categories(id, position) VALUES (?1, ?2)";
constexpr std::string_view kRebuildFts = "INSERT INTO apps_fts(apps_fts) VALUES ('rebuild')";

}  // namespace

StoreResult<void> seed_categories(Db& db) {
    std::int64_t position = 1;
    for (std::string_view id : kDefaultCategories) {
        TRY(db.execute(kSeedCategory, {id, position}));
        ++position;
    }
    return {};
}

StoreResult<void> create_schema(Db& db, bool own_library) {
    // Read before anything writes: a newer program's file is left exactly as it is.
    auto stored = TRY(db.first_int(kReadVersion));
    if (own_library && stored == kInterimWordIndexVersion) stored = kSchemaVersion;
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
    if (auto ok = db.exec_sql(kDropTrigrams); !ok) return ok;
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
    if (auto ok = keep_word_index(db); !ok) return ok;
    if (auto ok = db.exec_sql(kIndexBatch); !ok) return ok;
    if (auto ok = seed_categories(db); !ok) return ok;
    return db.exec_sql(fmt::format("PRAGMA user_version = {}", kSchemaVersion));
}

}  // namespace brelin
