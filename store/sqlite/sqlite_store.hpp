#pragma once
// The Store on the local library file "library.sqlite". All handles of one file share one connection; every
// operation takes the connection lock with `lock_store_for_owner`, which also makes the handle's owner the
// one that the SQL function owner() answers. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/known_folders.hpp"
#include "store/sqlite/db.hpp"
#include "store/store.hpp"

namespace brelin {

class AppScorer;
class TextCache;
class WordList;

// The owner that owner() answers inside statements; written only while the connection lock is held.
struct OwnerCell {
    std::mutex mutex;
    std::string owner;
};

// What all handles of one file have in common.
struct StoreShared {
    std::string path;
    std::shared_ptr<OwnerCell> owner_cell;
    std::shared_ptr<TextCache> text_cache;  // before the connection, which calls it and is closed first
    std::mutex conn_mutex;                  // the connection lock
    std::unique_ptr<Db> conn;               // touched only under conn_mutex
    std::shared_ptr<WordList> word_list;    // the index's words, used under conn_mutex
    // The change stamps last answered and the state of the file they were read in (under conn_mutex): the
    // library page asks again and again while nothing changed.
    struct Revs {
        std::string owner;
        DbStamp stamp;
        std::vector<AppRev> revs;
    };
    std::optional<Revs> last_revs;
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
    StoreResult<std::optional<std::string>> meta_get_checked(const std::string& key) override;
    void meta_set(const std::string& key, const std::string& value) override;
    StoreResult<void> meta_set_checked(const std::string& key, const std::string& value) override;
    void meta_delete(const std::string& key) override;

    std::vector<Folder> folders() override;
    StoreResult<void> add_folder(const std::string& name, const std::string& path) override;
    StoreResult<void> remove_folder(const std::string& name) override;
    std::vector<std::string> allowed_hosts() override;
    void allow_host(const std::string& host) override;
    void remove_host(const std::string& host) override;

    StoreResult<MaybeCreated<VFile>> vfile_add(const NewVFile& file, const std::string& bytes) override;
    std::optional<VFile> vfile_get(std::int64_t file_id) override;
    std::optional<std::string> vfile_data(std::int64_t file_id) override;
    StoreResult<std::vector<VFile>> vfile_list(const std::string& search, const std::string& mime_prefix,
                                               const std::string& tag, std::int64_t limit) override;
    StoreResult<VFilePage> vfile_page(const VFileQuery& query) override;
    StoreResult<std::vector<VFile>> vfile_folder(std::optional<std::int64_t> folder_id) override;
    StoreResult<bool> vfile_update(std::int64_t file_id, const std::string& name,
                                   const std::string& description,
                                   const std::vector<std::string>& tags) override;
    void vfile_opened(std::int64_t file_id) override;
    StoreResult<bool> vfile_move(std::int64_t file_id, std::optional<std::int64_t> folder_id) override;
    StoreResult<bool> vfile_delete(std::int64_t file_id) override;
    StoreResult<std::vector<VFolder>> vfolders() override;
    StoreResult<MaybeCreated<VFolder>> vfolder_create(std::optional<std::int64_t> parent_id,
                                                      const std::string& name) override;
    StoreResult<bool> vfolder_rename(std::int64_t folder_id, const std::string& name) override;
    StoreResult<bool> vfolder_move(std::int64_t folder_id, std::optional<std::int64_t> parent_id) override;
    StoreResult<bool> vfolder_delete(std::int64_t folder_id) override;

    StoreResult<std::vector<ConnectorState>> connector_states() override;
    std::vector<ConnectorValue> connector_values(const std::string& connector) override;
    StoreResult<void> set_connector_values(const std::string& connector,
                                           const std::vector<ConnectorValue>& values) override;
    std::optional<bool> connector_enabled(const std::string& connector) override;
    void set_connector_enabled(const std::string& connector, bool enabled) override;
    void delete_connector(const std::string& connector) override;
    void delete_all_connectors() override;
    std::optional<std::string> plugin_approval(const std::string& plugin) override;
    void set_plugin_approval(const std::string& plugin, const std::string& hash) override;
    StoreResult<std::vector<SecretRow>> secret_rows() override;
    StoreResult<void> apply_reseal(const std::vector<ResealRow>& rows,
                                   const std::vector<SettingEntry>& settings) override;
    std::expected<void, std::string> reseal(const ResealFn& fn,
                                            const std::vector<SettingEntry>& settings) override;

    StoreResult<void> export_to(const std::string& path) override;
    StoreResult<void> replace(const std::string& path) override;
    StoreResult<MergeSummary> merge(const std::string& path) override;

    StoreResult<std::int64_t> insert_app(const std::string& prompt, const std::string& title,
                                         const std::string& html, const std::string& provider,
                                         const std::string& model, const std::string& language) override;
    StoreResult<void> update_app(std::int64_t app_id, const std::string& request, const std::string& html,
                                 const std::string& provider, const std::string& model) override;
    StoreResult<std::optional<bool>> edit_app(std::int64_t app_id, const std::string& request,
                                              const std::string& html,
                                              const std::optional<std::string>& title) override;
    StoreResult<void> set_prompt(std::int64_t app_id, const std::string& prompt,
                                 const std::string& title) override;
    StoreResult<bool> set_app_title(std::int64_t app_id, const std::string& title) override;
    StoreResult<void> touch(std::int64_t app_id) override;
    StoreResult<std::optional<std::int64_t>> find_by_html(const std::string& html) override;
    StoreResult<void> set_windows(std::int64_t app_id, const Windows& windows) override;

    StoreResult<VersionList> versions(std::int64_t app_id) override;
    std::optional<std::int64_t> version_row(std::int64_t app_id, std::int64_t version) override;
    StoreResult<std::optional<VersionDiff>> version_diff(std::int64_t app_id,
                                                         std::int64_t version_row_id) override;
    StoreResult<std::optional<std::int64_t>> restore_version(std::int64_t app_id,
                                                             std::int64_t version_row_id) override;
    StoreResult<std::optional<std::int64_t>> step_version(std::int64_t app_id, std::int64_t step) override;

    StoreResult<AppContent> app(std::int64_t app_id, std::optional<std::int64_t> version) override;
    StoreResult<CachedApp> get(std::int64_t app_id) override;
    StoreResult<AppMeta> meta(std::int64_t app_id) override;
    StoreResult<AppsPage> apps_page(const AppsQuery& query) override;
    StoreResult<std::vector<AppSummary>> list_apps() override;
    StoreResult<std::vector<AppSummary>> app_briefs(std::int64_t limit) override;
    StoreResult<std::vector<AppInfo>> app_infos(const std::string& search, std::int64_t limit) override;
    StoreResult<std::vector<AppSummary>> apps_by_ids(const std::vector<std::int64_t>& ids) override;
    StoreResult<std::int64_t> count_apps() override;
    StoreResult<std::vector<std::string>> categories() override;
    StoreResult<std::vector<AppRev>> app_revs() override;

    StoreResult<bool> set_app_public(std::int64_t app_id, bool value) override;
    StoreResult<bool> app_public(std::int64_t app_id) override;
    StoreResult<bool> set_app_anon_readable(std::int64_t app_id, bool value) override;
    StoreResult<bool> app_anon_readable(std::int64_t app_id) override;
    StoreResult<bool> set_app_prompts_public(std::int64_t app_id, bool value) override;
    StoreResult<bool> app_prompts_public(std::int64_t app_id) override;
    StoreResult<bool> set_app_completed(std::int64_t app_id, bool value) override;
    StoreResult<bool> app_completed(std::int64_t app_id) override;
    StoreResult<bool> set_app_category(std::int64_t app_id, const std::string& category) override;
    StoreResult<bool> set_app_design_system(std::int64_t app_id,
                                            const std::optional<std::string>& design_system) override;
    StoreResult<bool> set_app_citations(std::int64_t app_id, const std::string& citations) override;
    StoreResult<std::optional<std::string>> app_citations(std::int64_t app_id) override;
    StoreResult<bool> set_app_description(std::int64_t app_id, const std::string& description) override;
    StoreResult<std::optional<std::string>> app_description(std::int64_t app_id) override;
    StoreResult<bool> set_app_thumb(std::int64_t app_id, const std::optional<std::string>& data) override;
    StoreResult<std::optional<std::string>> app_thumb(std::int64_t app_id) override;
    StoreResult<std::vector<AppThumb>> app_thumbs() override;
    StoreResult<std::vector<AppRev>> app_thumb_revs() override;

    StoreResult<std::optional<DeleteOutcome>> delete_current(std::int64_t app_id) override;
    StoreResult<std::vector<DeletedItem>> deleted_items() override;
    StoreResult<std::optional<std::string>> restore_deleted(
        std::int64_t app_id, std::optional<std::int64_t> version_row_id) override;
    StoreResult<bool> purge(std::int64_t app_id, std::optional<std::int64_t> version_row_id) override;
    StoreResult<std::int64_t> purge_all() override;
    StoreResult<bool> delete_app(std::int64_t app_id) override;
    StoreResult<void> clear_apps() override;

    StoreResult<std::int64_t> log_prompt(const std::string& text) override;
    StoreResult<void> link_prompt(std::int64_t prompt_id, std::int64_t app_id, bool from_cache) override;
    StoreResult<void> set_prompt_root(std::int64_t prompt_id, std::optional<std::int64_t> root_id) override;
    StoreResult<std::int64_t> delete_prompt(const std::string& text, bool with_follow_ups) override;
    StoreResult<void> insert_turn(const TurnRecord& turn) override;
    StoreResult<nlohmann::json> stats() override;

    // Reads the stale apps into the index of words (build_search_index), then the candidates' titles and
    // chains into the text cache, a few hundred rows per hold of the connection lock, so that other calls on
    // the library wait little for it. The program calls it behind its window at start.
    void warm_up_ranking() override;
    // Reads the stale apps into the index of words, a small batch per hold of the connection lock; searches
    // before it ends hold every word to the rule, with the same answers. Never fails (a failure is left for
    // the next search to meet).
    void build_search_index();
    StoreResult<std::vector<Ranked>> rank(const std::string& request, float threshold,
                                          std::size_t limit) override;
    StoreResult<std::vector<PromptThread>> prompt_threads(std::size_t limit) override;
    StoreResult<std::vector<std::string>> recent_prompts(std::size_t limit) override;

  private:
    StoreResult<void> replace_under_lock(const std::string& path);
    StoreResult<std::vector<Ranked>> rank_reading_chains(AppScorer& scorer, float threshold,
                                                         std::size_t limit);
    // Under the text cache's mutex: the ranking candidates, with the texts the cache lacks read into it.
    StoreResult<std::vector<AppSummary>> cached_rank_candidates(TextCache& cache);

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
