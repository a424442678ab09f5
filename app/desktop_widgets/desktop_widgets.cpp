#include "app/desktop_widgets/desktop_widgets.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/approval/approvals.hpp"
#include "app/approval/cancel.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/events.hpp"
#include "app/desktop_widgets/app_shortcuts.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/hash.hpp"
#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/async/answer_slot.hpp"
#include "core/locked.hpp"
#include "core/paths.hpp"
#include "store/store.hpp"

namespace brelin {

// One waiting relay: its answer, or nothing when the main window never answers.
struct DesktopWidgets::PendingShared {
    AnswerSlot<std::expected<Json, std::string>> slot;
};

namespace {

constexpr std::size_t kMaxStateFile = 4 * 1024 * 1024;

// Writes a file at most once per `delay`: the first request of a burst starts the wait, the write reads the
// state as it is when the wait ends. One thread, made on first use, sleeps between bursts.
class DebouncedWrite {
  public:
    explicit DebouncedWrite(std::function<void()> write) : write_(std::move(write)) {}
    ~DebouncedWrite() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    void schedule(std::chrono::milliseconds delay) {
        if (pending_.exchange(true)) return;
        {
            std::lock_guard lock(mutex_);
            due_ = std::chrono::steady_clock::now() + delay;
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
    }
    // The waiting write, now, on the caller's thread.
    void flush() {
        if (pending_.exchange(false)) write_();
    }
    void cancel() { pending_ = false; }

  private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!due_) {
                wake_.wait(lock);
                continue;
            }
            if (wake_.wait_until(lock, *due_, [this] { return stopping_; })) break;
            due_.reset();
            lock.unlock();
            // Cleared before the write, so a change during the write schedules one more.
            if (pending_.exchange(false)) write_();
            lock.lock();
        }
    }

    std::function<void()> write_;
    std::atomic<bool> pending_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<std::chrono::steady_clock::time_point> due_;
    bool stopping_ = false;
    std::thread thread_;
};

// Makes the folder when it is missing and writes the file in one step (0600); every failure is ignored and
// the earlier file stays.
void write_state_file(const std::filesystem::path& path, const std::string& text) {
    if (path.empty()) return;
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    (void)write_file_atomic(path, text, {.mode = 0600});
}

std::optional<std::string> read_state_file(const std::filesystem::path& path) {
    if (path.empty()) return std::nullopt;
    auto text = read_regular_file(path, kMaxStateFile);
    if (!text) return std::nullopt;
    return std::move(*text);
}

}  // namespace

struct DesktopWidgets::Impl {
    DesktopWidgetFiles files;
    std::shared_ptr<WidgetWindows> windows;
    std::atomic<std::uint64_t> counter{0};
    Locked<std::vector<WidgetEntry>> registry;
    Locked<Json> theme{Json(nullptr)};
    std::atomic<std::uint64_t> request_ids{0};
    Locked<std::vector<std::pair<std::uint64_t, std::shared_ptr<PendingShared>>>> pending;
    Locked<std::optional<AppWindowRects>> app_rects;
    DebouncedWrite widgets_writer;
    DebouncedWrite app_windows_writer;

    explicit Impl(DesktopWidgets& owner)
        : widgets_writer([&owner] { owner.save_widgets(); }),
          app_windows_writer([this] { write_app_windows(); }) {}

    // Under the cache lock: the map, read from the file the first time.
    static AppWindowRects& loaded(std::optional<AppWindowRects>& cache, const std::filesystem::path& path) {
        if (!cache) {
            auto text = read_state_file(path);
            cache = text ? parse_app_windows(*text).value_or(AppWindowRects{}) : AppWindowRects{};
        }
        return *cache;
    }

    void write_app_windows() {
        std::string text;
        {
            auto cache = app_rects.lock();
            text = app_windows_text(loaded(*cache, files.app_windows));
        }
        write_state_file(files.app_windows, text);
    }
};

std::optional<std::filesystem::path> WidgetWindows::desktop_folder() {
    return desktop_folder_from_environment();
}

DesktopWidgetFiles desktop_widget_files() {
    const std::filesystem::path folder = config_path().parent_path();
    return {folder / "desktop-widgets.json", folder / "app-windows.json"};
}

DesktopWidgets::DesktopWidgets() : impl_(std::make_unique<Impl>(*this)) {}
DesktopWidgets::~DesktopWidgets() = default;

void DesktopWidgets::configure(DesktopWidgetFiles files, std::shared_ptr<WidgetWindows> windows) {
    impl_->widgets_writer.cancel();
    impl_->app_windows_writer.cancel();
    impl_->files = std::move(files);
    impl_->windows = std::move(windows);
    // A new run: labels count from 1 again.
    impl_->counter = 0;
    impl_->registry.lock()->clear();
    impl_->theme.set(Json(nullptr));
    impl_->pending.lock()->clear();
    impl_->app_rects.set(std::nullopt);
}

std::shared_ptr<WidgetWindows> DesktopWidgets::windows() const {
    return impl_->windows;
}
const DesktopWidgetFiles& DesktopWidgets::files() const {
    return impl_->files;
}

WidgetEntry DesktopWidgets::add_entry(std::uint64_t app_id, bool pinned, bool app_window) {
    const std::uint64_t n = ++impl_->counter;
    WidgetEntry entry;
    entry.label = std::string(kWidgetLabelPrefix) + std::to_string(n);
    entry.key = new_uuid();
    entry.app_id = app_id;
    entry.task = kWidgetTaskBase + n;
    entry.pinned = pinned;
    entry.app_window = app_window;
    impl_->registry.lock()->push_back(entry);
    return entry;
}

std::optional<WidgetEntry> DesktopWidgets::entry(std::string_view label) const {
    auto registry = impl_->registry.lock();
    for (const auto& entry : *registry)
        if (entry.label == label) return entry;
    return std::nullopt;
}

std::vector<WidgetEntry> DesktopWidgets::entries() const {
    return impl_->registry.get();
}

bool DesktopWidgets::empty() const {
    return impl_->registry.lock()->empty();
}

std::size_t DesktopWidgets::size() const {
    return impl_->registry.lock()->size();
}

std::optional<std::string> DesktopWidgets::find_open(std::uint64_t app_id, bool app_window) const {
    auto registry = impl_->registry.lock();
    for (const auto& entry : *registry)
        if (entry.app_id == app_id && entry.app_window == app_window) return entry.label;
    return std::nullopt;
}

std::expected<WidgetCaller, std::string> DesktopWidgets::identify(std::string_view label,
                                                                  std::string_view key) const {
    if (!key.empty()) {
        auto registry = impl_->registry.lock();
        for (const auto& entry : *registry)
            if (entry.label == label && equal_constant_time(entry.key, key))
                return WidgetCaller{entry.label, entry.app_id, entry.task, entry.page};
    }
    return std::unexpected(std::string("unauthorized"));
}

std::expected<WidgetHello, std::string> DesktopWidgets::hello(std::string_view label) {
    auto registry = impl_->registry.lock();
    for (auto& entry : *registry) {
        if (entry.label != label) continue;
        if (entry.greeted) break;
        entry.greeted = true;
        return WidgetHello{entry.key, entry.app_id, entry.pinned, entry.app_window, entry.stopped};
    }
    return std::unexpected(std::string("unauthorized"));
}

bool DesktopWidgets::renew_key(std::string_view label, bool stopped) {
    auto registry = impl_->registry.lock();
    for (auto& entry : *registry) {
        if (entry.label != label) continue;
        entry.key = new_uuid();
        entry.greeted = false;
        entry.stopped = stopped;
        return true;
    }
    return false;
}

void DesktopWidgets::set_rect(std::string_view label, std::optional<Rect> rect) {
    auto registry = impl_->registry.lock();
    for (auto& entry : *registry)
        if (entry.label == label) entry.rect = rect;
}

void DesktopWidgets::set_pinned(std::string_view label, bool pinned) {
    auto registry = impl_->registry.lock();
    for (auto& entry : *registry)
        if (entry.label == label) entry.pinned = pinned;
}

void DesktopWidgets::set_page(std::string_view label, std::string page) {
    auto registry = impl_->registry.lock();
    for (auto& entry : *registry)
        if (entry.label == label) entry.page = page;
}

std::optional<WidgetEntry> DesktopWidgets::remove(std::string_view label) {
    auto registry = impl_->registry.lock();
    auto found = std::find_if(registry->begin(), registry->end(),
                              [&](const WidgetEntry& entry) { return entry.label == label; });
    if (found == registry->end()) return std::nullopt;
    WidgetEntry entry = std::move(*found);
    registry->erase(found);
    return entry;
}

Json DesktopWidgets::theme() const {
    return impl_->theme.get();
}

void DesktopWidgets::set_theme(Json theme) {
    impl_->theme.set(std::move(theme));
}

void DesktopWidgets::save_widgets() {
    std::vector<SavedWidget> widgets;
    {
        auto registry = impl_->registry.lock();
        for (const auto& entry : *registry)
            if (!entry.app_window) widgets.push_back({entry.app_id, entry.rect, entry.pinned});
    }
    write_state_file(impl_->files.widgets, desktop_widgets_text(widgets));
}

void DesktopWidgets::schedule_widgets_save() {
    impl_->widgets_writer.schedule(impl_->files.save_delay);
}

std::vector<SavedWidget> DesktopWidgets::read_widgets() const {
    auto text = read_state_file(impl_->files.widgets);
    return text ? parse_desktop_widgets(*text) : std::vector<SavedWidget>{};
}

std::optional<Rect> DesktopWidgets::remembered_app_rect(std::uint64_t app_id) {
    auto cache = impl_->app_rects.lock();
    const AppWindowRects& rects = Impl::loaded(*cache, impl_->files.app_windows);
    auto found = rects.find(app_id);
    if (found == rects.end()) return std::nullopt;
    return found->second;
}

void DesktopWidgets::remember_app_rect(std::uint64_t app_id, Rect rect) {
    {
        auto cache = impl_->app_rects.lock();
        Impl::loaded(*cache, impl_->files.app_windows).insert_or_assign(app_id, rect);
    }
    impl_->app_windows_writer.schedule(impl_->files.save_delay);
}

void DesktopWidgets::flush() {
    impl_->widgets_writer.flush();
    impl_->app_windows_writer.flush();
}

std::pair<std::uint64_t, std::shared_ptr<DesktopWidgets::PendingShared>> DesktopWidgets::add_pending() {
    const std::uint64_t id = ++impl_->request_ids;
    auto pending = std::make_shared<PendingShared>();
    impl_->pending.lock()->emplace_back(id, pending);
    return {id, pending};
}

void DesktopWidgets::remove_pending(std::uint64_t id) {
    auto pending = impl_->pending.lock();
    std::erase_if(*pending, [id](const auto& entry) { return entry.first == id; });
}

bool DesktopWidgets::answer_pending(std::uint64_t id, std::expected<Json, std::string> answer) {
    std::shared_ptr<PendingShared> found;
    {
        auto pending = impl_->pending.lock();
        auto at = std::find_if(pending->begin(), pending->end(),
                               [id](const auto& entry) { return entry.first == id; });
        if (at == pending->end()) return false;
        found = at->second;
        *at = std::move(pending->back());
        pending->pop_back();
    }
    found->slot.answer(std::move(answer));
    return true;
}

std::size_t DesktopWidgets::pending_count() const {
    return impl_->pending.lock()->size();
}

// ---- operations ----

namespace {

std::string app_window_title(AppState& state, std::uint64_t app_id) {
    if (!state.store) return "Brelin";
    auto app = state.store->get(static_cast<std::int64_t>(app_id));
    if (!app || trim_white(app->title).empty()) return "Brelin";
    return app->title;
}

DesktopWidgets* registry(AppState& state) {
    return state.services.desktop_widgets.get();
}

std::optional<std::filesystem::path> app_icon_file(std::uint64_t app_id) {
    std::filesystem::path icon = app_home_dir() / "apps" / (std::to_string(app_id) + ".ico");
    std::error_code error;
    if (!std::filesystem::is_regular_file(icon, error)) return std::nullopt;
    return icon;
}

}  // namespace

std::expected<std::string, std::string> open_desktop_widget(AppState& state, std::uint64_t app_id,
                                                            std::optional<Rect> rect, bool pinned,
                                                            bool app_window, bool added_now) {
    DesktopWidgets* registered = registry(state);
    auto windows = registered ? registered->windows() : nullptr;
    if (!windows) return std::unexpected(std::string(kNoWidgetWindows));
    DesktopWidgets& widgets = *registered;
    // Counted before this window joins, and registered before its page can ask for its key.
    const std::size_t open_before = widgets.size();
    WidgetEntry entry = widgets.add_entry(app_id, pinned, app_window);
    WidgetWindowSpec spec;
    spec.label = entry.label;
    spec.title = app_window ? app_window_title(state, app_id) : "Brelin widget";
    spec.app_id = app_id;
    spec.pinned = pinned;
    spec.app_window = app_window;
    spec.fresh = added_now && !app_window;
    if (app_window) spec.icon = app_icon_file(app_id);
    auto placed = windows->open(spec, [rect, open_before](const ScreenLayout& screen) {
        return place_widget(rect, screen, open_before);
    });
    if (!placed) {
        widgets.remove(entry.label);
        return std::unexpected(placed.error());
    }
    widgets.set_rect(entry.label, *placed);
    TRY(windows->show(entry.label));
    return entry.label;
}

std::expected<void, std::string> open_desktop_widget_for_app(AppState& state, std::uint64_t app_id) {
    DesktopWidgets* registered = registry(state);
    auto windows = registered ? registered->windows() : nullptr;
    if (!windows) return std::unexpected(std::string(kNoWidgetWindows));
    DesktopWidgets& widgets = *registered;
    if (auto label = widgets.find_open(app_id, true)) return windows->focus(*label);
    auto label = TRY(open_desktop_widget(state, app_id, widgets.remembered_app_rect(app_id), false, true));
    return windows->focus(label);
}

void forget_desktop_widget(AppState& state, std::string_view label) {
    if (!registry(state)) return;
    DesktopWidgets& widgets = *registry(state);
    auto entry = widgets.remove(label);
    if (!entry) return;
    if (!entry->app_window) widgets.save_widgets();
    clear_task_approvals(state, page_events(state), entry->task);
    forget_task_approval(state, entry->task);
    state.widget_pages.forget_widget_pages(entry->task);
    remove_task_state(state, entry->task);
    auto windows = widgets.windows();
    if (windows) windows->destroy(entry->label);
    if (entry->app_window && widgets.empty()) {
        std::optional<bool> main_visible = windows ? windows->main_window_visible() : std::nullopt;
        if (main_visible != true && state.services.desktop) state.services.desktop->quit();
    }
}

void record_widget_rect(DesktopWidgets& widgets, std::string_view label, std::optional<Rect> rect) {
    if (!rect || rect->w == 0 || rect->h == 0) return;
    auto entry = widgets.entry(label);
    widgets.set_rect(label, rect);
    if (entry && entry->app_window) {
        widgets.remember_app_rect(entry->app_id, *rect);
        return;
    }
    widgets.schedule_widgets_save();
}

std::size_t reopen_saved_widgets(AppState& state) {
    if (!registry(state)) return 0;
    DesktopWidgets& widgets = *registry(state);
    for (const SavedWidget& saved : widgets.read_widgets())
        (void)open_desktop_widget(state, saved.app_id, saved.rect, saved.pinned, false);
    return widgets.size();
}

void push_widget_theme(AppState& state, Json theme) {
    if (!registry(state)) return;
    DesktopWidgets& widgets = *registry(state);
    const std::string payload = to_json_text(theme);
    widgets.set_theme(std::move(theme));
    if (!state.services.desktop) return;
    for (const auto& entry : widgets.entries())
        state.services.desktop->emit(entry.label, "deskwidget://theme", payload);
}

asio::awaitable<std::expected<Json, std::string>> shared_via_main(AppState& state, std::string label,
                                                                  std::string key, std::string method,
                                                                  Json args,
                                                                  std::chrono::steady_clock::duration limit) {
    if (!registry(state)) co_return std::unexpected(std::string(kNoWidgetWindows));
    DesktopWidgets& widgets = *registry(state);
    auto caller = widgets.identify(label, key);
    if (!caller) co_return std::unexpected(caller.error());
    auto [id, pending] = widgets.add_pending();
    if (!state.services.desktop) {
        widgets.remove_pending(id);
        co_return std::unexpected(std::string("No main window."));
    }
    Json event = Json::object();
    event["id"] = id;
    event["app"] = caller->app_id;
    event["method"] = method;
    event["args"] = std::move(args);
    state.services.desktop->emit("main", "deskwidget://shared", to_json_text(event));
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (pending->slot.wait() || timer.async_wait(asio::use_awaitable));
    widgets.remove_pending(id);
    if (outcome.index() == 0)
        if (auto& answer = std::get<0>(outcome)) co_return std::move(*answer);
    co_return std::unexpected(std::string(kMainDidNotAnswer));
}

}  // namespace brelin
