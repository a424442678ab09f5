/*
 * Tests wrap a Store in this forwarding layer and afterwards ask which operations ran, in what
 * order and on which threads. A recorded operation first logs its name and calling thread under
 * one mutex, then meets any refusal switch set for it, and then passes its arguments on outside
 * the lock. A refused call therefore still shows in the log, though no library is asked. The bool
 * switches and the hook are plain fields without a lock, so they must be set before other threads
 * start calling. kind and location leave no record.
 */
#pragma once
// A Store that hands every call to another one and records the names of the calls that act on the library,
// for tests that must show that a command made no Store call. Keep it in step with store/store.hpp.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "store/turn_record.hpp"

namespace brelin::testing {

// A new operation needs its own override here that calls count first and then forwards. If Store
// gave the operation a default body, leaving the override out would still compile, but the call
// would then neither be logged nor reach the wrapped store's own version.
class CountingStore final : public Store {
  public:
    // The inner store must not be null, since the forwarding methods use it without a test.
    // Ownership is shared, so a test can keep its own pointer and look into the library directly
    // without adding to the log.
    explicit CountingStore(std::shared_ptr<Store> inner) : inner_(std::move(inner)) {}
    // Set before the test's calls: the turns' rows go to this library (one on a server) instead, and the
    // kind is its kind.
    std::shared_ptr<Store> turns_library;
    // Set before the test's calls: vfile_page then fails as an older library server's would.
    bool refuse_vfile_page = false;
    // The same for the library's paged and brief listings.
    bool refuse_apps_page = false;
    // Separate from refuse_apps_page, so a test can take away one listing and leave the other
    // working.
    bool refuse_app_briefs = false;
    // Set before the test's calls: connector_states then fails as an older library server's would.
    bool refuse_connector_states = false;
    // Runs after connector_states has read the library, before it answers (a slow library).
    std::function<void()> after_connector_states;
    // Set before the test's calls: apps_by_ids then fails.
    bool refuse_apps_by_ids = false;
    // Set before the test's calls: meta_get_checked then fails as a busy library would.
    bool refuse_meta_get_checked = false;
    // Set before the test's calls: set_windows then fails (once per count, then passes again).
    std::atomic<int> refuse_set_windows{0};
    // The threads meta_get ran on, and the id lists apps_by_ids was asked for.
    std::set<std::thread::id> meta_get_threads() const {
        // The lock covers the copy made by the return, so the caller can walk the result while
        // other threads go on calling. Being a set, it shows a thread once however many times it
        // read; threads_of("meta_get") gives one entry per call instead.
        std::lock_guard lock(mutex_);
        return meta_get_threads_;
    }
    // One inner list per apps_by_ids call, in call order, with refused calls included. Requests
    // for {3, 5} and then {5} give {{3, 5}, {5}}, so a test can see repeated or needless ids.
    std::vector<std::vector<std::int64_t>> apps_by_ids_asked() const {
        std::lock_guard lock(mutex_);
        return apps_by_ids_asked_;
    }
    // The limit of the last app_infos call.
    std::atomic<std::int64_t> app_infos_limit{-1};
    // Set before the test's calls: stats then fails as a busy library would.
    bool refuse_stats = false;
    // The operations called so far, in order.
    std::vector<std::string> calls() const {
        // The order is that in which the callers took the mutex in count, which is when operations
        // began and not when the library finished them.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // The threads the operation of that name ran on, one per call.
    std::vector<std::thread::id> threads_of(std::string_view name) const {
        std::lock_guard lock(mutex_);
        std::vector<std::thread::id> threads;
        // Matches by index across two parallel lists. With calls touch, app, touch on threads A,
        // B, A, asking for "touch" gives A, A. The whole name must match, so "app" does not pick
        // up "app_briefs", and an unknown name gives an empty list.
        for (std::size_t i = 0; i < calls_.size(); ++i)
            if (calls_[i] == name) threads.push_back(call_threads_[i]);
        return threads;
    }

    // Follows turns_library so that code which asks for the kind sees that of the library the
    // turns go to. location stays with the wrapped store even then.
    std::string kind() const override { return turns_library ? turns_library->kind() : inner_->kind(); }
    std::string location() const override { return inner_->location(); }
    std::optional<std::string> meta_get(const std::string& key) override {
        count("meta_get");
        {
            // Taken only after count has returned, because count locks the same mutex and
            // std::mutex cannot be locked twice by one thread. The inner block lets it go again
            // before the library is read, so a slow read does not hold up other callers.
            std::lock_guard lock(mutex_);
            meta_get_threads_.insert(std::this_thread::get_id());
        }
        return inner_->meta_get(key);
    }
    // Returning a void call is allowed in a void method, which lets these overrides keep the same
    // two-line shape as the ones with a result.
    void meta_set(const std::string& key, const std::string& value) override {
        count("meta_set");
        return inner_->meta_set(key, value);
    }
    StoreResult<std::optional<std::string>> meta_get_checked(const std::string& key) override {
        count("meta_get_checked");
        // Comes after count, so a test can tell a refused read from one that was not tried. Plain
        // meta_get has no error to return and ignores this switch.
        if (refuse_meta_get_checked) return std::unexpected(StoreError::msg("database is locked"));
        return inner_->meta_get_checked(key);
    }
    // Writes still pass while checked reads are refused, so a test can show whether a caller goes
    // on to write after a read it could not make.
    StoreResult<void> meta_set_checked(const std::string& key, const std::string& value) override {
        count("meta_set_checked");
        return inner_->meta_set_checked(key, value);
    }
    void meta_delete(const std::string& key) override {
        count("meta_delete");
        return inner_->meta_delete(key);
    }
    // Only the name is logged here, as for most operations. A test that cares about arguments has
    // to look at their effect in the wrapped store, apart from the id lists and the limit that are
    // kept separately.
    std::vector<Folder> folders() override {
        count("folders");
        return inner_->folders();
    }
    StoreResult<void> add_folder(const std::string& name, const std::string& path) override {
        count("add_folder");
        return inner_->add_folder(name, path);
    }
    StoreResult<void> remove_folder(const std::string& name) override {
        count("remove_folder");
        return inner_->remove_folder(name);
    }
    std::vector<std::string> allowed_hosts() override {
        count("allowed_hosts");
        return inner_->allowed_hosts();
    }
    void allow_host(const std::string& host) override {
        count("allow_host");
        return inner_->allow_host(host);
    }
    void remove_host(const std::string& host) override {
        count("remove_host");
        return inner_->remove_host(host);
    }
    // The bytes are passed on by reference and not kept in the log, so adding large files through
    // this layer does not add their size to it.
    StoreResult<MaybeCreated<VFile>> vfile_add(const NewVFile& file, const std::string& bytes) override {
        count("vfile_add");
        return inner_->vfile_add(file, bytes);
    }
    std::optional<VFile> vfile_get(std::int64_t file_id) override {
        count("vfile_get");
        return inner_->vfile_get(file_id);
    }
    std::optional<std::string> vfile_data(std::int64_t file_id) override {
        count("vfile_data");
        return inner_->vfile_data(file_id);
    }
    // Has no switch of its own and so goes on answering when vfile_page is refused, which leaves
    // the unpaged listing open to a caller that falls back to it.
    StoreResult<std::vector<VFile>> vfile_list(const std::string& search, const std::string& mime_prefix,
                                               const std::string& tag, std::int64_t limit) override {
        count("vfile_list");
        return inner_->vfile_list(search, mime_prefix, tag, limit);
    }
    StoreResult<VFilePage> vfile_page(const VFileQuery& query) override {
        count("vfile_page");
        // A library server that offers no paging.
        if (refuse_vfile_page) return std::unexpected(StoreError::msg("vfile_page is not offered"));
        return inner_->vfile_page(query);
    }
    StoreResult<std::vector<VFile>> vfile_folder(std::optional<std::int64_t> folder_id) override {
        count("vfile_folder");
        return inner_->vfile_folder(folder_id);
    }
    StoreResult<bool> vfile_update(std::int64_t file_id, const std::string& name,
                                   const std::string& description,
                                   const std::vector<std::string>& tags) override {
        count("vfile_update");
        return inner_->vfile_update(file_id, name, description, tags);
    }
    void vfile_opened(std::int64_t file_id) override {
        count("vfile_opened");
        return inner_->vfile_opened(file_id);
    }
    // An empty folder_id is handed on as it is; this layer gives it no meaning of its own, and the
    // same goes for the other optional arguments.
    StoreResult<bool> vfile_move(std::int64_t file_id, std::optional<std::int64_t> folder_id) override {
        count("vfile_move");
        return inner_->vfile_move(file_id, folder_id);
    }
    StoreResult<bool> vfile_delete(std::int64_t file_id) override {
        count("vfile_delete");
        return inner_->vfile_delete(file_id);
    }
    StoreResult<std::vector<VFolder>> vfolders() override {
        count("vfolders");
        return inner_->vfolders();
    }
    StoreResult<MaybeCreated<VFolder>> vfolder_create(std::optional<std::int64_t> parent_id,
                                                      const std::string& name) override {
        count("vfolder_create");
        return inner_->vfolder_create(parent_id, name);
    }
    StoreResult<bool> vfolder_rename(std::int64_t folder_id, const std::string& name) override {
        count("vfolder_rename");
        return inner_->vfolder_rename(folder_id, name);
    }
    StoreResult<bool> vfolder_move(std::int64_t folder_id, std::optional<std::int64_t> parent_id) override {
        count("vfolder_move");
        return inner_->vfolder_move(folder_id, parent_id);
    }
    StoreResult<bool> vfolder_delete(std::int64_t folder_id) override {
        count("vfolder_delete");
        return inner_->vfolder_delete(folder_id);
    }
    StoreResult<std::vector<ConnectorState>> connector_states() override {
        count("connector_states");
        // Returns before the library is read, so the hook below does not run for a refused call.
        if (refuse_connector_states)
            return std::unexpected(StoreError::msg("unknown method connector_states"));
        // The answer is held in a local before the hook runs. If the hook enables a connector in
        // the library, the states returned are still those from before that change, which is how a
        // test stages an answer that has gone stale on its way back.
        auto states = inner_->connector_states();
        // Tested first because calling an empty std::function throws. No lock is held here, so the
        // hook may call this same store; such calls are logged after "connector_states". It also
        // runs when the read itself failed.
        if (after_connector_states) after_connector_states();
        return states;
    }
    std::vector<ConnectorValue> connector_values(const std::string& connector) override {
        count("connector_values");
        return inner_->connector_values(connector);
    }
    StoreResult<void> set_connector_values(const std::string& connector,
                                           const std::vector<ConnectorValue>& values) override {
        count("set_connector_values");
        return inner_->set_connector_values(connector, values);
    }
    std::optional<bool> connector_enabled(const std::string& connector) override {
        count("connector_enabled");
        return inner_->connector_enabled(connector);
    }
    void set_connector_enabled(const std::string& connector, bool enabled) override {
        count("set_connector_enabled");
        return inner_->set_connector_enabled(connector, enabled);
    }
    void delete_connector(const std::string& connector) override {
        count("delete_connector");
        return inner_->delete_connector(connector);
    }
    // Logged as one call under its own name, whatever number of connectors goes. A test that looks
    // for removals must therefore ask for both this name and "delete_connector".
    void delete_all_connectors() override {
        count("delete_all_connectors");
        return inner_->delete_all_connectors();
    }
    std::optional<std::string> plugin_approval(const std::string& plugin) override {
        count("plugin_approval");
        return inner_->plugin_approval(plugin);
    }
    void set_plugin_approval(const std::string& plugin, const std::string& hash) override {
        count("set_plugin_approval");
        return inner_->set_plugin_approval(plugin, hash);
    }
    StoreResult<std::vector<SecretRow>> secret_rows() override {
        count("secret_rows");
        return inner_->secret_rows();
    }
    StoreResult<void> apply_reseal(const std::vector<ResealRow>& rows,
                                   const std::vector<SettingEntry>& settings) override {
        count("apply_reseal");
        return inner_->apply_reseal(rows, settings);
    }
    // Only this one name is logged. If the wrapped store's reseal calls its own methods, such as
    // secret_rows, those calls go straight to that object and do not pass through here. The
    // callback is handed on untouched.
    std::expected<void, std::string> reseal(const ResealFn& fn,
                                            const std::vector<SettingEntry>& settings) override {
        count("reseal");
        return inner_->reseal(fn, settings);
    }
    StoreResult<void> export_to(const std::string& path) override {
        count("export_to");
        return inner_->export_to(path);
    }
    StoreResult<void> replace(const std::string& path) override {
        count("replace");
        return inner_->replace(path);
    }
    StoreResult<MergeSummary> merge(const std::string& path) override {
        count("merge");
        return inner_->merge(path);
    }
    // The new id comes from the wrapped store and is returned unchanged, so ids seen through this
    // layer and ids read directly from the library agree.
    StoreResult<std::int64_t> insert_app(const std::string& prompt, const std::string& title,
                                         const std::string& html, const std::string& provider,
                                         const std::string& model, const std::string& language) override {
        count("insert_app");
        return inner_->insert_app(prompt, title, html, provider, model, language);
    }
    StoreResult<void> update_app(std::int64_t app_id, const std::string& request, const std::string& html,
                                 const std::string& provider, const std::string& model) override {
        count("update_app");
        return inner_->update_app(app_id, request, html, provider, model);
    }
    StoreResult<std::optional<bool>> edit_app(std::int64_t app_id, const std::string& request,
                                              const std::string& html,
                                              const std::optional<std::string>& title) override {
        count("edit_app");
        return inner_->edit_app(app_id, request, html, title);
    }
    StoreResult<void> set_prompt(std::int64_t app_id, const std::string& prompt,
                                 const std::string& title) override {
        count("set_prompt");
        return inner_->set_prompt(app_id, prompt, title);
    }
    StoreResult<bool> set_app_title(std::int64_t app_id, const std::string& title) override {
        count("set_app_title");
        return inner_->set_app_title(app_id, title);
    }
    StoreResult<void> touch(std::int64_t app_id) override {
        count("touch");
        return inner_->touch(app_id);
    }
    StoreResult<std::optional<std::int64_t>> find_by_html(const std::string& html) override {
        count("find_by_html");
        return inner_->find_by_html(html);
    }
    StoreResult<void> set_windows(std::int64_t app_id, const Windows& windows) override {
        count("set_windows");
        // The count falls by one with each refusal. Set to 2, it makes the first two calls fail
        // and leaves 0, so the third reaches the library; the log then holds "set_windows" three
        // times. That lets a test follow a caller through failure and retry. A refused call
        // changes nothing in the library.
        if (refuse_set_windows > 0) {
            --refuse_set_windows;
            return std::unexpected(StoreError::msg("the disk is full"));
        }
        return inner_->set_windows(app_id, windows);
    }
    StoreResult<VersionList> versions(std::int64_t app_id) override {
        count("versions");
        return inner_->versions(app_id);
    }
    // The result has no room for an error, so an empty optional is all a caller can get back
    // besides a row id. This is why no refusal switch could report a message here.
    std::optional<std::int64_t> version_row(std::int64_t app_id, std::int64_t version) override {
        count("version_row");
        return inner_->version_row(app_id, version);
    }
    StoreResult<std::optional<VersionDiff>> version_diff(std::int64_t app_id,
                                                         std::int64_t version_row_id) override {
        count("version_diff");
        return inner_->version_diff(app_id, version_row_id);
    }
    StoreResult<std::optional<std::int64_t>> restore_version(std::int64_t app_id,
                                                             std::int64_t version_row_id) override {
        count("restore_version");
        return inner_->restore_version(app_id, version_row_id);
    }
    StoreResult<std::optional<std::int64_t>> step_version(std::int64_t app_id, std::int64_t step) override {
        count("step_version");
        return inner_->step_version(app_id, step);
    }
    StoreResult<AppContent> app(std::int64_t app_id, std::optional<std::int64_t> version) override {
        count("app");
        return inner_->app(app_id, version);
    }
    StoreResult<CachedApp> get(std::int64_t app_id) override {
        count("get");
        return inner_->get(app_id);
    }
    StoreResult<AppMeta> meta(std::int64_t app_id) override {
        count("meta");
        return inner_->meta(app_id);
    }
    StoreResult<AppsPage> apps_page(const AppsQuery& query) override {
        count("apps_page");
        // The query is dropped on refusal, and list_apps below has no switch, so the unpaged
        // listing stays available in the same test.
        if (refuse_apps_page) return std::unexpected(StoreError::msg("apps_page is not offered"));
        return inner_->apps_page(query);
    }
    StoreResult<std::vector<AppSummary>> list_apps() override {
        count("list_apps");
        return inner_->list_apps();
    }
    StoreResult<std::vector<AppSummary>> app_briefs(std::int64_t limit) override {
        count("app_briefs");
        if (refuse_app_briefs) return std::unexpected(StoreError::msg("app_briefs is not offered"));
        return inner_->app_briefs(limit);
    }
    StoreResult<std::vector<AppInfo>> app_infos(const std::string& search, std::int64_t limit) override {
        count("app_infos");
        // Kept before the library is asked, so the value stands even if the call then fails. After
        // calls with limits 50 and 20 it reads 20; it stays at -1 until the first call. Being
        // atomic, it can be read without the mutex.
        app_infos_limit = limit;
        return inner_->app_infos(search, limit);
    }
    StoreResult<std::vector<AppSummary>> apps_by_ids(const std::vector<std::int64_t>& ids) override {
        count("apps_by_ids");
        {
            std::lock_guard lock(mutex_);
            apps_by_ids_asked_.push_back(ids);
        }
        if (refuse_apps_by_ids) return std::unexpected(StoreError::msg("the library is busy"));
        return inner_->apps_by_ids(ids);
    }
    StoreResult<std::int64_t> count_apps() override {
        count("count_apps");
        return inner_->count_apps();
    }
    StoreResult<std::vector<std::string>> categories() override {
        count("categories");
        return inner_->categories();
    }
    StoreResult<std::vector<AppRev>> app_revs() override {
        count("app_revs");
        return inner_->app_revs();
    }
    // Setter and getter are logged under different names, here and for the flags below, so a test
    // can show that a command read a flag without writing it.
    StoreResult<bool> set_app_public(std::int64_t app_id, bool value) override {
        count("set_app_public");
        return inner_->set_app_public(app_id, value);
    }
    StoreResult<bool> app_public(std::int64_t app_id) override {
        count("app_public");
        return inner_->app_public(app_id);
    }
    StoreResult<bool> set_app_anon_readable(std::int64_t app_id, bool value) override {
        count("set_app_anon_readable");
        return inner_->set_app_anon_readable(app_id, value);
    }
    StoreResult<bool> app_anon_readable(std::int64_t app_id) override {
        count("app_anon_readable");
        return inner_->app_anon_readable(app_id);
    }
    StoreResult<bool> set_app_prompts_public(std::int64_t app_id, bool value) override {
        count("set_app_prompts_public");
        return inner_->set_app_prompts_public(app_id, value);
    }
    StoreResult<bool> app_prompts_public(std::int64_t app_id) override {
        count("app_prompts_public");
        return inner_->app_prompts_public(app_id);
    }
    StoreResult<bool> set_app_completed(std::int64_t app_id, bool value) override {
        count("set_app_completed");
        return inner_->set_app_completed(app_id, value);
    }
    StoreResult<bool> app_completed(std::int64_t app_id) override {
        count("app_completed");
        return inner_->app_completed(app_id);
    }
    StoreResult<bool> set_app_category(std::int64_t app_id, const std::string& category) override {
        count("set_app_category");
        return inner_->set_app_category(app_id, category);
    }
    // An empty optional and an empty string are different arguments and both reach the wrapped
    // store unchanged.
    StoreResult<bool> set_app_design_system(std::int64_t app_id,
                                            const std::optional<std::string>& design_system) override {
        count("set_app_design_system");
        return inner_->set_app_design_system(app_id, design_system);
    }
    StoreResult<bool> set_app_citations(std::int64_t app_id, const std::string& citations) override {
        count("set_app_citations");
        return inner_->set_app_citations(app_id, citations);
    }
    StoreResult<std::optional<std::string>> app_citations(std::int64_t app_id) override {
        count("app_citations");
        return inner_->app_citations(app_id);
    }
    StoreResult<bool> set_app_description(std::int64_t app_id, const std::string& description) override {
        count("set_app_description");
        return inner_->set_app_description(app_id, description);
    }
    StoreResult<std::optional<std::string>> app_description(std::int64_t app_id) override {
        count("app_description");
        return inner_->app_description(app_id);
    }
    StoreResult<bool> set_app_thumb(std::int64_t app_id, const std::optional<std::string>& data) override {
        count("set_app_thumb");
        return inner_->set_app_thumb(app_id, data);
    }
    StoreResult<std::optional<std::string>> app_thumb(std::int64_t app_id) override {
        count("app_thumb");
        return inner_->app_thumb(app_id);
    }
    StoreResult<std::vector<AppThumb>> app_thumbs() override {
        count("app_thumbs");
        return inner_->app_thumbs();
    }
    // Logged apart from app_thumbs, so a test can show that a caller asked for the revisions alone
    // and did not fetch the thumbnails themselves.
    StoreResult<std::vector<AppRev>> app_thumb_revs() override {
        count("app_thumb_revs");
        return inner_->app_thumb_revs();
    }
    StoreResult<std::optional<DeleteOutcome>> delete_current(std::int64_t app_id) override {
        count("delete_current");
        return inner_->delete_current(app_id);
    }
    StoreResult<std::vector<DeletedItem>> deleted_items() override {
        count("deleted_items");
        return inner_->deleted_items();
    }
    StoreResult<std::optional<std::string>> restore_deleted(
        std::int64_t app_id, std::optional<std::int64_t> version_row_id) override {
        count("restore_deleted");
        return inner_->restore_deleted(app_id, version_row_id);
    }
    // Counts calls and not what they removed: a purge that answers false is logged the same way as
    // one that answers true.
    StoreResult<bool> purge(std::int64_t app_id, std::optional<std::int64_t> version_row_id) override {
        count("purge");
        return inner_->purge(app_id, version_row_id);
    }
    // One entry in the log however many items the returned number reports.
    StoreResult<std::int64_t> purge_all() override {
        count("purge_all");
        return inner_->purge_all();
    }
    StoreResult<bool> delete_app(std::int64_t app_id) override {
        count("delete_app");
        return inner_->delete_app(app_id);
    }
    StoreResult<void> clear_apps() override {
        count("clear_apps");
        return inner_->clear_apps();
    }
    StoreResult<std::int64_t> log_prompt(const std::string& text) override {
        count("log_prompt");
        return inner_->log_prompt(text);
    }
    StoreResult<void> link_prompt(std::int64_t prompt_id, std::int64_t app_id, bool from_cache) override {
        count("link_prompt");
        return inner_->link_prompt(prompt_id, app_id, from_cache);
    }
    StoreResult<void> set_prompt_root(std::int64_t prompt_id, std::optional<std::int64_t> root_id) override {
        count("set_prompt_root");
        return inner_->set_prompt_root(prompt_id, root_id);
    }
    StoreResult<std::int64_t> delete_prompt(const std::string& text, bool with_follow_ups) override {
        count("delete_prompt");
        return inner_->delete_prompt(text, with_follow_ups);
    }
    StoreResult<void> insert_turn(const TurnRecord& turn) override {
        count("insert_turn");
        // The target is chosen anew for each call and a turn goes to exactly one library. With
        // turns_library set, the wrapped store gets no row, so a test must look for the turn in
        // the other one. The name is logged in both cases.
        return (turns_library ? turns_library : inner_)->insert_turn(turn);
    }
    StoreResult<nlohmann::json> stats() override {
        count("stats");
        // A refusal gives an error and not an empty JSON value, so a caller that shows zeros in
        // its place has made them up itself.
        if (refuse_stats) return std::unexpected(StoreError::msg("the library is busy"));
        return inner_->stats();
    }
    // The threshold and limit are not logged and are passed on as given, so the ranking is that of
    // the wrapped store.
    StoreResult<std::vector<Ranked>> rank(const std::string& request, float threshold,
                                          std::size_t limit) override {
        count("rank");
        return inner_->rank(request, threshold, limit);
    }
    StoreResult<std::vector<PromptThread>> prompt_threads(std::size_t limit) override {
        count("prompt_threads");
        return inner_->prompt_threads(limit);
    }
    StoreResult<std::vector<std::string>> recent_prompts(std::size_t limit) override {
        count("recent_prompts");
        return inner_->recent_prompts(limit);
    }

  private:
    // Must be called without mutex_ held, since it takes the lock itself. It runs on the thread of
    // whoever called the operation, which is why get_id here names the caller. The name and the
    // thread go in under one lock; in two steps, another call could slip between them and pair
    // names with the wrong threads.
    void count(const char* name) {
        std::lock_guard lock(mutex_);
        calls_.emplace_back(name);
        call_threads_.push_back(std::this_thread::get_id());
    }
    std::shared_ptr<Store> inner_;
    // Mutable because the const readers above must lock it too. It guards the four containers
    // below, not the public fields and not the wrapped store, which has to cope with concurrent
    // calls by itself.
    mutable std::mutex mutex_;
    std::set<std::thread::id> meta_get_threads_;
    std::vector<std::vector<std::int64_t>> apps_by_ids_asked_;
    // Entry i here belongs to entry i of call_threads_, so the two lists must grow together and
    // keep the same length; threads_of relies on it. Nothing clears them, so a test that wants
    // only later calls has to note the size beforehand.
    std::vector<std::string> calls_;
    std::vector<std::thread::id> call_threads_;
};

}  // namespace brelin::testing
