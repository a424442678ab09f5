/*
 * Answers a page's request for a new window. The requested address and the number of pop-ups
 * already open decide between a label and a refusal. The window is made hidden and shown once its
 * view emits "ready-to-show", at the size and place its opener asked for.
 */
#include "app/platform/popup_windows.hpp"

#include "app/ipc/app_context.hpp"
#include "app/pages/popups.hpp"

namespace brelin {

namespace {

void show_popup_when_ready(WebKitWebView* view, gpointer data) {
    auto& views = *static_cast<WebViews*>(data);
    auto label = views.label_of(view);
    GtkWindow* window = label ? views.window(*label) : nullptr;
    if (!window) return;
    WebKitWindowProperties* props = webkit_web_view_get_window_properties(view);
    GdkRectangle geometry{};
    webkit_window_properties_get_geometry(props, &geometry);
    if (geometry.width > 0 && geometry.height > 0) gtk_window_resize(window, geometry.width, geometry.height);
    // Zero in both counts as no position given, so the window is then not moved.
    if (geometry.x != 0 || geometry.y != 0) gtk_window_move(window, geometry.x, geometry.y);
    gtk_widget_show(GTK_WIDGET(window));
}

}  // namespace

WebKitWebView* open_popup_window(WebViews& views, WebKitWebView* opener, WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    std::string url =
        request && webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    std::size_t open = 0;
    for (const auto& label : views.labels())
        if (is_popup_label(label)) ++open;
    auto label = next_popup_label(url, open);
    if (!label) return nullptr;
    WindowSpec spec;
    spec.label = *label;
    spec.title = std::string(kProductName);
    spec.visible = false;
    spec.own_page = false;
    // Ties the new view to its opener, as WebKit requires of a view returned for a new-window
    // request.
    spec.related_view = opener;
    if (!views.create(spec)) return nullptr;
    WebKitWebView* view = views.view(*label);
    connect_guarded<show_popup_when_ready>(view, "ready-to-show", &views);
    return view;
}

}  // namespace brelin
