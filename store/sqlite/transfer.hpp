#pragma once
// Moving libraries between files: the row copy of an export, merging another library file into this one,
// and the checks that keep the library's own file and untrusted files apart.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "store/sqlite/sqlite_store.hpp"

struct sqlite3;

namespace brelin {

// The new name of a private working copy that a merge ("merge"), the check of a replacement ("check") or a
// replace (the backup, "bak") makes of a database: beside the library file `library`, or in the temporary
// folder for a library in memory. The one place such names are made; the sweep below matches through it.
std::filesystem::path transfer_copy_path(const std::string& library, std::string_view role);

// Removes the working copies (and their SQLite companions) that a crash left behind: beside the library
// file `library` all of them, since only the program that opens the library makes them; in the temporary
// folder, which other libraries share, those older than an hour, so that no running merge's copy is taken.
void remove_stale_transfer_copies(const std::string& library);

// Copies the rows of the library's `table` that meet `condition` into the same table of the database
// attached as "export", with the empty owner; a row with the same key there is replaced. `table` and
// `condition` are texts of this program, never outside input.
StoreResult<void> copy_rows_into_export(Db& db, std::string_view table, std::string_view condition);

// Adds every owner's rows of the library file at `path` to `store`'s owner, skipping what the library
// already has. The file is migrated in place (pass a copy) and checked without the store's lock and under
// `read_limit`; the writing holds the lock in one transaction, reading the file's rows one at a time, and is
// abandoned once `write_limit` has passed. None of the file's triggers or views ever runs.
StoreResult<MergeSummary> merge_library_file(const std::string& path, std::chrono::milliseconds read_limit,
                                             const SqliteStore& store, std::chrono::milliseconds write_limit);

// SQLite's defences for a database from outside: defensive mode, no untrusted schema functions, triggers and
// views switched off, cell size checks, no memory mapping.
StoreResult<void> harden_untrusted(Db& db);

// Whether `path` names the library file `library` or its -wal, -shm or -journal file, by file identity
// (device and inode) rather than by spelling. Always false for ":memory:".
bool is_library_file(const std::string& library, const std::string& path);

// Interrupts the statement running on a connection once a time limit has passed, unless stopped first.
class ImportWatchdog {
  public:
    ImportWatchdog(sqlite3* conn, std::chrono::milliseconds limit);
    ~ImportWatchdog();
    ImportWatchdog(const ImportWatchdog&) = delete;
    ImportWatchdog& operator=(const ImportWatchdog&) = delete;

    // Forgets the connection (call before closing it) and ends the thread without interrupting.
    void stop();

    struct State;

  private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace brelin
