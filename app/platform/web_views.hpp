#pragma once
// The web-view layer: GTK windows holding one WebKit web view each, found by label ("main", "debug",
// "prompts", "popup-N", "deskwidget-*", "browser"), with our two schemes: `app` serves the embedded pages
// with their security policy, `ipc` carries the pages' calls to the back end.
//
// The top frame of a window with the ipc bridge keeps its page: the main, prompts and debug windows stay
// among our pages (app://localhost/), a widget or app window on its own page. A dropped address or any
// other load of another document there is refused before it shows, and events go only to a top frame
// showing its own page.
//
// A page whose web process ends is loaded again; a web process that stops answering (an app frame in an
// endless loop: app frames share their host page's process) for 10 s is ended, and its page comes back the
// same way.
//
// Main thread only (checked in debug builds). Workers never touch GTK or WebKit: they post to the main loop
// (app/platform/main_loop.hpp), and a reply to a window that closed meanwhile is dropped. The shell owns the
// one `WebViews` of the program; commands reach it through `AppServices::web_views`.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/web_engine.hpp"
#include "app/startup/website_data.hpp"

namespace brelin {

struct AppState;

enum class WindowEventKind { Moved, Resized, CloseRequested, Destroyed };

struct WindowEvent {
    WindowEventKind kind;
    bool prevent_close = false;  // set by the handler of CloseRequested to keep the window
};

struct WindowSpec {
    std::string label;
    std::string url;  // "app://localhost/index.html", "about:blank", ...
    std::string title = "Brelin";
    int width = 800, height = 600;
    int min_width = 0, min_height = 0;
    bool visible = true;
    bool own_page = true;                         // one of our pages: gets the page-side API
    WebKitWebView* related_view = nullptr;        // pop-ups share their opener's web process
    WebKitWebContext* web_context = nullptr;      // a context of its own in place of the shared one
    bool offscreen = false;                       // rendered, never on screen (a GtkOffscreenWindow)
    bool menu_bar = false;                        // gets a menu bar: its box is made before the first show
    std::optional<std::pair<int, int>> position;  // outer position, when asked for
};

class WebViews {
  public:
    // Made on the main thread before the first window: sets up the web context (sandbox on, schemes
    // registered, permission requests denied). `ipc` receives every admitted call of our pages; `assets`
    // must outlive the layer. `body_cap` bounds the raw bodies of commands (see Schemes::Handlers). Fails
    // when the pages lack the page-side API script.
    // `website_data`: where the pages' storage (local storage, IndexedDB) and the web cache live; none keeps
    // WebKit's default place (tests of the layer that need no particular folder).
    static std::expected<std::unique_ptr<WebViews>, std::string> make(
        const AssetStore& assets, std::function<void(IpcRequest, IpcReply)> ipc,
        std::function<std::optional<std::uint64_t>(std::string_view command)> body_cap = {},
        std::optional<WebsiteDataFolders> website_data = std::nullopt);
    ~WebViews();
    WebViews(const WebViews&) = delete;
    WebViews& operator=(const WebViews&) = delete;

    // Keeps one spare: a blank web view whose web process has started, made when the main loop is idle and
    // again `after_use` after each window opens. A window of our own pages on the shared context (not a
    // pop-up, not offscreen) takes it, so its page loads without waiting for a new web process; each window
    // still has a process of its own. The spare costs one idle web process, so the first one comes
    // `after_start` from now only when `at_start` holds (app windows are to be expected), else once a window
    // besides those already open has opened: a person who never opens one pays nothing for it.
    void keep_spare_view(bool at_start, std::chrono::milliseconds after_start,
                         std::chrono::milliseconds after_use);
    // Whether a spare is ready to be taken.
    bool has_spare_view() const;

    GtkWindow* create(const WindowSpec& spec);
    GtkWindow* window(std::string_view label) const;
    WebKitWebView* view(std::string_view label) const;
    std::optional<std::string> label_of(WebKitWebView* view) const;
    std::optional<std::string> label_of(GtkWindow* window) const;
    std::vector<std::string> labels() const;
    void destroy(std::string_view label);

    // Sends an event into the window's page (top frame only); false when the window does not exist or its
    // top frame does not show its own page (see the class comment).
    bool emit(std::string_view label, std::string_view event, std::string_view payload_json);
    void emit_all(std::string_view event, std::string_view payload_json);

    // Receives the moved, resized, close-requested and destroyed events of every window.
    void set_window_event_handler(
        std::function<void(const std::string& label, GtkWindow*, WindowEvent&)> handler);
    // Answers new-window requests of `label`'s web view; without one, every request is refused.
    void set_new_window_handler(
        std::string label, std::function<WebKitWebView*(WebKitWebView* opener, WebKitNavigationAction*)>);
    // Told, just before the layer reloads a window's page because its web process ended (a crash, running
    // out of memory, or ended for not answering), so that the new page can be set up as at start.
    // `hung`: the layer ended the process because it stopped answering; `busy_frame`: the address of the
    // frame whose script kept the process from answering, as the process said before it was ended (empty
    // when it named none).
    void set_page_restart_handler(
        std::function<void(const std::string& label, bool hung, const std::string& busy_frame)> handler);
    // Told when a click at (x, y) of a window's page went unanswered for the hang limit, before its web
    // process is ended; true when it acted on the click itself (it closed the window), so the page is not
    // reloaded.
    void set_unanswered_click_handler(
        std::function<bool(const std::string& label, double x, double y)> handler);
    // Serves the app pages of `state` on the widget scheme, and lets its media approvals decide the main
    // window's camera and microphone requests. `blocking` runs file reads off the main thread. Until this is
    // called, app pages answer "not found" and every permission request is denied.
    void serve_app_pages(AppState* state, std::function<void(std::function<void()>)> blocking);
    // Answers the widget scheme's page requests from `source` in place of the app pages: a stand-in that
    // tests of the layer itself use to serve pages with no security policy of their own.
    void set_widget_source(
        std::function<WidgetResponse(const std::string& host, const std::string& path)> source);
    // Told of every refused ipc request (its address and status), for tests and diagnostics.
    void set_refusal_observer(std::function<void(const std::string& uri, int status)> observer);
    // Told of every request for one of our pages' files (its address), for tests and diagnostics.
    void set_asset_observer(std::function<void(const std::string& uri)> observer);

    WebKitWebContext* context() const;

    struct Impl;

  private:
    explicit WebViews(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace brelin
