// Shared folders, allowed hosts and library settings of the owner.

#include "base/clock.hpp"
#include "base/try.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kFolders = "SELECT name, path FROM folders WHERE owner = owner() ORDER BY name";
// Adding a name the owner already has replaces its path; created_at keeps the time of the first
// insert, since the update leaves it out.
constexpr std::string_view kAddFolder =
    "INSERT INTO folders(owner, name, path, created_at) VALUES (owner(), ?1, ?2, ?3) "
    "ON CONFLICT(owner, name) DO UPDATE SET path = excluded.path";
constexpr std::string_view kRemoveFolder = "DELETE FROM folders WHERE owner = owner() AND name = ?1";
constexpr std::string_view kHosts = "SELECT host FROM allowed_hosts WHERE owner = owner() ORDER BY host";
// A host that is already allowed keeps its row and its first created_at, and the repeat is no
// error.
constexpr std::string_view kAllowHost =
    "INSERT INTO allowed_hosts(owner, host, created_at) VALUES (owner(), ?1, ?2) ON CONFLICT DO NOTHING";
constexpr std::string_view kRemoveHost = "DELETE FROM allowed_hosts WHERE owner = owner() AND host = ?1";
constexpr std::string_view kMetaDelete = "DELETE FROM meta WHERE owner = owner() AND key = ?1";

}  // namespace

void SqliteStore::meta_delete(const std::string& key) {
    (void)lock_store_for_owner()->execute(kMetaDelete, {key});
}

// The locked connection is a temporary that lives to the end of the query statement, so the rows
// are turned into folders after the lock is released.
std::vector<Folder> SqliteStore::folders() {
    auto rows = lock_store_for_owner()->query(kFolders);
    if (!rows) return {};
    std::vector<Folder> out;
    for (const Row& row : *rows) {
        auto name = col_text(row, 0);
        auto path = col_text(row, 1);
        // One unreadable column empties the whole answer rather than leaving that folder out, so
        // the caller sees the same as for a failed query.
        if (!name || !path) return {};
        out.push_back(Folder{std::move(*name), std::move(*path)});
    }
    return out;
}

StoreResult<void> SqliteStore::add_folder(const std::string& name, const std::string& path) {
    TRY(lock_store_for_owner()->execute(kAddFolder, {name, path, now_secs()}));
    return {};
}

// A name the owner does not have deletes no rows and still succeeds.
StoreResult<void> SqliteStore::remove_folder(const std::string& name) {
    TRY(lock_store_for_owner()->execute(kRemoveFolder, {name}));
    return {};
}

std::vector<std::string> SqliteStore::allowed_hosts() {
    auto rows = lock_store_for_owner()->query(kHosts);
    if (!rows) return {};
    std::vector<std::string> out;
    for (const Row& row : *rows) {
        auto host = col_text(row, 0);
        if (!host) return {};
        out.push_back(std::move(*host));
    }
    return out;
}

// The statement's result is dropped here and in remove_host: neither reports a failure to the
// caller.
void SqliteStore::allow_host(const std::string& host) {
    (void)lock_store_for_owner()->execute(kAllowHost, {host, now_secs()});
}

void SqliteStore::remove_host(const std::string& host) {
    (void)lock_store_for_owner()->execute(kRemoveHost, {host});
}

}  // namespace brelin
