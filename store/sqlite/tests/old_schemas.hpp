#pragma once
// The tables of library files written by early versions of the program, for tests and benchmarks of the
// migration steps.

namespace brelin::testing {

// The tables of a file from before owners, versions of windows and request chains.
inline constexpr const char* kVersion1Tables = R"sql(
CREATE TABLE apps (id INTEGER PRIMARY KEY, prompt TEXT NOT NULL, prompt_norm TEXT NOT NULL, title TEXT NOT NULL,
  html TEXT NOT NULL, provider TEXT, model TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  last_used_at INTEGER NOT NULL, use_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE prompts (id INTEGER PRIMARY KEY, text TEXT NOT NULL, app_id INTEGER REFERENCES apps(id) ON DELETE SET NULL,
  from_cache INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL);
CREATE TABLE turns (id INTEGER PRIMARY KEY, prompt_id INTEGER REFERENCES prompts(id) ON DELETE SET NULL,
  app_id INTEGER REFERENCES apps(id) ON DELETE SET NULL, provider TEXT, model TEXT, effort TEXT, source TEXT NOT NULL,
  fresh INTEGER NOT NULL, outcome TEXT NOT NULL, started_at INTEGER NOT NULL, duration_ms INTEGER NOT NULL,
  wait_ms INTEGER NOT NULL, lookup_ms INTEGER NOT NULL, first_token_ms INTEGER, steps INTEGER NOT NULL,
  tool_calls INTEGER NOT NULL, renders INTEGER NOT NULL, html_bytes INTEGER NOT NULL, input_tokens INTEGER NOT NULL,
  output_tokens INTEGER NOT NULL, cache_read INTEGER NOT NULL, cache_write INTEGER NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE folders (name TEXT PRIMARY KEY COLLATE NOCASE, path TEXT NOT NULL, created_at INTEGER NOT NULL);
CREATE TABLE allowed_hosts (host TEXT PRIMARY KEY, created_at INTEGER NOT NULL);
CREATE TABLE connectors (id TEXT PRIMARY KEY, enabled INTEGER NOT NULL DEFAULT 1, updated_at INTEGER NOT NULL);
CREATE TABLE connector_values (connector TEXT NOT NULL REFERENCES connectors(id) ON DELETE CASCADE, key TEXT NOT NULL,
  value TEXT NOT NULL, secret INTEGER NOT NULL DEFAULT 0, PRIMARY KEY (connector, key));
CREATE TABLE connector_plugins (id TEXT PRIMARY KEY, hash TEXT NOT NULL, approved_at INTEGER NOT NULL);
CREATE TABLE vfiles (id INTEGER PRIMARY KEY, name TEXT NOT NULL, mime TEXT NOT NULL, size INTEGER NOT NULL,
  sha256 TEXT NOT NULL, description TEXT NOT NULL DEFAULT '', tags TEXT NOT NULL DEFAULT '', source TEXT NOT NULL DEFAULT '',
  source_path TEXT, original_modified_at INTEGER, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  last_opened_at INTEGER, open_count INTEGER NOT NULL DEFAULT 0);
CREATE TABLE app_thumbs (app_id INTEGER PRIMARY KEY REFERENCES apps(id) ON DELETE CASCADE, data TEXT NOT NULL);
)sql";

}  // namespace brelin::testing
