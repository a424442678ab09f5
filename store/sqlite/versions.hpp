#pragma once
// The machinery beneath the operations that save, step through and restore an app's versions. Every
// function runs on the connection that `lock_store_for_owner` has locked, inside the caller's transaction
// when it has one; none opens a transaction of its own.

#include <optional>
#include <string_view>
#include <vector>

#include "store/sqlite/db.hpp"
#include "store/windows.hpp"

namespace brelin {

inline constexpr std::string_view kCompletedAppText =
    "This app is marked completed. Mark it editable to change it.";

// Appends the app's current state to its versions, unless the newest live version already has the same
// title and page. NoRows when the owner has no such app.
StoreResult<void> record_version(Db& db, std::int64_t app_id, std::string_view kind, std::string_view request,
                                 std::string_view provider, std::string_view model,
                                 std::optional<std::int64_t> restored_from);

// Refuses to change a completed app (kCompletedAppText); a missing app passes.
StoreResult<void> ensure_editable(Db& db, std::int64_t app_id);

// Makes a stored version the app's content without recording a new version. The caller has checked that the
// version belongs to the app and the owner.
StoreResult<void> apply_version(Db& db, std::int64_t app_id, std::int64_t version_row_id);

// The four optional parts of a stored layout, read leniently: anything unreadable is simply absent.
struct SavedLayout {
    std::optional<std::uint32_t> columns;
    std::optional<Node> tree;
    std::optional<std::vector<std::uint32_t>> widths;
    std::optional<std::vector<std::uint32_t>> heights;
};
SavedLayout read_stored_layout(std::string_view layout);

// The app's extra windows laid out from its stored layout. NoRows when there is no such app; a layout that
// cannot be read never fails.
StoreResult<Windows> load_windows(Db& db, std::int64_t app_id);

// Equally long lists with the same shell flag, title and page at every position.
bool same_windows(const std::vector<Window>& a, const std::vector<Window>& b);

}  // namespace brelin
