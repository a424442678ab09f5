/*
 * Turns result rows of the library database into file, folder and app values, and answers small
 * lookups about app versions and folders. The row converters read columns by position, so a SELECT
 * whose rows reach them must list its columns in the order the converter expects. The list helpers
 * run a caller's SQL and pass its rows through these converters. The first column that fails to
 * read ends the call with its error, and no partial value or list is returned.
 */
#include "store/sqlite/rows.hpp"

#include "base/try.hpp"

namespace brelin {
namespace {

constexpr std::string_view kAppTitle = "SELECT title FROM apps WHERE id = ?1";
// Versions marked deleted are skipped: with versions 1, 2 and 3 where 3 has a deleted_at, this
// finds 2.
constexpr std::string_view kLatestLiveVersion =
    "SELECT id, version FROM app_versions WHERE app_id = ?1 AND deleted_at IS NULL ORDER BY version DESC "
    "LIMIT 1";
// A NULL title or html on either side never compares equal in SQL, so such a pair gives no row.
constexpr std::string_view kVersionMatchesApp =
    "SELECT 1 FROM app_versions v JOIN apps a ON a.id = v.app_id "
    "WHERE v.app_id = ?1 AND v.version = ?2 AND v.title = a.title AND v.html = a.html";
constexpr std::string_view kVFolderCount = "SELECT count(*) FROM vfolders WHERE id = ?1 AND owner = owner()";
// NULL = NULL is not true in SQL, so both sides turn a missing parent into 0. A search without a
// parent compares 0 = 0 and finds top-level folders; this relies on no folder having id 0.
constexpr std::string_view kVFolderByName =
    "SELECT id, parent_id, name, created_at, updated_at FROM vfolders "
    "WHERE owner = owner() AND coalesce(parent_id, 0) = coalesce(?1, 0) AND name = ?2";

}  // namespace

StoreResult<VFile> vfile_from_row(const Row& row) {
    VFile f;
    std::string tags;
    f.name = TRY(col_text(row, 1));
    f.mime = TRY(col_text(row, 2));
    tags = TRY(col_text(row, 6));
    f.id = TRY(col_int(row, 0));
    f.size = TRY(col_int(row, 3));
    f.sha256 = TRY(col_text(row, 4));
    f.description = TRY(col_text(row, 5));
    f.source = TRY(col_text(row, 7));
    f.source_path = TRY(col_opt_text(row, 8));
    f.original_modified_at = TRY(col_opt_int(row, 9));
    f.created_at = TRY(col_int(row, 10));
    f.updated_at = TRY(col_int(row, 11));
    f.last_opened_at = TRY(col_opt_int(row, 12));
    f.open_count = TRY(col_int(row, 13));
    f.folder_id = TRY(col_opt_int(row, 14));
    f.tags = split_tags(tags);
    // Kind is not a column; it is worked out from the type and name, which must be set by now.
    f.kind = file_kind(f.mime, f.name);
    return f;
}

StoreResult<VFolder> vfolder_from_row(const Row& row) {
    VFolder f;
    f.id = TRY(col_int(row, 0));
    f.parent_id = TRY(col_opt_int(row, 1));
    f.name = TRY(col_text(row, 2));
    f.created_at = TRY(col_int(row, 3));
    f.updated_at = TRY(col_int(row, 4));
    return f;
}

StoreResult<AppSummary> app_summary_from_row(const Row& row) {
    AppSummary a;
    std::optional<std::int64_t> shared;
    a.id = TRY(col_int(row, 0));
    a.title = TRY(col_text(row, 1));
    a.prompt = TRY(col_text(row, 2));
    a.use_count = TRY(col_int(row, 3));
    a.created_at = TRY(col_int(row, 4));
    a.last_used_at = TRY(col_int(row, 5));
    a.language = TRY(col_opt_text(row, 6));
    a.public_ = TRY(col_bool(row, 7));
    // Column 8 is a nullable flag, not the provider text itself.
    shared = TRY(col_opt_int(row, 8));
    a.category = TRY(col_opt_text(row, 9));
    a.design_system = TRY(col_opt_text(row, 10));
    a.completed = TRY(col_bool(row, 11));
    a.downloaded = shared.value_or(0) != 0;  // a NULL provider is not "shared"
    return a;
}

StoreResult<std::vector<VFile>> vfiles_from_rows(Db& db, std::string_view sql, const Params& params) {
    auto rows = TRY(db.query(sql, params));
    std::vector<VFile> files;
    files.reserve(rows.size());
    for (const Row& row : rows) {
        auto f = TRY(vfile_from_row(row));
        files.push_back(std::move(f));
    }
    return files;
}

StoreResult<VFile> first_vfile(Db& db, std::string_view sql, const Params& params) {
    auto row = TRY(db.query_row(sql, params));
    return vfile_from_row(row);
}

StoreResult<std::vector<AppSummary>> app_summaries(Db& db, std::string_view sql, const Params& params) {
    std::vector<AppSummary> apps;
    // Rows are converted as they arrive. A failed TRY in here leaves only the lambda, so the
    // result of each_row has to be checked afterwards.
    auto ok = db.each_row(sql, params, [&](const Row& row) -> StoreResult<void> {
        apps.push_back(TRY(app_summary_from_row(row)));
        return {};
    });
    if (!ok) return std::unexpected(ok.error());
    return apps;
}

StoreResult<std::string> app_title_by_id(Db& db, std::int64_t app_id) {
    auto row = TRY(db.query_row(kAppTitle, {app_id}));
    return col_text(row, 0);
}

StoreResult<std::pair<std::int64_t, std::int64_t>> latest_live_version(Db& db, std::int64_t app_id) {
    auto row = TRY(db.query_row(kLatestLiveVersion, {app_id}));
    auto id = TRY(col_int(row, 0));
    auto version = TRY(col_int(row, 1));
    return std::pair{id, version};
}

// The selected value is dropped: the caller learns the answer only from success or error.
StoreResult<void> version_matches_app(Db& db, std::int64_t app_id, std::int64_t version) {
    TRY(db.query_row(kVersionMatchesApp, {app_id, version}));
    return {};
}

StoreResult<void> ensure_vfolder_exists(Db& db, std::int64_t folder_id) {
    auto n = TRY(db.first_int(kVFolderCount, {folder_id}));
    // The count is also 0 for a folder of another owner, which gets the same error as a missing
    // one.
    if (n == 0) return std::unexpected(StoreError::msg(std::string(kFolderGoneText)));
    return {};
}

StoreResult<std::optional<VFolder>> vfolder_by_name(Db& db, std::optional<std::int64_t> parent_id,
                                                    const std::string& name) {
    auto row = TRY(db.query_opt(kVFolderByName, {parent_id, name}));
    // No match is a success with an empty optional, kept apart from a failed query.
    if (!row) return std::optional<VFolder>();
    auto folder = TRY(vfolder_from_row(*row));
    return std::optional<VFolder>(std::move(folder));
}

}  // namespace brelin
