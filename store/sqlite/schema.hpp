#pragma once
// The format of the library file: the schema, its migrations and the seeded categories.

#include <string_view>

#include "store/sqlite/db.hpp"

namespace brelin {

// `PRAGMA user_version` of a library file whose every migration step has been applied. The index of words
// is derived data made again whenever its tables or triggers are missing, so it never raises this number:
// every program that reads version 29 reads a file this one writes.
inline constexpr int kSchemaVersion = 29;

// The version that builds of this program wrote for a while when the index of words came in; their files
// hold nothing a version-29 file lacks but that index, so the library opens them (the index is checked and
// made again as always) and writes them back as 29. A file from outside with 30 is still refused.
inline constexpr int kInterimWordIndexVersion = 30;

inline constexpr std::string_view kNewerVersionText = "that database comes from a newer version of Brelin";

// The default app categories in their order (position 1 first).
inline constexpr std::string_view kDefaultCategories[] = {
    "games",     "stories",     "tools",   "work",        "office", "music",
    "education", "development", "science", "exploration", "art",    "other"};

// Brings a connection's database to the current schema: pragmas, tables, migrations of older files,
// indexes, categories, and user_version 29. A file whose user_version is above 29 comes from a newer
// program: it is refused with kNewerVersionText and left untouched (kInterimWordIndexVersion aside, when
// `own_library` says the file is the person's own library). Needs neither owner() nor
// unicode_lower().
StoreResult<void> create_schema(Db& db, bool own_library = false);

// The migration steps a file stored at `stored_version` calls for (between the table and index batches).
StoreResult<void> run_migrations(Db& db, std::int64_t stored_version);

// Whether the file has a table of that name.
StoreResult<bool> has_table(Db& db, std::string_view name);

// Inserts the missing default categories; existing rows keep their position.
StoreResult<void> seed_categories(Db& db);

}  // namespace brelin
