#pragma once
// Saved apps outside the main window: desktop widgets (small undecorated windows that come back at every
// start) and app windows (an app in an ordinary window of its own, from a shortcut or "--app"). Both are
// windows labelled "deskwidget-<n>" showing "desktop-widget.html", each its own task 2^50 + n, so the
// task-scoped services (pages, approvals, grants, privacy log) work for them unchanged.
//
// `DesktopWidgets` is the one registry of the program (made by the shell, reached through
// `AppServices::desktop_widgets`; without one, opening fails as without windows): the open windows, the theme
// last pushed to them, the shared-data requests waiting for the main window, and the two state files with
// their 800 ms debounced writers ("desktop-widgets.json", "app-windows.json"). The windows themselves are the
// platform layer's, behind `WidgetWindows`; without one (tests, no display) opening fails with "There are no
// windows in this run.".
//
// Thread-safe. The registry, the theme, the pending requests and the app-windows cache each have their own
// mutex, held only to read or change that part: never together, never while a window is made, placed,
// shown, pinned, focused or destroyed, an event is emitted or a file is written.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/desktop_widgets/placement.hpp"
#include "app/desktop_widgets/widget_files.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

inline constexpr std::string_view kWidgetLabelPrefix = "deskwidget-";
inline constexpr std::string_view kWidgetClosed = "The widget closed.";
inline constexpr std::string_view kAppNotInLibrary = "This app is no longer in your library.";
inline constexpr std::string_view kNoWidgetWindows = "There are no windows in this run.";
// The identity an app's own window shares with its shortcut ("com.kolvane.brelin.app.<id>").
inline constexpr std::string_view kAppWindowClassPrefix = "com.kolvane.brelin.app.";

// One open window.
struct WidgetEntry {
    std::string label;  // "deskwidget-<n>"
    std::string key;    // the widget page's credential, handed out once per page by desktop_widget_hello
    std::uint64_t app_id = 0;
    std::uint64_t task = 0;  // kWidgetTaskBase + n
    std::optional<Rect> rect;
    bool greeted = false;
    bool pinned = false;
    bool app_window = false;
    // Its page was ended because it stopped answering: the next page waits for the person before it loads
    // the app again, which would hang it once more.
    bool stopped = false;
    std::string page;  // the app page loaded last (its calls are checked against it)
};

// What the window page learns from desktop_widget_hello.
struct WidgetHello {
    std::string key;
    std::uint64_t app_id = 0;
    bool pinned = false;
    bool app_window = false;
    bool stopped = false;
};

// The calling widget, once its label and key matched.
struct WidgetCaller {
    std::string label;
    std::uint64_t app_id = 0;
    std::uint64_t task = 0;
    std::string page;
};

struct WidgetWindowSpec {
    std::string label;
    std::string title;
    std::uint64_t app_id = 0;
    bool pinned = false;
    bool app_window = false;
    // Just added by the person (not one reopened at start): it shows in front until it first loses the focus.
    bool fresh = false;
    // The app's icon for an app window ("apps/<id>.ico"), when the file is there.
    std::optional<std::filesystem::path> icon;
};

// The platform's side: real windows on the main thread. Every call may come from any thread and waits for
// the main loop's answer.
class WidgetWindows {
  public:
    virtual ~WidgetWindows() = default;
    // Makes the window, hidden; `place` is asked with the screen as it is now and its rectangle applied
    // (none: left where the system puts it). Answers the rectangle applied, or the window system's text.
    virtual std::expected<std::optional<Rect>, std::string> open(
        const WidgetWindowSpec& spec, std::function<std::optional<Rect>(const ScreenLayout&)> place) = 0;
    virtual std::expected<void, std::string> show(const std::string& label) = 0;
    // Restores the window from the minimized state and gives it the focus; kWidgetClosed when it is gone.
    virtual std::expected<void, std::string> focus(const std::string& label) = 0;
    // Keeps the window above others (pinned) or below them (a widget's usual place).
    virtual std::expected<void, std::string> set_pinned(const std::string& label, bool pinned) = 0;
    virtual void destroy(const std::string& label) = 0;
    // Whether the main window is on screen; none when it is missing or cannot say.
    virtual std::optional<bool> main_window_visible() = 0;
    // Gives the main window the focus (a failure is ignored).
    virtual void focus_main_window() {}
    // The person's desktop folder, for launchers; none when there is none.
    virtual std::optional<std::filesystem::path> desktop_folder();
    // Marks a launcher on the desktop as trusted, where the desktop asks for that; failures are ignored.
    virtual void trust_launcher(const std::filesystem::path& path) { (void)path; }
};

struct DesktopWidgetFiles {
    std::filesystem::path widgets;      // "desktop-widgets.json"
    std::filesystem::path app_windows;  // "app-windows.json"
    std::chrono::milliseconds save_delay{800};
};

// The files beside "config.toml".
DesktopWidgetFiles desktop_widget_files();

class DesktopWidgets {
  public:
    DesktopWidgets();
    ~DesktopWidgets();
    DesktopWidgets(const DesktopWidgets&) = delete;
    DesktopWidgets& operator=(const DesktopWidgets&) = delete;

    // Set by the set-up step (and test fixtures) before the first window: where the files are and who makes
    // windows. Also empties the registry, the theme, the pending requests and the app-windows cache.
    void configure(DesktopWidgetFiles files, std::shared_ptr<WidgetWindows> windows);
    std::shared_ptr<WidgetWindows> windows() const;
    const DesktopWidgetFiles& files() const;

    // ---- the registry ----
    // Appends an entry for a new window: the next n, a fresh key. Gives the entry as stored.
    WidgetEntry add_entry(std::uint64_t app_id, bool pinned, bool app_window);
    std::optional<WidgetEntry> entry(std::string_view label) const;
    std::vector<WidgetEntry> entries() const;
    bool empty() const;
    std::size_t size() const;
    // The label of the first window of that app and kind.
    std::optional<std::string> find_open(std::uint64_t app_id, bool app_window) const;
    // "unauthorized" unless label and key (never empty) name one entry.
    std::expected<WidgetCaller, std::string> identify(std::string_view label, std::string_view key) const;
    // The key, once per window; "unauthorized" for a second hello or an unknown window.
    std::expected<WidgetHello, std::string> hello(std::string_view label);
    // Before the window's page is loaded again (its web process ended, or it was loaded again from
    // outside): a fresh key for the new page, which may greet once more; the old key stops working.
    // `stopped`: the page was ended for not answering (see WidgetEntry). False for an unknown window.
    bool renew_key(std::string_view label, bool stopped = false);
    void set_rect(std::string_view label, std::optional<Rect> rect);
    void set_pinned(std::string_view label, bool pinned);
    void set_page(std::string_view label, std::string page);
    std::optional<WidgetEntry> remove(std::string_view label);

    // ---- the theme pushed to every window ----
    Json theme() const;
    void set_theme(Json theme);

    // ---- "desktop-widgets.json" ----
    // Writes the widgets (not app windows) now; failures are ignored.
    void save_widgets();
    // Writes once, 800 ms after the first of a burst of calls, with what the registry holds then.
    void schedule_widgets_save();
    // The widgets to reopen at start: none when the file is missing, unreadable or malformed.
    std::vector<SavedWidget> read_widgets() const;

    // ---- "app-windows.json" ----
    std::optional<Rect> remembered_app_rect(std::uint64_t app_id);
    // Remembers the rectangle and schedules the write.
    void remember_app_rect(std::uint64_t app_id, Rect rect);

    // Writes what is waiting to be written now (the quit step).
    void flush();

    // ---- shared-data requests relayed to the main window ----
    struct PendingShared;
    // A new request id and its answer slot.
    std::pair<std::uint64_t, std::shared_ptr<PendingShared>> add_pending();
    void remove_pending(std::uint64_t id);
    // Answers the request; false when none waits under that id.
    bool answer_pending(std::uint64_t id, std::expected<Json, std::string> answer);
    std::size_t pending_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---- operations on windows ----

// Opens a window for the app (hidden, placed, registered, shown) and gives its label. `added_now`: the person
// just added it (it shows in front once), not one reopened at start.
std::expected<std::string, std::string> open_desktop_widget(AppState& state, std::uint64_t app_id,
                                                            std::optional<Rect> rect, bool pinned,
                                                            bool app_window, bool added_now = false);

// Focuses the app's own window, opening it at its remembered place when it is not open.
std::expected<void, std::string> open_desktop_widget_for_app(AppState& state, std::uint64_t app_id);

// Closes a window for good: out of the registry (the widget list saved), its task's approvals refused and
// its grants, pages and state dropped, the window destroyed; a run showing only app windows ends with its
// last one.
void forget_desktop_widget(AppState& state, std::string_view label);

// A window of ours moved or changed size: `rect` is none when it cannot be read, is empty or minimized.
void record_widget_rect(DesktopWidgets& widgets, std::string_view label, std::optional<Rect> rect);

// The saved widgets opened again at start (failures ignored); answers how many are open afterwards.
std::size_t reopen_saved_widgets(AppState& state);

// Sends the theme to every open window.
void push_widget_theme(AppState& state, Json theme);

// The relay of a widget's shared-data call to the main window: the answer, the main window's error, or
// "Brelin did not answer: open Brelin and try again." after `limit`.
inline constexpr std::string_view kMainDidNotAnswer = "Brelin did not answer: open Brelin and try again.";
asio::awaitable<std::expected<Json, std::string>> shared_via_main(
    AppState& state, std::string label, std::string key, std::string method, Json args,
    std::chrono::steady_clock::duration limit = std::chrono::seconds(30));

}  // namespace brelin
