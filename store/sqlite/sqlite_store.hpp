#pragma once
// The Store on the local library file "library.sqlite". All handles of one file share one connection; every
// operation takes the connection lock with `lock_store_for_owner`, which also makes the handle's owner the
// one that the SQL function owner() answers. Thread-safe.

#include <memory>
#include <mutex>
#include <string>

#include "store/common/known_folders.hpp"
#include "store/sqlite/db.hpp"
#include "store/store.hpp"

namespace brelin {

// The owner that owner() answers inside statements; written only while the connection lock is held.
struct OwnerCell {
    std::mutex mutex;
    std::string owner;
};

// What all handles of one file have in common.
struct StoreShared {
    std::string path;
    std::shared_ptr<OwnerCell> owner_cell;
    std::mutex conn_mutex;     // the connection lock
    std::unique_ptr<Db> conn;  // touched only under conn_mutex
};

// The locked connection; releasing it releases the connection lock.
class LockedDb {
  public:
    LockedDb(std::unique_lock<std::mutex> lock, Db& db) : lock_(std::move(lock)), db_(&db) {}
    Db& operator*() const { return *db_; }
    Db* operator->() const { return db_; }

  private:
    std::unique_lock<std::mutex> lock_;
    Db* db_;
};

class SqliteStore final : public Store {
  public:
    SqliteStore(std::string owner, std::shared_ptr<StoreShared> shared)
        : owner_(std::move(owner)), shared_(std::move(shared)) {}

    // A handle on the same file for another owner.
    std::shared_ptr<SqliteStore> for_owner(std::string owner) const {
        return std::make_shared<SqliteStore>(std::move(owner), shared_);
    }
    const std::string& owner() const { return owner_; }

    // Takes the connection lock and makes this handle's owner the current one.
    LockedDb lock_store_for_owner() const;

    std::string kind() const override { return "sqlite"; }
    std::string location() const override { return shared_->path; }

    std::optional<std::string> meta_get(const std::string& key) override;
    void meta_set(const std::string& key, const std::string& value) override;
    StoreResult<void> meta_set_checked(const std::string& key, const std::string& value) override;

  private:
    std::string owner_;
    std::shared_ptr<StoreShared> shared_;
};

// Opens (creating when missing, with its folder) and migrates a library file, or ":memory:", registers the
// SQL functions owner() and unicode_lower(), and seeds the default shared folders once per file. The error
// is the failing call's own text.
StoreResult<std::shared_ptr<SqliteStore>> open_sqlite_store(
    const std::string& path, const KnownFolders& folders = system_known_folders());

// Registers owner() (reading `cell`) and unicode_lower() on a connection.
StoreResult<void> register_sql_functions(Db& db, std::shared_ptr<OwnerCell> cell);

}  // namespace brelin
