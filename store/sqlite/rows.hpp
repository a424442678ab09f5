#pragma once
// Read rows to library records, and the ready queries the Store operations share. Every function runs on
// the connection that `lock_store_for_owner` has locked.

#include <optional>
#include <utility>
#include <vector>

#include "store/records.hpp"
#include "store/sqlite/db.hpp"

namespace brelin {

// The column list every query of stored files selects, in this order.
inline constexpr std::string_view kVFileColumns =
    "id, name, mime, size, sha256, description, tags, source, source_path, original_modified_at, created_at, "
    "updated_at, last_opened_at, open_count, folder_id";
// The column list of an app in the library list, with the whole request chain.
inline constexpr std::string_view kAppSummaryColumns =
    "id, title, prompt, use_count, created_at, last_used_at, language, public, provider = 'shared', "
    "category, "
    "design_system, completed";

StoreResult<VFile> vfile_from_row(const Row& row);
StoreResult<VFolder> vfolder_from_row(const Row& row);
StoreResult<AppSummary> app_summary_from_row(const Row& row);

// Every row of a query as records; the first row that cannot be read fails the list.
StoreResult<std::vector<VFile>> vfiles_from_rows(Db& db, std::string_view sql, const Params& params);
StoreResult<VFile> first_vfile(Db& db, std::string_view sql, const Params& params);
StoreResult<std::vector<AppSummary>> app_summaries(Db& db, std::string_view sql, const Params& params);

// The title of an app (of any owner); NoRows when there is none.
StoreResult<std::string> app_title_by_id(Db& db, std::int64_t app_id);
// Row id and number of the newest version that is not deleted; NoRows when none.
StoreResult<std::pair<std::int64_t, std::int64_t>> latest_live_version(Db& db, std::int64_t app_id);
// Success when that version has the app's current title and page; NoRows otherwise.
StoreResult<void> version_matches_app(Db& db, std::int64_t app_id, std::int64_t version);

inline constexpr std::string_view kFolderGoneText = "That folder no longer exists.";
// Success when the owner has that folder; otherwise kFolderGoneText.
StoreResult<void> ensure_vfolder_exists(Db& db, std::int64_t folder_id);
// The owner's folder of that name (NOCASE) under that parent (none: the root), or none.
StoreResult<std::optional<VFolder>> vfolder_by_name(Db& db, std::optional<std::int64_t> parent_id,
                                                    const std::string& name);

}  // namespace brelin
