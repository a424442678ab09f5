#include "app/platform/web_views.hpp"

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <map>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_gate.hpp"
#include "app/pages/popups.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/pages/widget_reveal.hpp"
#include "app/platform/drawing_memory.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/menu_bar.hpp"
#include "app/platform/schemes.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

constexpr std::string_view kBridgeKey = "/bridge/page-api.js";
// How long a web process may go without answering before it is ended: long enough for a heavy but finite
// piece of work, short enough that a person does not give up on the window.
constexpr guint kHangSeconds = 10;

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (g_ascii_tolower(s[i]) != prefix[i]) return false;
    return true;
}

// What a window of our own pages may load, in its top frame or in a frame: our pages, blank frames, and the
// app frames the page's security policy lets it make (widget:, *.localhost). WebKit does not say which frame
// a navigation is for, so the rule is one for both; the page's policy already keeps its frames to these
// places. The top frame is held to its own page besides (`top_frame_home`, checked on the response).
bool may_load_in_own_window(std::string_view uri) {
    if (uri.starts_with("app://localhost/") || is_about_url(uri) || starts_with_ci(uri, "widget:"))
        return true;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (!starts_with_ci(uri, scheme)) continue;
        std::string_view rest = uri.substr(scheme.size());
        std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
        if (host.find('@') != std::string_view::npos) return false;
        host = host.substr(0, host.rfind(':') == std::string_view::npos ? host.size() : host.rfind(':'));
        return host.size() > 10 && starts_with_ci(host.substr(host.size() - 10), ".localhost");
    }
    return false;
}

// The address the top frame of a window with the ipc bridge keeps: its own page, without query or fragment.
// Another of our pages has no place in it (its calls would pass for this window's). Empty: any (windows
// without the bridge).
std::string top_frame_home(std::string_view label, std::string_view url) {
    if (!label_may_use_ipc(label)) return {};
    return std::string(url.substr(0, url.find_first_of("?#")));
}

// Whether `uri` is the page `home`: the same address, or it with a query or fragment.
bool is_home_page(std::string_view uri, std::string_view home) {
    if (home.empty()) return true;
    if (!uri.starts_with(home)) return false;
    return uri.size() == home.size() || uri[home.size()] == '?' || uri[home.size()] == '#';
}

}  // namespace

struct WebViews::Impl {
    struct Entry {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        bool popup = false;
        int x = 0, y = 0, w = 0, h = 0;
        int crashes = 0;
        std::chrono::steady_clock::time_point last_crash{};
        guint hang_timer = 0;             // running while the web process does not answer
        guint click_probe = 0;            // running while a click's question to the page waits for its answer
        double click_x = 0, click_y = 0;  // where that click was, in the page
        std::string page;                 // the address the window was made with
        std::string home;                 // see top_frame_home
        std::string committed;            // the top frame's address since its last committed load
        // A load of the window's own page that this layer started and that has not committed yet: any other
        // load of the top frame (a dropped address, a reload asked by the page) is replaced by one of ours,
        // whose page gets a fresh session.
        bool own_load = false;
        bool reload_posted = false;
        // The frame whose script has run on without returning, as the web process told (web_process/), until
        // it returns.
        std::string busy_frame;
    };

    std::unique_ptr<Schemes> schemes;  // outlives the reference to the context that calls it
    GObjectPtr<WebKitWebContext> context;
    std::string bridge;
    AppState* app_state = nullptr;
    std::function<void(std::function<void()>)> blocking;
    std::function<WidgetResponse(const std::string&, const std::string&)> widget_source;
    std::map<std::string, Entry, std::less<>> windows;
    std::function<void(const std::string&, GtkWindow*, WindowEvent&)> on_window_event;
    std::function<void(const std::string&, bool, const std::string&)> on_page_restart;
    std::function<bool(const std::string&, double, double)> on_unanswered_click;
    std::map<std::string, std::function<WebKitWebView*(WebKitWebView*, WebKitNavigationAction*)>, std::less<>>
        new_window_handlers;
    DrawingMemory drawing;  // every window's, what it sends to the X server
    // The spare: a blank view in no window whose web process has started (see keep_spare_view), taken only
    // once its blank page has loaded, so that no late commit of it lands on the window's own load.
    GObjectPtr<WebKitWebView> spare;
    bool spare_ready = false;
    std::optional<std::chrono::milliseconds> spare_after_use;  // none: no spare is kept
    guint spare_timer = 0;

    // Makes the spare `delay` from now, when the main loop is idle, in place of one already waiting.
    void schedule_spare(std::chrono::milliseconds delay) {
        if (spare || !spare_after_use) return;
        if (spare_timer != 0) g_source_remove(spare_timer);
        spare_timer = g_timeout_add_full(
            G_PRIORITY_LOW, static_cast<guint>(delay.count()),
            [](gpointer data) -> gboolean {
                auto* impl = static_cast<Impl*>(data);
                impl->spare_timer = 0;
                impl->make_spare();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    void make_spare();
    void drop_spare() {
        if (spare_timer != 0) g_source_remove(spare_timer);
        spare_timer = 0;
        spare_after_use.reset();
        if (spare) gtk_widget_destroy(GTK_WIDGET(spare.get()));
        spare = {};
        spare_ready = false;
    }
    // The spare, when it is ready, for a window to take.
    GObjectPtr<WebKitWebView> take_spare() {
        if (!spare_ready) return {};
        spare_ready = false;
        g_signal_handlers_disconnect_by_data(spare.get(), this);
        return std::exchange(spare, {});
    }

    Entry* find_view(WebKitWebView* view) {
        for (auto& [label, entry] : windows)
            if (entry.view == view) return &entry;
        return nullptr;
    }
    std::optional<std::string> label_of_view(WebKitWebView* view) const {
        if (!view) return std::nullopt;
        for (const auto& [label, entry] : windows)
            if (entry.view == view) return label;
        return std::nullopt;
    }
    std::optional<std::string> label_of_window(GtkWindow* window) const {
        for (const auto& [label, entry] : windows)
            if (entry.window == window) return label;
        return std::nullopt;
    }
};

namespace {

// Loads the window's own page again as a new start of it: its session (token or widget key) is renewed
// first, so the new page finds what a page at start finds.
void load_own_page_afresh(WebViews::Impl& impl, const std::string& label, WebViews::Impl::Entry& entry) {
    if (impl.on_page_restart) impl.on_page_restart(label, false, {});
    entry.own_load = true;
    webkit_web_view_load_uri(entry.view, entry.page.c_str());
}

// The same, on the main loop's next turn: not from inside a WebKit signal about the load it replaces.
void post_own_page_afresh(WebViews::Impl& impl, WebKitWebView* view) {
    auto* entry = impl.find_view(view);
    if (!entry || entry->reload_posted) return;
    entry->reload_posted = true;
    post_to_main([impl = &impl, view = GObjectPtr<WebKitWebView>::ref(view)] {
        auto* again = impl->find_view(view.get());
        auto label = impl->label_of_view(view.get());
        if (!again || !label) return;
        again->reload_posted = false;
        load_own_page_afresh(*impl, *label, *again);
    });
}

// ---- signal handlers: each connected with connect_guarded, so nothing escapes into the main loop ----

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // The top frame's document is held to the window's own page, whatever started the load (a dropped
        // address, the page itself): only here does WebKit say the load is the top frame's.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        auto* entry = impl->find_view(view);
        if (!entry || entry->home.empty() ||
            !webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
        std::string_view asked = request ? webkit_uri_request_get_uri(request) : "";
        WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
        std::string_view answered = answer ? webkit_uri_response_get_uri(answer) : "";
        const bool home =
            is_home_page(asked, entry->home) && (answered.empty() || is_home_page(answered, entry->home));
        if (home && entry->own_load) return FALSE;
        webkit_policy_decision_ignore(decision);
        if (!home) {
            log_background("a window's top frame was kept from loading another page");
            return TRUE;
        }
        // Its own page, loaded again by something other than this layer: the page must start afresh, with a
        // session of its own, or its calls would be refused.
        post_own_page_afresh(*impl, view);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = req ? webkit_uri_request_get_uri(req) : "";
    // A navigation to the ipc scheme is never a call: it carries no Origin and is refused anyway.
    if (starts_with_ci(uri, "ipc:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* entry = impl->find_view(view);
    auto label = impl->label_of_view(view);
    if (label && label_may_use_ipc(*label) && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !may_load_in_own_window(uri)) {
        // A web address the person clicked opens in their browser; nothing else replaces the page.
        if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
            (starts_with_ci(uri, "https://") || starts_with_ci(uri, "http://")))
            g_app_info_launch_default_for_uri_async(std::string(uri).c_str(), nullptr, nullptr, nullptr,
                                                    nullptr);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (entry && entry->popup && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !is_about_url(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// What the top frame shows once a load commits: events go only to a top frame showing its own page. A
// document that reached the top frame without a response to check (about:blank) is replaced by the page.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    assert(on_main_thread());
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    if (!entry) return;
    const char* uri = webkit_web_view_get_uri(view);
    entry->committed = uri ? uri : "";
    const bool own = std::exchange(entry->own_load, false);
    // A page that kept crashing shows its explanation instead (on_web_process_terminated).
    if (entry->home.empty() || entry->crashes > 3) return;
    if (own && is_home_page(entry->committed, entry->home)) return;
    log_background("a window's top frame showed another page; loading its own again");
    post_own_page_afresh(*impl, view);
}

// Our own pages get no browser menu (it offers Reload, Back and the like); text fields keep Cut, Copy and
// Paste.
gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto label = impl->label_of_view(view);
    if (!label || !label_may_use_ipc(*label)) return FALSE;
    if (!webkit_hit_test_result_context_is_editable(hit)) return TRUE;
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* at = items; at != nullptr; at = at->next) {
        auto* item = static_cast<WebKitContextMenuItem*>(at->data);
        WebKitContextMenuAction action = webkit_context_menu_item_get_stock_action(item);
        if (action != WEBKIT_CONTEXT_MENU_ACTION_CUT && action != WEBKIT_CONTEXT_MENU_ACTION_COPY &&
            action != WEBKIT_CONTEXT_MENU_ACTION_PASTE)
            webkit_context_menu_remove(menu, item);
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    // The main window's camera and microphone: one request within 10 s of the person's approval of the app's
    // media call. Everything else (notifications, location, other windows): refused.
    auto label = impl->label_of_view(view);
    if (impl->app_state && label && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        bool allowed = audio || video;
        if (audio)
            allowed = media_permission(*label, MediaDevice::Microphone, impl->app_state->media_grants)
                          .value_or(false) &&
                      allowed;
        if (video)
            allowed = media_permission(*label, MediaDevice::Camera, impl->app_state->media_grants)
                          .value_or(false) &&
                      allowed;
        if (allowed) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
    }
    webkit_permission_request_deny(request);
    return TRUE;
}

void stop_hang_timer(WebViews::Impl::Entry& entry) {
    if (entry.hang_timer != 0) g_source_remove(entry.hang_timer);
    entry.hang_timer = 0;
    if (entry.click_probe != 0) g_source_remove(entry.click_probe);
    entry.click_probe = 0;
}

// WebKit asks whether the web process still answers after a key press, not after a click: a person who
// only clicks (the × of a widget whose app loops) would never see the page ended. A click asks the page
// itself for an answer; none within the hang limit ends its web process as a hang.
gboolean on_button_press(GtkWidget* widget, GdkEvent* event, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* view = WEBKIT_WEB_VIEW(widget);
    auto* entry = impl->find_view(view);
    if (!entry || entry->click_probe != 0) return FALSE;
    entry->click_x = event->button.x;
    entry->click_y = event->button.y;
    struct Probe {
        WebViews::Impl* impl;
        WebKitWebView* view;
    };
    // The timer goes with its window (on_destroy stops it), so the view it names is alive when it fires.
    entry->click_probe = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHangSeconds,
        [](gpointer probe_data) -> gboolean {
            auto* probe = static_cast<Probe*>(probe_data);
            auto* probed = probe->impl->find_view(probe->view);
            auto label = probe->impl->label_of_view(probe->view);
            if (!probed || !label) return G_SOURCE_REMOVE;
            probed->click_probe = 0;
            log_background("a page did not answer a click for " + std::to_string(kHangSeconds) +
                           " s; ending its web process");
            const auto& handler = probe->impl->on_unanswered_click;
            if (handler && handler(*label, probed->click_x, probed->click_y)) return G_SOURCE_REMOVE;
            webkit_web_view_terminate_web_process(probe->view);
            return G_SOURCE_REMOVE;
        },
        new Probe{impl, view}, [](gpointer probe_data) { delete static_cast<Probe*>(probe_data); });
    // The answer comes on the main loop; the view may be gone by then.
    webkit_web_view_evaluate_javascript(
        view, "0", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer weak) {
            auto* answered = static_cast<WebViews::Impl*>(weak);
            GError* error = nullptr;
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
                g_object_unref(value);
            if (error) g_error_free(error);
            if (auto* entry = answered->find_view(WEBKIT_WEB_VIEW(source));
                entry && entry->click_probe != 0) {
                g_source_remove(entry->click_probe);
                entry->click_probe = 0;
            }
        },
        impl);
    return FALSE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    auto label = impl->label_of_view(view).value_or("?");
    std::string why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "out of memory"
                                                                           : "stopped answering";
    log_background("the page of window " + label + " ended (" + why + "); reloading it");
    if (!entry) return;
    stop_hang_timer(*entry);
    auto now = std::chrono::steady_clock::now();
    entry->crashes = now - entry->last_crash < std::chrono::seconds(30) ? entry->crashes + 1 : 1;
    entry->last_crash = now;
    // A page that keeps crashing is shown an explanation instead of being reloaded for ever.
    if (entry->crashes > 3) {
        webkit_web_view_load_plain_text(view,
                                        "Brelin: this page stopped working. Restart Brelin to continue.");
        return;
    }
    // Before the reload, so that the new page finds what a page at start finds (a fresh session token).
    const bool hung = reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API;
    const std::string busy_frame = std::exchange(entry->busy_frame, {});
    if (impl->on_page_restart) impl->on_page_restart(label, hung, hung ? busy_frame : std::string());
    entry->own_load = true;
    webkit_web_view_reload(view);
}

// WebKit says when the web process stops answering (it asks after input and on its own) and when it answers
// again. Ten seconds without an answer end the process; the page then comes back as after a crash, without
// the app that hung.
void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    if (!entry) return;
    if (webkit_web_view_get_is_web_process_responsive(view)) {
        stop_hang_timer(*entry);
        return;
    }
    if (entry->hang_timer != 0) return;
    struct Watch {
        WebViews::Impl* impl;
        WebKitWebView* view;
    };
    // The timer goes with its window (on_destroy stops it), so the view it names is alive when it fires.
    entry->hang_timer = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kHangSeconds,
        [](gpointer timer_data) -> gboolean {
            auto* watch = static_cast<Watch*>(timer_data);
            if (auto* watched = watch->impl->find_view(watch->view)) watched->hang_timer = 0;
            if (!webkit_web_view_get_is_web_process_responsive(watch->view)) {
                log_background("a page stopped answering for " + std::to_string(kHangSeconds) +
                               " s; ending its web process");
                webkit_web_view_terminate_web_process(watch->view);
            }
            return G_SOURCE_REMOVE;
        },
        new Watch{impl, view}, [](gpointer timer_data) { delete static_cast<Watch*>(timer_data); });
}

// What the web process says of its scripts (web_process/busy_script.cpp): which frame's script runs on
// without returning, and that it returned. Only that module sends messages; a page cannot.
gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    const std::string_view name = webkit_user_message_get_name(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!entry || !parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)) return FALSE;
    if (name == "brelin:busy-script") {
        entry->busy_frame = g_variant_get_string(parameters, nullptr);
        log_background("a script of window " + impl->label_of_view(view).value_or("?") +
                       " has run on without returning");
    } else if (name == "brelin:script-returned") {
        entry->busy_frame.clear();
    } else {
        return FALSE;
    }
    return TRUE;
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto label = impl->label_of_view(view);
    if (!label) return nullptr;
    auto it = impl->new_window_handlers.find(*label);
    if (it == impl->new_window_handlers.end()) return nullptr;
    WebKitWebView* made = it->second(view, action);
    return made ? GTK_WIDGET(made) : nullptr;
}

void on_close(WebKitWebView* view, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    // Only a pop-up closes itself on its page's request; after the event, not inside it.
    if (!entry || !entry->popup) return;
    post_to_main([window = GObjectPtr<GtkWindow>::ref(entry->window)] {
        gtk_widget_destroy(GTK_WIDGET(window.get()));
    });
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    if (!entry || !entry->popup) return;
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(entry->window, popup_title(title ? title : "").c_str());
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto label = impl->label_of_window(GTK_WINDOW(widget));
    if (!label || !impl->on_window_event) return FALSE;
    auto& entry = impl->windows.find(*label)->second;
    bool moved = event->x != entry.x || event->y != entry.y;
    bool resized = event->width != entry.w || event->height != entry.h;
    entry.x = event->x, entry.y = event->y, entry.w = event->width, entry.h = event->height;
    if (moved) {
        WindowEvent e{WindowEventKind::Moved};
        impl->on_window_event(*label, GTK_WINDOW(widget), e);
    }
    if (resized) {
        WindowEvent e{WindowEventKind::Resized};
        impl->on_window_event(*label, GTK_WINDOW(widget), e);
    }
    return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto label = impl->label_of_window(GTK_WINDOW(widget));
    if (!label || !impl->on_window_event) return FALSE;
    WindowEvent e{WindowEventKind::CloseRequested};
    impl->on_window_event(*label, GTK_WINDOW(widget), e);
    return e.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto label = impl->label_of_window(GTK_WINDOW(widget));
    if (!label) return;
    stop_hang_timer(impl->windows.find(*label)->second);
    impl->windows.erase(*label);
    impl->new_window_handlers.erase(*label);
    if (impl->on_window_event) {
        WindowEvent e{WindowEventKind::Destroyed};
        impl->on_window_event(*label, GTK_WINDOW(widget), e);
    }
}

}  // namespace

WebViews::WebViews(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebViews::~WebViews() {
    assert(on_main_thread());
    // The windows go first, while their handlers can still reach the layer; the shell hears no more.
    impl_->on_window_event = nullptr;
    impl_->drop_spare();
    for (const auto& label : labels()) destroy(label);
}

std::expected<std::unique_ptr<WebViews>, std::string> WebViews::make(
    const AssetStore& assets, std::function<void(IpcRequest, IpcReply)> ipc,
    std::function<std::optional<std::uint64_t>(std::string_view command)> body_cap,
    std::optional<WebsiteDataFolders> website_data) {
    mark_main_thread();
    auto impl = std::make_unique<Impl>();
    impl->bridge = assets.lookup(kBridgeKey).value_or("");
    if (impl->bridge.empty())
        return std::unexpected(std::string("the page-side API script is missing from the embedded pages"));

    GObjectPtr<WebKitWebsiteDataManager> manager;
    if (website_data) {
        // Every web view of the program shares this one persistent store, so what the host page keeps
        // (the shared-data copy of the graph among it) survives restarts in the data folder.
        manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(
            webkit_website_data_manager_new("base-data-directory", website_data->data.c_str(),
                                            "base-cache-directory", website_data->cache.c_str(), nullptr));
    }
    impl->context = GObjectPtr<WebKitWebContext>::adopt(new_web_context(manager.get()));
    if (!impl->context) return std::unexpected(std::string("the web context could not be made"));
    Impl* raw = impl.get();
    impl->schemes = Schemes::register_on(
        impl->context.get(), assets,
        Schemes::Handlers{[raw](WebKitWebView* view) { return raw->label_of_view(view); }, std::move(ipc),
                          std::move(body_cap),
                          [raw](const std::string& host, const std::string& path) {
                              if (raw->widget_source) return raw->widget_source(host, path);
                              return serve_widget_request(raw->app_state, host, path);
                          },
                          [raw](const std::string& host, const std::string& path) {
                              std::function<WidgetResponse()> work;
                              if (!raw->widget_source)
                                  work = widget_request_off_main(raw->app_state, host, path);
                              return work;
                          },
                          [raw](std::function<void()> work) {
                              // Before the set-up step there is no pool, and nothing to read yet.
                              if (raw->blocking) {
                                  raw->blocking(std::move(work));
                              } else {
                                  work();
                              }
                          }});
    return std::unique_ptr<WebViews>(new WebViews(std::move(impl)));
}

WebKitWebContext* WebViews::context() const {
    assert(on_main_thread());
    return impl_->context.get();
}

namespace {

// A new web view with our settings and a script manager of its own; floating, as GTK makes it.
WebKitWebView* new_view(WebKitWebContext* context, WebKitWebView* related_view, bool own_page) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, own_page);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("BRELIN_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // Our pages are drawn without accelerated compositing. With it, the web process holds a GL context and
    // its layers' buffers (in main memory where the GL is Mesa's software one): about 130 MiB more for the
    // host page, and a slower first picture, for one effect our pages use, the background blur behind cards,
    // which WebKit draws only when compositing (the cards keep their dimmed backdrop). 3D transforms, WebGL
    // in app frames and video still draw.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // BRELIN_CONSOLE=1 copies the pages' console to standard output, for diagnosing a page.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                g_getenv("BRELIN_CONSOLE") != nullptr);
    WebKitWebView* view;
    if (related_view) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related_view,
                                            "user-content-manager", content, "settings", settings, nullptr));
    } else {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, "settings", settings, nullptr));
    }
    g_object_unref(content);
    g_object_unref(settings);
    return view;
}

}  // namespace

namespace {

void on_spare_loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    if (event == WEBKIT_LOAD_FINISHED && impl->spare.get() == view) impl->spare_ready = true;
}

}  // namespace

void WebViews::Impl::make_spare() {
    if (spare || !context) return;
    spare = GObjectPtr<WebKitWebView>::adopt(
        WEBKIT_WEB_VIEW(g_object_ref_sink(new_view(context.get(), nullptr, true))));
    connect_guarded<on_spare_loaded>(spare.get(), "load-changed", this);
    // A blank document starts the view's web process; the page it is taken for then loads in it.
    webkit_web_view_load_uri(spare.get(), "about:blank");
}

void WebViews::keep_spare_view(bool at_start, std::chrono::milliseconds after_start,
                               std::chrono::milliseconds after_use) {
    assert(on_main_thread());
    impl_->spare_after_use = after_use;
    if (at_start) impl_->schedule_spare(after_start);
}

bool WebViews::has_spare_view() const {
    assert(on_main_thread());
    return impl_->spare_ready;
}

GtkWindow* WebViews::create(const WindowSpec& spec) {
    assert(on_main_thread());
    if (impl_->windows.contains(spec.label)) return nullptr;

    // A window of ours on the shared context takes the spare view, whose web process already runs; every
    // window still has a process of its own (a page that hangs takes only its own window with it).
    const bool may_take_spare = spec.own_page && !spec.related_view && !spec.web_context && !spec.offscreen;
    GObjectPtr<WebKitWebView> spare = may_take_spare ? impl_->take_spare() : GObjectPtr<WebKitWebView>();
    WebKitWebView* view = spare ? spare.get()
                                : new_view(spec.web_context ? spec.web_context : impl_->context.get(),
                                           spec.related_view, spec.own_page);
    // The next such window finds a spare again (the first one made once a window opens, when none was made
    // at the start).
    if (may_take_spare && impl_->spare_after_use) impl_->schedule_spare(*impl_->spare_after_use);
    if (spec.own_page && !impl_->bridge.empty()) {
        // The label goes in first, then the page-side API from the embedded pages; our pages only.
        std::string source =
            "window.__BRELIN_WINDOW_LABEL__=" + to_json_text(Json(spec.label)) + ";\n" + impl_->bridge;
        const char* allow[] = {"app://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
        webkit_user_script_unref(script);
    }

    GtkWindow* window =
        GTK_WINDOW(spec.offscreen ? gtk_offscreen_window_new() : gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) gtk_window_move(window, spec.position->first, spec.position->second);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    if (spec.menu_bar) make_room_for_menu_bar(window);

    Impl::Entry entry;
    entry.window = window;
    entry.view = view;
    entry.popup = is_popup_label(spec.label);
    entry.page = spec.url;
    if (!spec.url.empty()) entry.home = top_frame_home(spec.label, spec.url);
    impl_->windows.emplace(spec.label, entry);

    Impl* raw = impl_.get();
    connect_guarded<on_decide_policy>(view, "decide-policy", raw);
    connect_guarded<on_permission_request>(view, "permission-request", raw);
    connect_guarded<on_context_menu>(view, "context-menu", raw);
    connect_guarded<on_web_process_terminated>(view, "web-process-terminated", raw);
    connect_guarded<on_responsive_changed>(view, "notify::is-web-process-responsive", raw);
    connect_guarded<on_create>(view, "create", raw);
    connect_guarded<on_user_message>(view, "user-message-received", raw);
    connect_guarded<on_close>(view, "close", raw);
    connect_guarded<on_title>(view, "notify::title", raw);
    connect_guarded<on_load_changed>(view, "load-changed", raw);
    connect_guarded<on_button_press>(view, "button-press-event", raw);
    connect_guarded<on_configure>(window, "configure-event", raw);
    connect_guarded<on_delete>(window, "delete-event", raw);
    connect_guarded<on_destroy>(window, "destroy", raw);
    impl_->drawing.watch(GTK_WIDGET(window));

    gtk_widget_show(GTK_WIDGET(view));
    if (!spec.url.empty()) {
        impl_->windows.find(spec.label)->second.own_load = true;
        webkit_web_view_load_uri(view, spec.url.c_str());
    }
    if (spec.visible) gtk_widget_show(GTK_WIDGET(window));
    return window;
}

GtkWindow* WebViews::window(std::string_view label) const {
    assert(on_main_thread());
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.window;
}

WebKitWebView* WebViews::view(std::string_view label) const {
    assert(on_main_thread());
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.view;
}

std::optional<std::string> WebViews::label_of(WebKitWebView* view) const {
    assert(on_main_thread());
    return impl_->label_of_view(view);
}
std::optional<std::string> WebViews::label_of(GtkWindow* window) const {
    assert(on_main_thread());
    return impl_->label_of_window(window);
}

std::vector<std::string> WebViews::labels() const {
    assert(on_main_thread());
    std::vector<std::string> out;
    for (const auto& [label, entry] : impl_->windows) out.push_back(label);
    return out;
}

void WebViews::destroy(std::string_view label) {
    assert(on_main_thread());
    if (GtkWindow* w = window(label)) gtk_widget_destroy(GTK_WIDGET(w));
}

bool WebViews::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
    assert(on_main_thread());
    auto found = impl_->windows.find(label);
    if (found == impl_->windows.end()) return false;
    const Impl::Entry& entry = found->second;
    // The shell's events are for its own page only, never for a document that took the top frame.
    if (!is_home_page(entry.committed, entry.home)) return false;
    // One function text for every event, with the name and the payload as its arguments: the engine compiles
    // and keeps each distinct script text it runs, so a script with the payload written into it left another
    // compiled program behind in the web process for every event of the day.
    static constexpr std::string_view kDispatch =
        "const api=window.__BRELIN_INTERNALS__;if(api)api.dispatch(name,JSON.parse(payload));";
    const std::string name(event);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "name", g_variant_new_string(name.c_str()));
    // GVariant strings must be UTF-8; the payload is JSON text we wrote, so making it valid only guards.
    g_variant_dict_insert_value(
        &arguments, "payload",
        g_variant_new_take_string(
            payload_json.empty()
                ? g_strdup("null")
                : g_utf8_make_valid(payload_json.data(), static_cast<gssize>(payload_json.size()))));
    webkit_web_view_call_async_javascript_function(
        entry.view, kDispatch.data(), static_cast<gssize>(kDispatch.size()), g_variant_dict_end(&arguments),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
}

void WebViews::emit_all(std::string_view event, std::string_view payload_json) {
    assert(on_main_thread());
    for (const auto& label : labels())
        if (label_may_use_ipc(label)) emit(label, event, payload_json);
}

void WebViews::set_window_event_handler(
    std::function<void(const std::string& label, GtkWindow*, WindowEvent&)> handler) {
    assert(on_main_thread());
    impl_->on_window_event = std::move(handler);
}

void WebViews::set_new_window_handler(
    std::string label, std::function<WebKitWebView*(WebKitWebView*, WebKitNavigationAction*)> handler) {
    assert(on_main_thread());
    impl_->new_window_handlers[std::move(label)] = std::move(handler);
}

void WebViews::set_page_restart_handler(
    std::function<void(const std::string& label, bool hung, const std::string& busy_frame)> handler) {
    assert(on_main_thread());
    impl_->on_page_restart = std::move(handler);
}

void WebViews::set_unanswered_click_handler(
    std::function<bool(const std::string& label, double x, double y)> handler) {
    assert(on_main_thread());
    impl_->on_unanswered_click = std::move(handler);
}

void WebViews::set_asset_observer(std::function<void(const std::string& uri)> observer) {
    assert(on_main_thread());
    impl_->schemes->set_asset_observer(std::move(observer));
}

void WebViews::serve_app_pages(AppState* state, std::function<void(std::function<void()>)> blocking) {
    assert(on_main_thread());
    impl_->app_state = state;
    impl_->blocking = std::move(blocking);
}

void WebViews::set_widget_source(
    std::function<WidgetResponse(const std::string& host, const std::string& path)> source) {
    assert(on_main_thread());
    impl_->widget_source = std::move(source);
}

void WebViews::set_refusal_observer(std::function<void(const std::string& uri, int status)> observer) {
    assert(on_main_thread());
    impl_->schemes->set_refusal_observer(std::move(observer));
}

}  // namespace brelin
