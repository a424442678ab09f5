// Stored files and their folders.

#include <fmt/format.h>

#include <algorithm>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/rows.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

// The largest page vfile_page returns, and its page size when the query names no limit.
constexpr std::int64_t kMaxFilePage = 1000;

// Keeps the column list the same in each query built here, since vfile_from_row reads the rows
// they return.
std::string select_vfiles(std::string_view rest) {
    return fmt::format("SELECT {} FROM vfiles {}", kVFileColumns, rest);
}

// Two files are the same when content hash, name and folder agree. NULL = NULL is not true in SQL,
// so coalesce turns the root's null into 0 on both sides.
const std::string kSameFile = select_vfiles(
    "WHERE owner = owner() AND sha256 = ?1 AND name = ?2 AND coalesce(folder_id, 0) = coalesce(?3, 0) "
    "LIMIT 1");
const std::string kFileById = select_vfiles("WHERE id = ?1 AND owner = owner()");
// IS matches a null ?1 as well, which is how the files at the root are found.
const std::string kFilesInFolder = select_vfiles(
    "WHERE owner = owner() AND folder_id IS ?1 ORDER BY name COLLATE NOCASE, id");

// ?10 is used twice, so a new file starts with equal creation and update times.
constexpr std::string_view kInsertFile =
    "INSERT INTO vfiles(owner, name, mime, size, sha256, description, tags, source, source_path, "
    "original_modified_at, created_at, updated_at, folder_id) "
    "VALUES (owner(), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11)";
constexpr std::string_view kInsertData = "INSERT INTO vfile_data(file_id, data) VALUES (?1, ?2)";
// vfile_data is keyed by file id and this query tests no owner on it, so ownership is checked
// through the matching vfiles row.
constexpr std::string_view kFileData =
    "SELECT data FROM vfile_data WHERE file_id = ?1 "
    "AND EXISTS (SELECT 1 FROM vfiles WHERE id = ?1 AND owner = owner())";
constexpr std::string_view kUpdateFile =
    "UPDATE vfiles SET name = ?2, description = ?3, tags = ?4, updated_at = ?5 WHERE id = ?1 AND owner = "
    "owner()";
// Leaves updated_at alone, so opening a file does not make it look modified.
constexpr std::string_view kFileOpened =
    "UPDATE vfiles SET open_count = open_count + 1, last_opened_at = ?2 WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kMoveFile =
    "UPDATE vfiles SET folder_id = ?2, updated_at = ?3 WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kDeleteFile = "DELETE FROM vfiles WHERE id = ?1 AND owner = owner()";

constexpr std::string_view kFolders =
    "SELECT id, parent_id, name, created_at, updated_at FROM vfolders WHERE owner = owner() "
    "ORDER BY name COLLATE NOCASE, id";
constexpr std::string_view kInsertFolder =
    "INSERT INTO vfolders(owner, parent_id, name, created_at, updated_at) VALUES (owner(), ?1, ?2, ?3, ?3)";
// The folder itself is left out, so a folder may take another case of its own name.
constexpr std::string_view kSiblingsNamed =
    "SELECT count(*) FROM vfolders o JOIN vfolders f ON f.id = ?1 AND f.owner = owner() "
    "WHERE o.owner = owner() AND o.id <> f.id AND coalesce(o.parent_id, 0) = coalesce(f.parent_id, 0) "
    "AND o.name = ?2";
constexpr std::string_view kRenameFolder =
    "UPDATE vfolders SET name = ?2, updated_at = ?3 WHERE id = ?1 AND owner = owner()";
// UNION (not UNION ALL) ends the walk on a cycle.
constexpr std::string_view kIsSelfOrAncestor =
    "WITH RECURSIVE up(id) AS (SELECT ?1 UNION SELECT v.parent_id FROM vfolders v JOIN up ON v.id = up.id "
    "WHERE v.parent_id IS NOT NULL) SELECT count(*) FROM up WHERE id = ?2";
// Takes the name from the folder's own row and looks for it under the new parent ?2. The folder
// itself is excluded, so moving it to where it already is raises no conflict.
constexpr std::string_view kNameTakenUnder =
    "SELECT count(*) FROM vfolders o JOIN vfolders f ON f.id = ?1 AND f.owner = owner() "
    "WHERE o.owner = owner() AND o.id <> f.id AND coalesce(o.parent_id, 0) = coalesce(?2, 0) "
    "AND o.name = f.name";
constexpr std::string_view kMoveFolder =
    "UPDATE vfolders SET parent_id = ?2, updated_at = ?3 WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kDeleteFolder = "DELETE FROM vfolders WHERE id = ?1 AND owner = owner()";

constexpr std::string_view kIntoItselfText = "A folder cannot be moved into itself or one of its subfolders.";
constexpr std::string_view kNameTakenText = "There is already a folder of that name there.";

// No space follows the comma, because the tag filter in vfile_list looks for a tag directly
// between two commas.
std::string join_tags(const std::vector<std::string>& tags) {
    return fmt::format("{}", fmt::join(tags, ","));
}

// A search word, MIME prefix or tag as it goes into a LIKE pattern: lower-cased and escaped.
std::string like_text(std::string_view text) {
    // If lower-casing fails, the text is used in its original case with invalid bytes replaced, so
    // the search still runs.
    return escape_like(unicode_lower(text).value_or(utf8_lossy(text)));
}

// No matching row is false, not an error, so callers cannot tell a missing id from one that
// belongs to another owner.
StoreResult<bool> changed(StoreResult<std::int64_t> rows) {
    if (!rows) return std::unexpected(rows.error());
    return *rows > 0;
}

}  // namespace

// Stores a file and its bytes, or returns the existing record with false when the same content
// already has that name in that folder.
StoreResult<MaybeCreated<VFile>> SqliteStore::vfile_add(const NewVFile& file, const std::string& bytes) {
    // Hashing and copying a large file happen before the lock is taken.
    const std::string sha = sha256_hex(bytes);
    const auto size = static_cast<std::int64_t>(bytes.size());
    Blob data{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};

    auto conn = lock_store_for_owner();
    // A repeat returns before the transaction begins and writes nothing, so the description and
    // tags passed with it are dropped in favour of the stored ones.
    auto same = TRY(conn->query_opt(kSameFile, {sha, file.name, file.folder_id}));
    if (same) {
        auto existing = TRY(vfile_from_row(*same));
        return MaybeCreated<VFile>{std::move(existing), false};
    }

    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    // Checked inside the transaction and under the same lock as the insert, so the folder cannot
    // be removed through this connection in between. No folder means the root.
    if (file.folder_id) {
        TRY(ensure_vfolder_exists(*conn, *file.folder_id));
    }
    const std::int64_t now = now_secs();
    // Texts are stored as valid UTF-8 (a file name from disk may hold any bytes), so searches can read them.
    auto inserted =
        conn->execute(kInsertFile, {utf8_lossy(file.name), file.mime, size, sha, utf8_lossy(file.description),
                                    utf8_lossy(join_tags(file.tags)), file.source, file.source_path,
                                    file.original_modified_at, now, file.folder_id});
    if (!inserted) return std::unexpected(inserted.error());
    // Must be read before the data row goes in, as that insert can change the connection's last
    // row id. Both inserts share the transaction, so a failure in the second leaves no file
    // without its bytes.
    const std::int64_t id = conn->last_insert_rowid();
    TRY(conn->execute(kInsertData, {id, std::move(data)}));
    // Reads the row back so that the returned record also holds values the database filled in, and
    // does so before the commit so that a failed read undoes the insert.
    auto record = TRY(first_vfile(*conn, kFileById, {id}));
    TRY(tx.commit());
    return MaybeCreated<VFile>{std::move(record), true};
}

// A missing file, another owner's file and a failed read all come back as nullopt.
std::optional<VFile> SqliteStore::vfile_get(std::int64_t file_id) {
    auto file = first_vfile(*lock_store_for_owner(), kFileById, {file_id});
    if (!file) return std::nullopt;
    return std::move(*file);
}

std::optional<std::string> SqliteStore::vfile_data(std::int64_t file_id) {
    auto row = lock_store_for_owner()->query_opt(kFileData, {file_id});
    // Tests three layers in turn: the statement failed, no row matched, or the row has no columns.
    if (!row || !*row || (*row)->empty()) return std::nullopt;
    const SqlValue& value = (**row)[0];
    // SQLite stores a type with each value, so the content may be text or a blob. Anything else,
    // NULL included, gives nullopt.
    if (const auto* text = value.as_text()) return *text;
    if (const auto* blob = std::get_if<Blob>(&value.get()))
        return std::string(blob->bytes.begin(), blob->bytes.end());
    return std::nullopt;
}

StoreResult<std::vector<VFile>> SqliteStore::vfile_list(const std::string& search,
                                                        const std::string& mime_prefix,
                                                        const std::string& tag, std::int64_t limit) {
    // The person's words reach the statement only as bound parameters.
    std::string condition = "owner = owner()";
    Params params;
    for (const std::string& word : split_white(search)) {
        // Each word adds its own condition, and all must hold, though in different fields if need
        // be: "red car" matches a file named "car" with the tag "red".
        params.emplace_back("%" + like_text(word) + "%");
        // The parameter was appended just before, so params.size() is its 1-based number.
        // Appending must stay ahead of the formatting.
        condition += fmt::format(
            " AND lower(name || ' ' || description || ' ' || tags || ' ' || source) LIKE ?{} ESCAPE '\\'",
            params.size());
    }
    if (!mime_prefix.empty()) {
        // There is no leading %, so this matches from the start only: "image/" finds "image/png".
        params.emplace_back(like_text(mime_prefix) + "%");
        condition += fmt::format(" AND lower(mime) LIKE ?{} ESCAPE '\\'", params.size());
    }
    if (!tag.empty()) {
        // Commas are put around both the tag and the stored list so that only whole tags match.
        // The list "car,red" becomes ",car,red,", in which "red" is found but "re" is not.
        params.emplace_back("%," + like_text(tag) + ",%");
        condition += fmt::format(" AND ',' || tags || ',' LIKE ?{} ESCAPE '\\'", params.size());
    }
    const std::string sql =
        select_vfiles(fmt::format("WHERE {} ORDER BY created_at DESC, id DESC LIMIT {}", condition, limit));
    return vfiles_from_rows(*lock_store_for_owner(), sql, params);
}

// Works in two ways: with search words it looks through all the owner's files, without them it
// lists one folder. The folder in the query is ignored during a search.
StoreResult<VFilePage> SqliteStore::vfile_page(const VFileQuery& query) {
    std::string condition = "owner = owner()";
    Params params;
    const std::vector<std::string> words = split_white(query.q);
    for (const std::string& word : words) {
        params.emplace_back("%" + like_text(word) + "%");
        condition += fmt::format(
            " AND unicode_lower(name || ' ' || description || ' ' || tags || ' ' || source) LIKE ?{} "
            "ESCAPE '\\'",
            params.size());
    }
    // Decided by the words and not by the raw text, so a search of nothing but spaces browses the
    // folder.
    const bool browsing = words.empty();
    if (browsing) {
        // "IS" matches the root's null too and, unlike an expression over the column, lets the folder index
        // (owner, folder_id, name) find the folder's rows in name order.
        params.push_back(query.folder.value_or(0) != 0 ? SqlValue(*query.folder) : SqlValue());
        condition += " AND folder_id IS ?1";
    }
    // The sort key only selects one of these fixed texts and is not itself put into the statement.
    // An unknown key leaves the column empty, which sorts by name.
    std::string_view column = query.sort == "type"       ? "mime"
                              : query.sort == "size"     ? "size"
                              : query.sort == "folder"   ? "coalesce(folder_id, 0)"
                              : query.sort == "modified" ? "coalesce(original_modified_at, updated_at)"
                                                         : "";
    const std::string_view direction = query.desc ? "DESC" : "ASC";
    // By name the order is the index's own (read backwards for descending); by anything else ties go by name.
    const std::string order = column.empty()
                                  ? fmt::format("name COLLATE NOCASE {0}, id {0}", direction)
                                  : fmt::format("{} {}, name COLLATE NOCASE, id", column, direction);
    // Without a limit the page holds 1000 files; a limit of 0 becomes 1 and 5000 becomes 1000. A
    // negative offset starts at the beginning.
    const std::int64_t size = std::clamp<std::int64_t>(query.limit.value_or(kMaxFilePage), 1, kMaxFilePage);
    const std::int64_t offset = std::max<std::int64_t>(query.offset, 0);
    // A search scans its matches once: the window count gives the total with the page. A folder is counted
    // apart on the index alone, so that its page is read in index order without visiting every row.
    const std::string page_sql = fmt::format(
        "SELECT {}{} FROM vfiles WHERE {} ORDER BY {} LIMIT {} OFFSET {}", kVFileColumns,
        browsing ? "" : ", count(*) OVER ()", condition, order, size, offset);

    // Held to the end of the method, so no change through this connection falls between reading
    // the page and counting the total.
    auto conn = lock_store_for_owner();
    auto rows = TRY(conn->query(page_sql, params));
    VFilePage page;
    page.files.reserve(rows.size());
    for (const Row& row : rows) {
        auto file = TRY(vfile_from_row(row));
        page.files.push_back(std::move(file));
    }
    // The window count is the last column, after those of kVFileColumns, and is the same in every
    // row, so the first row is enough.
    if (!browsing && !rows.empty()) {
        auto total = col_int(rows.front(), rows.front().size() - 1);
        if (!total) return std::unexpected(total.error());
        page.total = *total;
    } else if (browsing || offset > 0) {
        // Also serves a search whose offset lies past the last match: with no row returned there
        // is none to carry the window count. An empty search from offset 0 has no matches and
        // needs no count.
        auto total = conn->first_int("SELECT count(*) FROM vfiles WHERE " + condition, params);
        if (!total) return std::unexpected(total.error());
        page.total = *total;
    }
    // Uses the number of files actually read. With a total of 180, a page of 50 from offset 100
    // gives next 150; the 30 files from there reach 180, and next stays unset.
    const std::int64_t next = offset + static_cast<std::int64_t>(page.files.size());
    if (next < page.total) page.next = next;
    return page;
}

StoreResult<std::vector<VFile>> SqliteStore::vfile_folder(std::optional<std::int64_t> folder_id) {
    return vfiles_from_rows(*lock_store_for_owner(), kFilesInFolder, {folder_id});
}

StoreResult<bool> SqliteStore::vfile_update(std::int64_t file_id, const std::string& name,
                                            const std::string& description,
                                            const std::vector<std::string>& tags) {
    // A bad name is refused with the message from check_vname before the lock is taken. The tags
    // passed in replace the whole stored list.
    if (auto bad = check_vname(name)) return std::unexpected(StoreError::msg(std::move(*bad)));
    return changed(lock_store_for_owner()->execute(
        kUpdateFile,
        {file_id, utf8_lossy(name), utf8_lossy(description), utf8_lossy(join_tags(tags)), now_secs()}));
}

// The result is dropped, so a failure to count the opening does not reach the caller who is
// opening the file.
void SqliteStore::vfile_opened(std::int64_t file_id) {
    (void)lock_store_for_owner()->execute(kFileOpened, {file_id, now_secs()});
}

// No folder moves the file to the root. A missing target folder is an error, while a missing file
// gives false. Unlike vfolder_move, no check for a file of the same name comes first.
StoreResult<bool> SqliteStore::vfile_move(std::int64_t file_id, std::optional<std::int64_t> folder_id) {
    auto conn = lock_store_for_owner();
    if (folder_id) {
        TRY(ensure_vfolder_exists(*conn, *folder_id));
    }
    return changed(conn->execute(kMoveFile, {file_id, folder_id, now_secs()}));
}

StoreResult<bool> SqliteStore::vfile_delete(std::int64_t file_id) {
    return changed(lock_store_for_owner()->execute(kDeleteFile, {file_id}));
}

// Returns a flat list ordered by name, so a subfolder can come before its parent. Code that builds
// a tree from parent_id must not expect parents first.
StoreResult<std::vector<VFolder>> SqliteStore::vfolders() {
    auto rows = TRY(lock_store_for_owner()->query(kFolders));
    std::vector<VFolder> out;
    out.reserve(rows.size());
    for (const Row& row : rows) {
        auto folder = TRY(vfolder_from_row(row));
        out.push_back(std::move(folder));
    }
    return out;
}

// Asking for a folder that exists is not an error: it is returned with false. Lookup and insert
// share one lock and transaction, so two calls cannot both find the name free.
StoreResult<MaybeCreated<VFolder>> SqliteStore::vfolder_create(std::optional<std::int64_t> parent_id,
                                                               const std::string& name) {
    if (auto bad = check_vname(name)) return std::unexpected(StoreError::msg(std::move(*bad)));
    auto conn = lock_store_for_owner();
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    if (parent_id) {
        TRY(ensure_vfolder_exists(*conn, *parent_id));
    }
    auto found = TRY(vfolder_by_name(*conn, parent_id, name));
    if (found) return MaybeCreated<VFolder>{std::move(*found), false};  // the guard rolls back
    TRY(conn->execute(kInsertFolder, {parent_id, name, now_secs()}));
    // The new folder is read back by parent and name to get its id and times. If it is not found,
    // the error return leaves the transaction uncommitted and the insert is undone.
    auto made = TRY(vfolder_by_name(*conn, parent_id, name));
    if (!made) return std::unexpected(StoreError::no_rows());
    TRY(tx.commit());
    return MaybeCreated<VFolder>{std::move(*made), true};
}

StoreResult<bool> SqliteStore::vfolder_rename(std::int64_t folder_id, const std::string& name) {
    if (auto bad = check_vname(name)) return std::unexpected(StoreError::msg(std::move(*bad)));
    auto conn = lock_store_for_owner();
    // A missing folder or one of another owner joins to nothing and counts 0, so it passes here
    // and the update then returns false.
    auto taken = TRY(conn->first_int(kSiblingsNamed, {folder_id, name}));
    if (taken > 0)
        return std::unexpected(StoreError::msg("There is already a folder called " + name + " there."));
    return changed(conn->execute(kRenameFolder, {folder_id, name, now_secs()}));
}

StoreResult<bool> SqliteStore::vfolder_move(std::int64_t folder_id, std::optional<std::int64_t> parent_id) {
    // One connection lock keeps the checks and the move together.
    auto conn = lock_store_for_owner();
    if (parent_id) {
        TRY(ensure_vfolder_exists(*conn, *parent_id));
        // Walks from the new parent up to the root looking for the folder. Moving folder 2 under
        // 5, where 5 lies in 3 and 3 in 2, visits 5, 3 and 2 and is refused. Starting with the
        // parent itself also catches a folder moved into itself. A move to the root skips this, as
        // the root lies inside no folder.
        auto loop = TRY(conn->first_int(kIsSelfOrAncestor, {*parent_id, folder_id}));
        if (loop > 0) return std::unexpected(StoreError::msg(std::string(kIntoItselfText)));
    }
    // Runs for the root too, where a null parent is compared as 0.
    auto taken = TRY(conn->first_int(kNameTakenUnder, {folder_id, parent_id}));
    if (taken > 0) return std::unexpected(StoreError::msg(std::string(kNameTakenText)));
    return changed(conn->execute(kMoveFolder, {folder_id, parent_id, now_secs()}));
}

// False means the owner has no folder with this id.
StoreResult<bool> SqliteStore::vfolder_delete(std::int64_t folder_id) {
    return changed(lock_store_for_owner()->execute(kDeleteFolder, {folder_id}));
}

}  // namespace brelin
