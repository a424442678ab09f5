#pragma once
// The library interface. The local library file (`SqliteStore`, store/sqlite/sqlite_store.hpp) and, later, a
// library on the maker's server implement it. Every operation acts for the owner of the handle it is called
// on. Thread-safe: each implementation guards its own state, so callers take no lock around it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "store/connectors.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/transfer.hpp"

namespace brelin {

struct TurnRecord;  // store/turn_record.hpp

class Store {
  public:
    virtual ~Store() = default;

    // "sqlite" for the library file, "api" for a library on the server.
    virtual std::string kind() const = 0;
    // Where the library lives: the file's path or the server's address.
    virtual std::string location() const = 0;

    // Library settings: text values under text keys, per owner.
    // The value, or none when unset or unreadable.
    virtual std::optional<std::string> meta_get(const std::string& key) = 0;
    // The value or none when unset, and a failed read as a failure: for a value the caller would otherwise
    // make anew over one it could not read (identifiers, keys).
    virtual StoreResult<std::optional<std::string>> meta_get_checked(const std::string& key) = 0;
    // Stores a value; a failure is dropped (preferences that may be lost).
    virtual void meta_set(const std::string& key, const std::string& value) = 0;
    // Stores a value and reports a failure: for keys, salts and anything else that must not be lost silently.
    virtual StoreResult<void> meta_set_checked(const std::string& key, const std::string& value) = 0;
    // Removes a setting; a failure is dropped.
    virtual void meta_delete(const std::string& key) = 0;

    // Shared folders of the person's computer, by name (names compare without regard to ASCII case).
    virtual std::vector<Folder> folders() = 0;  // empty when unreadable
    virtual StoreResult<void> add_folder(const std::string& name, const std::string& path) = 0;
    virtual StoreResult<void> remove_folder(const std::string& name) = 0;
    // Web hosts allowed without asking, sorted; empty when unreadable. Writes drop failures.
    virtual std::vector<std::string> allowed_hosts() = 0;
    virtual void allow_host(const std::string& host) = 0;
    virtual void remove_host(const std::string& host) = 0;

    // Stored files and their folders; an absent folder id means the root. Changes of an id that is missing
    // or another owner's answer false.
    // Stores a file once per bytes, name and folder: the existing record (created false) when it is there.
    virtual StoreResult<MaybeCreated<VFile>> vfile_add(const NewVFile& file, const std::string& bytes) = 0;
    virtual std::optional<VFile> vfile_get(std::int64_t file_id) = 0;         // none also when unreadable
    virtual std::optional<std::string> vfile_data(std::int64_t file_id) = 0;  // the bytes
    // Newest first; every search word, the MIME prefix and the whole tag must match (ASCII case ignored).
    virtual StoreResult<std::vector<VFile>> vfile_list(const std::string& search,
                                                       const std::string& mime_prefix, const std::string& tag,
                                                       std::int64_t limit) = 0;
    // One page of the file browser: a folder's files, or a search of every folder.
    virtual StoreResult<VFilePage> vfile_page(const VFileQuery& query) = 0;
    // The files directly in one folder, by name.
    virtual StoreResult<std::vector<VFile>> vfile_folder(std::optional<std::int64_t> folder_id) = 0;
    virtual StoreResult<bool> vfile_update(std::int64_t file_id, const std::string& name,
                                           const std::string& description,
                                           const std::vector<std::string>& tags) = 0;
    // One more opening, now; a failure is dropped.
    virtual void vfile_opened(std::int64_t file_id) = 0;
    virtual StoreResult<bool> vfile_move(std::int64_t file_id, std::optional<std::int64_t> folder_id) = 0;
    virtual StoreResult<bool> vfile_delete(std::int64_t file_id) = 0;
    // Every folder in one flat list, by name.
    virtual StoreResult<std::vector<VFolder>> vfolders() = 0;
    // Creating a folder that exists (names compare without regard to ASCII case) answers it, created false.
    virtual StoreResult<MaybeCreated<VFolder>> vfolder_create(std::optional<std::int64_t> parent_id,
                                                              const std::string& name) = 0;
    virtual StoreResult<bool> vfolder_rename(std::int64_t folder_id, const std::string& name) = 0;
    virtual StoreResult<bool> vfolder_move(std::int64_t folder_id, std::optional<std::int64_t> parent_id) = 0;
    // Deletes the folder with its subfolders and every file in them.
    virtual StoreResult<bool> vfolder_delete(std::int64_t folder_id) = 0;

    // Connector settings. Secret values come and go sealed; the store never seals or opens them.
    virtual StoreResult<std::vector<ConnectorState>> connector_states() = 0;  // by id
    virtual std::vector<ConnectorValue> connector_values(
        const std::string& connector) = 0;  // empty on failure
    // Saves values (a new connector starts switched on); keys not in the list keep their values.
    virtual StoreResult<void> set_connector_values(const std::string& connector,
                                                   const std::vector<ConnectorValue>& values) = 0;
    virtual std::optional<bool> connector_enabled(const std::string& connector) = 0;
    // Only a connector whose values were saved has a switch; failures of these writes are dropped.
    virtual void set_connector_enabled(const std::string& connector, bool enabled) = 0;
    virtual void delete_connector(const std::string& connector) = 0;  // with its plugin approval
    virtual void delete_all_connectors() = 0;                         // plugin approvals stay
    virtual std::optional<std::string> plugin_approval(const std::string& plugin) = 0;
    virtual void set_plugin_approval(const std::string& plugin, const std::string& hash) = 0;
    // Re-sealing under a new vault key. `secret_rows` + `apply_reseal` for a client that re-seals on its own
    // side (apply_reseal fails with kSecretChangedText and writes nothing when a secret changed meanwhile).
    virtual StoreResult<std::vector<SecretRow>> secret_rows() = 0;
    virtual StoreResult<void> apply_reseal(const std::vector<ResealRow>& rows,
                                           const std::vector<SettingEntry>& settings) = 0;
    // Re-seals every secret with `fn` and writes `settings`, all or nothing. `fn` runs while the store's
    // connection lock is held: it must never call the Store. Errors: fn's own text, or the store's text.
    virtual std::expected<void, std::string> reseal(const ResealFn& fn,
                                                    const std::vector<SettingEntry>& settings) = 0;

    // Library transfer between files.
    // Writes the library (for a named owner: only that owner's rows) into a new file at `path`, which is
    // replaced only once the export succeeded.
    virtual StoreResult<void> export_to(const std::string& path) = 0;
    // Makes the whole library a copy of another library file, migrated; keeps the replaced one as a backup.
    virtual StoreResult<void> replace(const std::string& path) = 0;
    // Adds another library file's contents; merging the same file again adds nothing.
    virtual StoreResult<MergeSummary> merge(const std::string& path) = 0;

    // Saving apps. A request chain joins an app's requests with " → ".
    // A new app with its first version ("created"); its id.
    virtual StoreResult<std::int64_t> insert_app(const std::string& prompt, const std::string& title,
                                                 const std::string& html, const std::string& provider,
                                                 const std::string& model, const std::string& language) = 0;
    // A new state made by a further request ("refined"); NoRows for a missing app.
    virtual StoreResult<void> update_app(std::int64_t app_id, const std::string& request,
                                         const std::string& html, const std::string& provider,
                                         const std::string& model) = 0;
    // An edit by hand ("edited"): none when the app is not in the library, false when nothing changed.
    virtual StoreResult<std::optional<bool>> edit_app(std::int64_t app_id, const std::string& request,
                                                      const std::string& html,
                                                      const std::optional<std::string>& title) = 0;
    // Replaces the request chain and title; records no version.
    virtual StoreResult<void> set_prompt(std::int64_t app_id, const std::string& prompt,
                                         const std::string& title) = 0;
    virtual StoreResult<bool> set_app_title(std::int64_t app_id, const std::string& title) = 0;
    // One more use of the app, now.
    virtual StoreResult<void> touch(std::int64_t app_id) = 0;
    // A live app whose page is exactly this text.
    virtual StoreResult<std::optional<std::int64_t>> find_by_html(const std::string& html) = 0;
    // Keeps the app's extra windows and their layout; nothing for a missing app.
    virtual StoreResult<void> set_windows(std::int64_t app_id, const Windows& windows) = 0;

    // Versions.
    virtual StoreResult<VersionList> versions(std::int64_t app_id) = 0;
    virtual std::optional<std::int64_t> version_row(std::int64_t app_id, std::int64_t version) = 0;
    virtual StoreResult<std::optional<VersionDiff>> version_diff(std::int64_t app_id,
                                                                 std::int64_t version_row_id) = 0;
    // Makes an older version current as a new "restored" version; the restored version's number.
    virtual StoreResult<std::optional<std::int64_t>> restore_version(std::int64_t app_id,
                                                                     std::int64_t version_row_id) = 0;
    // Steps back (-1) or forward (+1) through the live versions; the version now current.
    virtual StoreResult<std::optional<std::int64_t>> step_version(std::int64_t app_id, std::int64_t step) = 0;

    // Reading and listing apps (live apps of the owner).
    virtual StoreResult<AppContent> app(std::int64_t app_id, std::optional<std::int64_t> version) = 0;
    virtual StoreResult<CachedApp> get(std::int64_t app_id) = 0;
    // Title and request chain; also for a deleted app.
    virtual StoreResult<AppMeta> meta(std::int64_t app_id) = 0;
    virtual StoreResult<AppsPage> apps_page(const AppsQuery& query) = 0;
    virtual StoreResult<std::vector<AppSummary>> list_apps() = 0;
    virtual StoreResult<std::vector<AppSummary>> app_briefs(std::int64_t limit) = 0;
    virtual StoreResult<std::vector<AppInfo>> app_infos(const std::string& search, std::int64_t limit) = 0;
    virtual StoreResult<std::vector<AppSummary>> apps_by_ids(const std::vector<std::int64_t>& ids) = 0;
    virtual StoreResult<std::int64_t> count_apps() = 0;
    virtual StoreResult<std::vector<std::string>> categories() = 0;
    // A stamp per app that changes whenever its card must be redrawn.
    virtual StoreResult<std::vector<AppRev>> app_revs() = 0;

    // Attributes. Setters answer whether a row changed; readers answer false or none for a missing app.
    virtual StoreResult<bool> set_app_public(std::int64_t app_id, bool value) = 0;
    virtual StoreResult<bool> app_public(std::int64_t app_id) = 0;
    virtual StoreResult<bool> set_app_anon_readable(std::int64_t app_id, bool value) = 0;
    virtual StoreResult<bool> app_anon_readable(std::int64_t app_id) = 0;
    virtual StoreResult<bool> set_app_prompts_public(std::int64_t app_id, bool value) = 0;
    virtual StoreResult<bool> app_prompts_public(std::int64_t app_id) = 0;
    virtual StoreResult<bool> set_app_completed(std::int64_t app_id, bool value) = 0;
    virtual StoreResult<bool> app_completed(std::int64_t app_id) = 0;
    virtual StoreResult<bool> set_app_category(std::int64_t app_id, const std::string& category) = 0;
    virtual StoreResult<bool> set_app_design_system(std::int64_t app_id,
                                                    const std::optional<std::string>& design_system) = 0;
    virtual StoreResult<bool> set_app_citations(std::int64_t app_id, const std::string& citations) = 0;
    virtual StoreResult<std::optional<std::string>> app_citations(std::int64_t app_id) = 0;
    virtual StoreResult<bool> set_app_description(std::int64_t app_id, const std::string& description) = 0;
    virtual StoreResult<std::optional<std::string>> app_description(std::int64_t app_id) = 0;
    // With a picture: stores it (false for a missing app); without: removes it (always true).
    virtual StoreResult<bool> set_app_thumb(std::int64_t app_id, const std::optional<std::string>& data) = 0;
    virtual StoreResult<std::optional<std::string>> app_thumb(std::int64_t app_id) = 0;
    virtual StoreResult<std::vector<AppThumb>> app_thumbs() = 0;
    virtual StoreResult<std::vector<AppRev>> app_thumb_revs() = 0;

    // Deleting and restoring. Deleting what is on screen removes the app's current version and falls back to
    // the one before; the app itself goes only with its last version. Deleted apps and versions stay
    // restorable until purged.
    // None when the app is not live; refuses a completed app.
    virtual StoreResult<std::optional<DeleteOutcome>> delete_current(std::int64_t app_id) = 0;
    // Most recently deleted first; a deleted app stands for its deleted versions.
    virtual StoreResult<std::vector<DeletedItem>> deleted_items() = 0;
    // With a version: that deleted version (and its app); without: a deleted app with its highest version.
    // The app's title afterwards, or none when there was nothing to restore.
    virtual StoreResult<std::optional<std::string>> restore_deleted(
        std::int64_t app_id, std::optional<std::int64_t> version_row_id) = 0;
    // Removes a deleted app or version for good; false for a live or unknown one.
    virtual StoreResult<bool> purge(std::int64_t app_id, std::optional<std::int64_t> version_row_id) = 0;
    // Removes every deleted app and version for good; the number of rows removed.
    virtual StoreResult<std::int64_t> purge_all() = 0;
    // Removes an app for good, live or deleted, completed or not.
    virtual StoreResult<bool> delete_app(std::int64_t app_id) = 0;
    // Removes every app of the owner for good.
    virtual StoreResult<void> clear_apps() = 0;

    // Requests and turns.
    // Records a request as typed; its id.
    virtual StoreResult<std::int64_t> log_prompt(const std::string& text) = 0;
    // Ties a request to the app it produced or reopened (an app of the same owner only).
    virtual StoreResult<void> link_prompt(std::int64_t prompt_id, std::int64_t app_id, bool from_cache) = 0;
    // Ties a follow-up to the first request of its conversation; none clears it.
    virtual StoreResult<void> set_prompt_root(std::int64_t prompt_id,
                                              std::optional<std::int64_t> root_id) = 0;
    // Removes every request with exactly this text (and, if asked, their follow-ups); the rows removed.
    virtual StoreResult<std::int64_t> delete_prompt(const std::string& text, bool with_follow_ups) = 0;
    // Writes the statistics row of one turn.
    virtual StoreResult<void> insert_turn(const TurnRecord& turn) = 0;
    // The usage report over the owner's turns, as a JSON object with sorted keys.
    virtual StoreResult<nlohmann::json> stats() = 0;

    // Looking back over the library and the request history (read only).
    // Live apps scored against a request, best first (most recently used first among equals), those at or
    // above the threshold, at most `limit`.
    virtual StoreResult<std::vector<Ranked>> rank(const std::string& request, float threshold,
                                                  std::size_t limit) = 0;
    // Prepares what the first `rank` would otherwise prepare itself (a library that keeps nothing between
    // calls has nothing to do). Called off the main thread once the library is open; never fails.
    virtual void warm_up_ranking() {}
    // Conversations, newest first, each with its follow-ups oldest first and the cost of each answer.
    virtual StoreResult<std::vector<PromptThread>> prompt_threads(std::size_t limit) = 0;
    // Distinct requests, newest first, without blank ones and slash commands.
    virtual StoreResult<std::vector<std::string>> recent_prompts(std::size_t limit) = 0;
};

}  // namespace brelin
