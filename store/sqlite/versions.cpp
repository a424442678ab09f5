/*
 * Saves an app's current content as numbered versions, puts a stored version back into the app,
 * and rebuilds the app's extra windows from their saved layout. record_version copies from apps to
 * app_versions, and apply_version copies the other way without recording anything. Neither of them
 * checks the completed mark, so a caller that must respect it calls ensure_editable first. For
 * windows, load_windows reads the rows and the layout text, read_stored_layout turns that text
 * into optional parts, and windows_from_saved puts them together. The functions share no state
 * beyond the connection they are handed.
 */
#include "store/sqlite/versions.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/hash.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/diff.hpp"

namespace brelin {
namespace {

// This query carries the owner check for record_version. The version statements after it filter by
// app id alone, so it has to succeed before they run.
constexpr std::string_view kAppState =
    "SELECT prompt, title, html FROM apps WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kNewestLiveVersion =
    "SELECT version, title, html FROM app_versions\n"
    "WHERE app_id = ?1 AND deleted_at IS NULL\n"
    "ORDER BY version DESC LIMIT 1";
// Counts deleted versions too, unlike kNewestLiveVersion, so a number is not reused while its row
// remains. With versions 1, 2 and 3 where 3 is marked deleted, the comparison is against 2 but the
// next number is 4. An app without versions starts at 1.
constexpr std::string_view kNextVersion =
    "SELECT coalesce(max(version), 0) + 1 FROM app_versions WHERE app_id = ?1";
constexpr std::string_view kInsertVersion =
    "INSERT INTO app_versions(app_id, version, kind, request, prompt, title, html, html_bytes, sha256, "
    "lines_added, lines_removed, provider, model, restored_from, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";
constexpr std::string_view kCompleted = "SELECT completed FROM apps WHERE id = ?1 AND owner = owner()";
constexpr std::string_view kVersionContent = "SELECT title, prompt, html FROM app_versions WHERE id = ?1";
// Has no owner condition and relies on the caller's check. prompt_norm is derived from prompt, so
// the two must be written together.
constexpr std::string_view kApplyVersion =
    "UPDATE apps SET title = ?2, prompt = ?3, prompt_norm = ?4, html = ?5, updated_at = ?6 WHERE id = ?1";
constexpr std::string_view kWindows = "SELECT title, html FROM app_windows WHERE app_id = ?1 ORDER BY idx";
constexpr std::string_view kLayout = "SELECT layout FROM apps WHERE id = ?1";

// One bad entry rejects the whole list, so sizes never shift to the wrong position: [300, -1] and
// [4294967296] both give nullopt. An empty array is valid and gives an empty list.
std::optional<std::vector<std::uint32_t>> read_sizes(const nlohmann::json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<std::uint32_t> out;
    for (const auto& v : value) {
        if (!v.is_number_unsigned()) return std::nullopt;
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        out.push_back(static_cast<std::uint32_t>(n));
    }
    return out;
}

}  // namespace

StoreResult<void> record_version(Db& db, std::int64_t app_id, std::string_view kind, std::string_view request,
                                 std::string_view provider, std::string_view model,
                                 std::optional<std::int64_t> restored_from) {
    auto app = TRY(db.query_row(kAppState, {app_id}));
    auto prompt = TRY(col_text(app, 0));
    auto title = TRY(col_text(app, 1));
    auto html = TRY(col_text(app, 2));

    auto newest = TRY(db.query_opt(kNewestLiveVersion, {app_id}));
    // Stays empty when there is no live version, so the whole page is then compared with nothing.
    std::string previous_html;
    if (newest) {
        auto v_title = TRY(col_text(*newest, 1));
        auto v_html = TRY(col_text(*newest, 2));
        // The prompt is not compared, so a change to the prompt alone adds no version. The caller
        // gets success either way and cannot tell whether a row was added.
        if (v_title == title && v_html == html) return {};
        previous_html = std::move(v_html);
    }

    auto next = TRY(db.first_int(kNextVersion, {app_id}));
    std::int64_t added = 0;
    std::int64_t removed = 0;
    // Lines with any other tag count towards neither number.
    for (const Line& line : line_diff(previous_html, html)) {
        if (line.tag == '+') ++added;
        if (line.tag == '-') ++removed;
    }
    // The size is in bytes, not characters: a page holding just "é" in UTF-8 counts as 2.
    const auto bytes = static_cast<std::int64_t>(html.size());
    std::string sha = sha256_hex(html);
    auto inserted = db.execute(kInsertVersion, {app_id, next, kind, request, prompt, title, html, bytes, sha,
                                                added, removed, provider, model, restored_from, now_secs()});
    if (!inserted) return std::unexpected(inserted.error());
    return {};
}

StoreResult<void> ensure_editable(Db& db, std::int64_t app_id) {
    auto row = TRY(db.query_opt(kCompleted, {app_id}));
    if (!row) return {};
    auto completed = TRY(col_bool(*row, 0));
    if (completed) return std::unexpected(StoreError::msg(std::string(kCompletedAppText)));
    return {};
}

// The version is read in full before the app is touched, so a missing version row fails with the
// app unchanged. Only title, prompt, its normalized form and the page are replaced; the stored
// layout and windows stay as they are.
StoreResult<void> apply_version(Db& db, std::int64_t app_id, std::int64_t version_row_id) {
    auto row = TRY(db.query_row(kVersionContent, {version_row_id}));
    auto title = TRY(col_text(row, 0));
    auto prompt = TRY(col_text(row, 1));
    auto html = TRY(col_text(row, 2));
    auto updated =
        db.execute(kApplyVersion, {app_id, title, prompt, normalize_prompt(prompt), html, now_secs()});
    if (!updated) return std::unexpected(updated.error());
    return {};
}

SavedLayout read_stored_layout(std::string_view layout) {
    SavedLayout saved;
    // With exceptions turned off, malformed text yields a discarded value that is neither object
    // nor array, so both branches are skipped and every part stays absent.
    auto json = nlohmann::json::parse(layout, nullptr, false);
    if (json.is_object()) {
        if (auto c = json.find("columns"); c != json.end() && c->is_number_unsigned()) {
            auto n = c->get<std::uint64_t>();
            // Too large a count is capped instead of wrapping in the narrowing cast: 5000000000
            // becomes 4294967295.
            saved.columns = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
        }
        if (auto t = json.find("tree"); t != json.end()) {
            if (auto node = node_from_json(*t)) saved.tree = std::move(*node);
        }
        // Each part is read on its own, so unreadable widths do not cost the layout its tree,
        // columns or heights.
        if (auto w = json.find("widths"); w != json.end()) saved.widths = read_sizes(*w);
        if (auto h = json.find("heights"); h != json.end()) saved.heights = read_sizes(*h);
    } else if (json.is_array()) {
        // The older form: the widths of one row, left to right.
        saved.widths = read_sizes(json);
        // This form holds no column count, so one is supplied, even when the widths themselves
        // could not be read.
        saved.columns = 20;
    }
    return saved;
}

StoreResult<Windows> load_windows(Db& db, std::int64_t app_id) {
    auto rows = TRY(db.query(kWindows, {app_id}));
    std::vector<Window> extra;
    for (const Row& row : rows) {
        auto title = TRY(col_text(row, 0));
        auto html = TRY(col_text(row, 1));
        extra.push_back(Window{std::move(title), std::move(html), false});
    }
    // This is where a missing app is noticed: the window query above simply returns no rows for
    // it, while query_row fails.
    auto layout_row = TRY(db.query_row(kLayout, {app_id}));
    auto layout = col_opt_text(layout_row, 0);

    // The first test covers a column that could not be read, the second a NULL. Both fall back to
    // an empty layout instead of an error.
    SavedLayout saved = layout && *layout ? read_stored_layout(**layout) : SavedLayout{};
    return windows_from_saved(std::move(extra), saved.columns, std::move(saved.tree), std::move(saved.widths),
                              std::move(saved.heights));
}

bool same_windows(const std::vector<Window>& a, const std::vector<Window>& b) {
    return a == b;
}

}  // namespace brelin
