#pragma once
// The format of the library file: the schema, its migrations and the seeded categories.

#include <string_view>

#include "store/sqlite/db.hpp"

namespace brelin {

// `PRAGMA user_version` of a library file whose every migration step has been applied.
inline constexpr int kSchemaVersion = 30;

inline constexpr std::string_view kNewerVersionText = "that database comes from a newer version of Brelin";

// The default app categories in their order (position 1 first).
inline constexpr std::string_view kDefaultCategories[] = {
    "games",     "stories",     "tools",   "work",        "office", "music",
    "education", "development", "science", "exploration", "art",    "other"};

// Brings a connection's database to the current schema: pragmas, tables, migrations of older files,
// indexes, categories, and user_version 29. A file whose user_version is above 29 comes from a newer
// program: it is refused with kNewerVersionText and left untouched. Needs neither owner() nor
// unicode_lower().
StoreResult<void> create_schema(Db& db);

// The migration steps a file stored at `stored_version` calls for (between the table and index batches).
StoreResult<void> run_migrations(Db& db, std::int64_t stored_version);

// Whether the file has a table of that name.
StoreResult<bool> has_table(Db& db, std::string_view name);

// Inserts the missing default categories; existing rows keep their position.
StoreResult<void> seed_categories(Db& db);

}  // namespace brelin
