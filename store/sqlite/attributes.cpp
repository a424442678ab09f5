// App attributes set one at a time: visibility, completion, category, design system, citations,
// description and the picture taken when the app was made public. None records a version.

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

// Applied in set_app_description after the outer white space is gone. A longer text is cut to this
// length and still stored, not refused.
constexpr std::size_t kMaxDescriptionChars = 500;

// In these statements ?1 is the app id and ?2 the new value. owner() is not built into SQLite, so
// the connection must have it registered before any of them can run. An app that is missing,
// soft-deleted or held by another owner matches no row, and the caller sees all three cases alike.
constexpr std::string_view kSetPublic =
    "UPDATE apps SET public = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kPublic =
    "SELECT public FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetAnon =
    "UPDATE apps SET anon_readable = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kAnon =
    "SELECT anon_readable FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetPromptsPublic =
    "UPDATE apps SET prompts_public = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kPromptsPublic =
    "SELECT prompts_public FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetCompleted =
    "UPDATE apps SET completed = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kCompleted =
    "SELECT completed FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kCategoryKnown = "SELECT count(*) > 0 FROM categories WHERE id = ?1";
constexpr std::string_view kSetCategory =
    "UPDATE apps SET category = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetDesignSystem =
    "UPDATE apps SET design_system = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetCitations =
    "UPDATE apps SET citations = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kCitations =
    "SELECT citations FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kSetDescription =
    "UPDATE apps SET description = ?2 WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kDescription =
    "SELECT description FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
// The count always yields one row, 0 or 1, so a missing app reads as 0 and not as an empty result.
constexpr std::string_view kAppLive =
    "SELECT count(*) > 0 FROM apps WHERE id = ?1 AND owner = owner() AND deleted_at IS NULL";
// This upsert has no owner or deleted_at test of its own, so set_app_thumb must run kAppLive
// first. The conflict clause needs a unique app_id, and it replaces data and rev together so that
// they stay in step.
constexpr std::string_view kPutThumb =
    "INSERT INTO app_thumbs(app_id, data, rev) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(app_id) DO UPDATE SET data = excluded.data, rev = excluded.rev";
// Ownership is tested but deleted_at is not, so the picture of a soft-deleted app can still be
// removed. kThumb reads by the same rule, while the two list queries below leave such apps out.
constexpr std::string_view kDeleteThumb =
    "DELETE FROM app_thumbs WHERE app_id = ?1 AND EXISTS (SELECT 1 FROM apps WHERE id = ?1 AND owner = "
    "owner())";
constexpr std::string_view kThumb =
    "SELECT data FROM app_thumbs WHERE app_id = ?1 AND EXISTS (SELECT 1 FROM apps WHERE id = ?1 AND owner = "
    "owner())";
constexpr std::string_view kThumbs =
    "SELECT t.app_id, t.data FROM app_thumbs t JOIN apps a ON a.id = t.app_id "
    "WHERE a.owner = owner() AND a.deleted_at IS NULL ORDER BY t.app_id";
// Rows without a rev are left out because id_text_pairs reads its second column as required text.
constexpr std::string_view kThumbRevs =
    "SELECT t.app_id, t.rev FROM app_thumbs t JOIN apps a ON a.id = t.app_id "
    "WHERE a.owner = owner() AND a.deleted_at IS NULL AND t.rev IS NOT NULL ORDER BY t.app_id";

// SQLite counts the rows an UPDATE matches, even when the value stays the same. Setting true over
// true therefore still returns true, and false means that no live app of this owner has the id.
StoreResult<bool> changed(Db& db, std::string_view sql, const Params& params) {
    auto n = TRY(db.execute(sql, params));
    return n > 0;
}

// A stored false and an app that was not found both come back as false; only a database failure is
// an error.
StoreResult<bool> flag(Db& db, std::string_view sql, std::int64_t app_id) {
    auto row = TRY(db.query_opt(sql, {app_id}));
    if (!row) return false;
    return col_bool(*row, 0);
}

// An empty result means either that no row matched or that the column is NULL.
StoreResult<std::optional<std::string>> opt_text(Db& db, std::string_view sql, std::int64_t app_id) {
    auto row = TRY(db.query_opt(sql, {app_id}));
    if (!row) return std::optional<std::string>();
    return col_opt_text(*row, 0);
}

// The query must select an integer and then a text. The first row that fails to convert ends the
// call with its error, so a partial list is never returned.
StoreResult<std::vector<AppRev>> id_text_pairs(Db& db, std::string_view sql) {
    auto rows = TRY(db.query(sql));
    std::vector<AppRev> out;
    for (const Row& row : rows) {
        auto id = TRY(col_int(row, 0));
        auto text = TRY(col_text(row, 1));
        out.push_back(AppRev{id, std::move(text)});
    }
    return out;
}

}  // namespace

// The object returned by lock_store_for_owner is a temporary that lives until the whole return
// expression is done, so it covers the database call. The other one-line methods rely on this too.
StoreResult<bool> SqliteStore::set_app_public(std::int64_t id, bool v) {
    return changed(*lock_store_for_owner(), kSetPublic, {id, v});
}
StoreResult<bool> SqliteStore::app_public(std::int64_t id) {
    return flag(*lock_store_for_owner(), kPublic, id);
}
StoreResult<bool> SqliteStore::set_app_anon_readable(std::int64_t id, bool v) {
    return changed(*lock_store_for_owner(), kSetAnon, {id, v});
}
StoreResult<bool> SqliteStore::app_anon_readable(std::int64_t id) {
    return flag(*lock_store_for_owner(), kAnon, id);
}
StoreResult<bool> SqliteStore::set_app_prompts_public(std::int64_t id, bool v) {
    return changed(*lock_store_for_owner(), kSetPromptsPublic, {id, v});
}
StoreResult<bool> SqliteStore::app_prompts_public(std::int64_t id) {
    return flag(*lock_store_for_owner(), kPromptsPublic, id);
}
StoreResult<bool> SqliteStore::set_app_completed(std::int64_t id, bool v) {
    return changed(*lock_store_for_owner(), kSetCompleted, {id, v});
}
StoreResult<bool> SqliteStore::app_completed(std::int64_t id) {
    return flag(*lock_store_for_owner(), kCompleted, id);
}

StoreResult<bool> SqliteStore::set_app_category(std::int64_t id, const std::string& category) {
    // Kept in a named variable so that the category check and the update run under the same hold
    // on the store.
    auto conn = lock_store_for_owner();
    auto known = TRY(conn->first_int(kCategoryKnown, {category}));
    // An unknown category is an error, while an unknown app gives false. The category is tested
    // first, so when both are unknown the caller gets the error.
    if (known == 0)
        return std::unexpected(StoreError::msg(fmt::format("Unknown category \u201c{}\u201d.", category)));
    return changed(*conn, kSetCategory, {id, category});
}

// Unlike set_app_category, this looks up no table of known values before storing.
StoreResult<bool> SqliteStore::set_app_design_system(std::int64_t id,
                                                     const std::optional<std::string>& design_system) {
    return changed(*lock_store_for_owner(), kSetDesignSystem, {id, design_system});
}

StoreResult<bool> SqliteStore::set_app_citations(std::int64_t id, const std::string& citations) {
    return changed(*lock_store_for_owner(), kSetCitations, {id, citations});
}

StoreResult<std::optional<std::string>> SqliteStore::app_citations(std::int64_t id) {
    return opt_text(*lock_store_for_owner(), kCitations, id);
}

// Trimming before the cut keeps leading white space from using up the limit: 10 spaces and 495
// letters keep all 495 letters, where cutting first would leave 490. If the 500th character kept
// is a space, the second trim leaves 499 or fewer.
StoreResult<bool> SqliteStore::set_app_description(std::int64_t id, const std::string& description) {
    // A cut can leave white space at the end, hence the second trim.
    std::string cut(trim_white(first_chars(trim_white(description), kMaxDescriptionChars)));
    // A description that is blank after trimming is stored as a default SqlValue, not as empty
    // text. The emptiness test is finished before cut is moved from.
    return changed(*lock_store_for_owner(), kSetDescription,
                   {id, cut.empty() ? SqlValue() : SqlValue(std::move(cut))});
}

StoreResult<std::optional<std::string>> SqliteStore::app_description(std::int64_t id) {
    return opt_text(*lock_store_for_owner(), kDescription, id);
}

// No data means delete, and that returns true even if there was no picture or no such app. With
// data, false means that the app is not live for this owner and nothing was written.
StoreResult<bool> SqliteStore::set_app_thumb(std::int64_t id, const std::optional<std::string>& data) {
    auto conn = lock_store_for_owner();
    if (!data) {
        TRY(conn->execute(kDeleteThumb, {id}));
        return true;
    }
    auto live = TRY(conn->first_int(kAppLive, {id}));
    if (live == 0) return false;
    // The rev is a hash of the picture itself, so storing the same bytes again leaves it
    // unchanged.
    TRY(conn->execute(kPutThumb, {id, *data, fnv1a_hex(*data)}));
    return true;
}

StoreResult<std::optional<std::string>> SqliteStore::app_thumb(std::int64_t id) {
    return opt_text(*lock_store_for_owner(), kThumb, id);
}

// The helper's AppRev serves here as a plain pair: its rev field holds the picture data, which is
// moved into the AppThumb and not copied.
StoreResult<std::vector<AppThumb>> SqliteStore::app_thumbs() {
    auto pairs = TRY(id_text_pairs(*lock_store_for_owner(), kThumbs));
    std::vector<AppThumb> out;
    for (auto& p : pairs) out.push_back(AppThumb{p.id, std::move(p.rev)});
    return out;
}

// Gives the stored hashes without selecting the pictures, in app id order.
StoreResult<std::vector<AppRev>> SqliteStore::app_thumb_revs() {
    return id_text_pairs(*lock_store_for_owner(), kThumbRevs);
}

}  // namespace brelin
