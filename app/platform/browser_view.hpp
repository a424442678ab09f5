#pragma once
// The in-app browser: one web view labelled "browser" laid over the main window's page (the page's view sits
// in a GtkOverlay, the browser above it at the stage's rectangle). It has a web context of its own: its
// website data lives in its own folder, its web process is sandboxed, and it knows none of our schemes (no
// ipc, app or widget) and gets no page-side API or message handler, so nothing it loads can reach the
// program or our pages. It goes only to http, https, about, blob and data addresses; a page's request for a
// new window loads an http(s) address in the view itself; permission requests are denied.
//
// Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/desktop/browser.hpp"
#include "app/platform/gobject_ptr.hpp"

namespace brelin {

class WebViews;

inline constexpr std::string_view kBrowserLabel = "browser";

class BrowserView {
  public:
    // Sends an event to the main window's page: "browser://state" ({url, loading}) when a load starts and
    // ends, "browser://title" ({title}) when the page's title changes.
    using Emit = std::function<void(std::string_view event, std::string payload_json)>;

    // `data_folder` holds the view's website data (cookies, storage, cache).
    BrowserView(std::filesystem::path data_folder, Emit emit);
    ~BrowserView();
    BrowserView(const BrowserView&) = delete;
    BrowserView& operator=(const BrowserView&) = delete;

    // Points the view at the address, places and shows it; the view is made over the main window's page the
    // first time ("main window not found" without one).
    std::expected<void, std::string> open(WebViews& views, const std::string& address, BrowserRect rect);
    // "The browser is not open." without a view, then the unknown-action text.
    std::expected<void, std::string> navigate(std::string_view action);
    void set_bounds(BrowserRect rect);
    void set_visible(bool visible);
    // Destroys the view when there is one.
    void close();

    WebKitWebView* view() const { return view_; }

  private:
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static void on_title(WebKitWebView* view, GParamSpec*, gpointer self);
    static gboolean on_decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self);
    static void on_destroyed(GtkWidget* widget, gpointer self);
    WebKitWebContext* context();

    std::filesystem::path data_folder_;
    Emit emit_;
    GObjectPtr<WebKitWebContext> context_;
    WebKitWebView* view_ = nullptr;  // owned by its overlay
};

}  // namespace brelin
