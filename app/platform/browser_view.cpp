/*
 * Keeps one web view above the main window's page and reports its loads and titles through
 * `emit_`. The first `open` wraps the page in an overlay, builds the view and connects its
 * signals; later calls reuse it until it is destroyed. `view_` is null whenever no view exists,
 * and the other methods test it first. `context_` is made once and kept across closing, so a
 * reopened view works with the same website data. Each navigation passes through `on_decide`,
 * which may drop or redirect it.
 */
#include "app/platform/browser_view.hpp"

#include <cassert>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "base/try.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

// Rounds to the nearest pixel and clamps: 10.6 gives 11, -5 with a least of 0 gives 0, and NaN or
// infinity gives the least. The upper bound of 1048576 keeps the result well inside an int.
int pixels(double value, int least) {
    if (!std::isfinite(value)) return least;
    return static_cast<int>(std::clamp(std::lround(value), static_cast<long>(least), 1L << 20));
}

// The margins act as coordinates because `open` aligns the view to the start and top of the
// overlay. GTK margins cannot be negative, so a rectangle starting at -20 is placed at 0.
void place(WebKitWebView* view, BrowserRect rect) {
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_set_margin_start(widget, pixels(rect.x, 0));
    gtk_widget_set_margin_top(widget, pixels(rect.y, 0));
    gtk_widget_set_size_request(widget, pixels(rect.width, 1), pixels(rect.height, 1));
}

// The overlay that holds the main window's page, made around it the first time.
GtkOverlay* overlay_of(WebKitWebView* page) {
    GtkWidget* parent = gtk_widget_get_parent(GTK_WIDGET(page));
    if (parent == nullptr) return nullptr;
    if (GTK_IS_OVERLAY(parent)) return GTK_OVERLAY(parent);
    GtkWidget* overlay = gtk_overlay_new();
    // Removing the page drops its container's reference, which may be the last one; this extra one
    // keeps the page alive until the overlay holds it.
    g_object_ref(page);
    gtk_container_remove(GTK_CONTAINER(parent), GTK_WIDGET(page));
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(page));
    g_object_unref(page);
    // The menu bar's box packs the page at its end; a window holds it alone.
    if (GTK_IS_BOX(parent)) {
        gtk_box_pack_end(GTK_BOX(parent), overlay, TRUE, TRUE, 0);
    } else {
        gtk_container_add(GTK_CONTAINER(parent), overlay);
    }
    // New GTK widgets start hidden, and a hidden overlay would hide the page inside it.
    gtk_widget_show(overlay);
    return GTK_OVERLAY(overlay);
}

// When the view goes out of sight while it holds the keyboard, the keyboard goes to the page under it: GTK
// would otherwise leave the window with no focus at all, and a card the page puts up (its Escape and Enter)
// would hear no key until the person clicked.
void hand_keyboard_to_page(WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    // For a widget outside any window, `gtk_widget_get_toplevel` returns the topmost ancestor or
    // the widget itself, so the type has to be checked.
    if (!GTK_IS_WINDOW(top)) return;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(top));
    // A focus held elsewhere in the window is left alone; no focus at all is treated like focus in
    // the view.
    if (focus != nullptr && focus != widget && !gtk_widget_is_ancestor(focus, widget)) return;
    GtkWidget* overlay = gtk_widget_get_parent(widget);
    // The overlay's single bin child is the page; the browser was added as an overlay child and is
    // not returned here.
    GtkWidget* page = GTK_IS_BIN(overlay) ? gtk_bin_get_child(GTK_BIN(overlay)) : nullptr;
    if (page != nullptr && page != widget) gtk_widget_grab_focus(page);
}

gboolean deny_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    // Answering and returning TRUE ends the signal, so WebKit's default handler does not run.
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

BrowserView::BrowserView(std::filesystem::path data_folder, Emit emit)
    : data_folder_(std::move(data_folder)), emit_(std::move(emit)) {}

// Destroys the view while the members still exist, since its signal handlers carry a pointer to
// this object.
BrowserView::~BrowserView() {
    close();
}

WebKitWebContext* BrowserView::context() {
    // Reused for each later view, so two data managers never work on the same folders on behalf of
    // this object.
    if (context_) return context_.get();
    const std::string data = (data_folder_ / "data").string(), cache = (data_folder_ / "cache").string();
    WebKitWebsiteDataManager* manager = WEBKIT_WEBSITE_DATA_MANAGER(
        g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", data.c_str(),
                     "base-cache-directory", cache.c_str(), nullptr));
    context_ = GObjectPtr<WebKitWebContext>::adopt(
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, nullptr)));
    // The context holds its own reference to the manager, so the local one is given up.
    g_object_unref(manager);
    // Has to come before the context starts its first web process; WebKit does not allow the
    // change afterwards.
    webkit_web_context_set_sandbox_enabled(context_.get(), TRUE);
    return context_.get();
}

std::expected<void, std::string> BrowserView::open(WebViews& views, const std::string& address,
                                                   BrowserRect rect) {
    assert(on_main_thread());
    // Whatever can fail is checked before the view is created, so an error leaves `view_` null and
    // a later call can try again.
    if (view_ == nullptr) {
        WebKitWebView* page = views.view("main");
        if (page == nullptr) return std::unexpected(std::string(kBrowserNoMainWindow));
        GtkOverlay* overlay = overlay_of(page);
        if (overlay == nullptr)
            return std::unexpected(std::string(kBrowserOpenFailed) + "the main window holds no page");
        WebKitSettings* settings = webkit_settings_new();
        // Scripts cannot open windows by themselves; requests that follow a click still arrive at
        // `on_decide`.
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
        // The context can be given only at construction. The new widget's reference is floating
        // until the overlay takes it over below.
        view_ = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context(), "settings", settings, nullptr));
        g_object_unref(settings);
        gtk_widget_set_name(GTK_WIDGET(view_), kBrowserLabel.data());
        // The default alignment would stretch the view across the whole page instead of its
        // rectangle.
        gtk_widget_set_halign(GTK_WIDGET(view_), GTK_ALIGN_START);
        gtk_widget_set_valign(GTK_WIDGET(view_), GTK_ALIGN_START);
        // Connected before the address is loaded, so the first load's start is reported too.
        connect_guarded<on_load_changed>(view_, "load-changed", this);
        connect_guarded<on_title>(view_, "notify::title", this);
        connect_guarded<on_decide>(view_, "decide-policy", this);
        connect_guarded<deny_permission>(view_, "permission-request", nullptr);
        connect_guarded<on_destroyed>(view_, "destroy", this);
        gtk_overlay_add_overlay(overlay, GTK_WIDGET(view_));
    }
    // Runs for a new and an existing view alike, so opening an address also brings back a view
    // that was hidden.
    webkit_web_view_load_uri(view_, address.c_str());
    place(view_, rect);
    gtk_widget_show(GTK_WIDGET(view_));
    return {};
}

std::expected<void, std::string> BrowserView::navigate(std::string_view action) {
    if (view_ == nullptr) return std::unexpected(std::string(kBrowserNotOpen));
    // An unknown action returns here with the error from `browser_action`, before the view is
    // touched.
    auto chosen = TRY(browser_action(action));
    switch (chosen) {
        case BrowserAction::back:
            webkit_web_view_go_back(view_);
            break;
        case BrowserAction::forward:
            webkit_web_view_go_forward(view_);
            break;
        case BrowserAction::reload:
            webkit_web_view_reload(view_);
            break;
    }
    return {};
}

void BrowserView::set_bounds(BrowserRect rect) {
    if (view_) place(view_, rect);
}

void BrowserView::set_visible(bool visible) {
    if (!view_) return;
    // Done before hiding, while it can still be seen whether the view holds the focus.
    if (!visible) hand_keyboard_to_page(view_);
    gtk_widget_set_visible(GTK_WIDGET(view_), visible);
}

void BrowserView::close() {
    if (view_) {
        // Has to precede the destruction, as it finds the window and the page through the view's
        // parents.
        hand_keyboard_to_page(view_);
        // This emits "destroy", so `on_destroyed` already clears `view_` during the call.
        gtk_widget_destroy(GTK_WIDGET(view_));
    }
    view_ = nullptr;
}

void BrowserView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
    // Redirects and commits are not reported. WebKit signals the finish after a failed load as
    // well, so "loading" goes back to false then too.
    if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    OrderedJson payload = OrderedJson::object();
    // WebKit may return null here, and a JSON string cannot be built from a null pointer.
    payload["url"] = uri ? uri : "";
    payload["loading"] = event == WEBKIT_LOAD_STARTED;
    static_cast<BrowserView*>(self)->emit_("browser://state", to_json_text(payload));
}

void BrowserView::on_title(WebKitWebView* view, GParamSpec*, gpointer self) {
    const char* title = webkit_web_view_get_title(view);
    OrderedJson payload = OrderedJson::object();
    payload["title"] = title ? title : "";
    static_cast<BrowserView*>(self)->emit_("browser://title", to_json_text(payload));
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default handling.
gboolean BrowserView::on_decide(WebKitWebView* view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the view cannot show is not saved anywhere either.
        if (!webkit_response_policy_decision_is_mime_type_supported(
                WEBKIT_RESPONSE_POLICY_DECISION(decision))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    // With responses dealt with above, the remaining decision types are both navigation decisions,
    // which this cast relies on.
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string uri = raw ? raw : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No new windows: an http(s) page asked for goes into the view itself.
        webkit_policy_decision_ignore(decision);
        // The load started here comes back through this handler as an ordinary navigation and is
        // checked again below.
        if (browser_opens_in_place(uri)) webkit_web_view_load_uri(view, uri.c_str());
        return TRUE;
    }
    if (!browser_may_navigate(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

// Also covers a view destroyed along with the main window rather than by `close`: later calls then
// find null instead of a dangling pointer.
void BrowserView::on_destroyed(GtkWidget*, gpointer self) {
    static_cast<BrowserView*>(self)->view_ = nullptr;
}

}  // namespace brelin
