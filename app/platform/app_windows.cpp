/*
 * Opens, places and closes the prompts panel and the debug window, and starts the program anew.
 * Windows are looked up by label in `WebViews`, so no state is held here. For the panel, the main
 * window is measured in physical pixels, `right_panel_rect` turns that into a rectangle, and
 * `place_window` converts it back to GTK's logical units. `open_prompts_window` leaves a new panel
 * hidden, so `show_prompts_window` has to follow.
 */
#include "app/platform/app_windows.hpp"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>

#include "app/ipc/app_context.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "base/file.hpp"
#include "base/secret_variables.hpp"
#include "core/child_process.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNoMainWindow = "No main window.";
constexpr std::string_view kNoPlace = "The main window has no place on the screen.";

// At least 1, so `logical` cannot divide by zero.
int scale_of(GtkWindow* window) {
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// Whole-number division drops the remainder: 1501 physical pixels at scale 2 become 750.
int logical(std::int64_t physical, int scale) {
    return static_cast<int>(physical / scale);
}

}  // namespace

// GDK reports logical units, hence the multiplication: a window at (100, 50) of 800 × 600 with
// scale 2 gives (200, 100) and 1600 × 1200. A null, unrealized or empty window gives none.
std::optional<ClientArea> client_area(GtkWindow* window) {
    GdkWindow* gdk = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (gdk == nullptr || !gtk_widget_get_realized(GTK_WIDGET(window))) return std::nullopt;
    const int scale = scale_of(window);
    int x = 0, y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    // Checked before the casts below, where a negative size would turn into a huge unsigned one.
    if (width <= 0 || height <= 0) return std::nullopt;
    ClientArea area;
    area.x = x * scale;
    area.y = y * scale;
    area.width = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(scale);
    area.height = static_cast<std::uint32_t>(height) * static_cast<std::uint32_t>(scale);
    area.scale = scale;
    return area;
}

void place_window(GtkWindow* window, PanelRect rect) {
    rect = placeable_rect(rect);
    const int scale = scale_of(window);
    gtk_window_move(window, logical(rect.x, scale), logical(rect.y, scale));
    // Sizes are kept at 1 or more because GTK rejects a resize to zero; a width of 1 at scale 2
    // would otherwise divide down to 0.
    const int width = std::max(1, logical(rect.width, scale)),
              height = std::max(1, logical(rect.height, scale));
    // A window that cannot be resized by the person still takes its size from its request.
    gtk_widget_set_size_request(GTK_WIDGET(window), width, height);
    gtk_window_resize(window, width, height);
}

// A panel that already exists just receives the new content; it is neither moved nor shown here.
std::expected<void, std::string> open_prompts_window(WebViews& views, const std::string& content_json) {
    if (views.window(kPromptsWindowLabel) != nullptr) {
        views.emit(kPromptsWindowLabel, "prompts://content", content_json);
        return {};
    }
    GtkWindow* main = views.window(kMainWindow.label);
    if (main == nullptr) return std::unexpected(std::string(kNoMainWindow));
    // Worked out before the window is made, so a failure here leaves no half-prepared panel
    // behind.
    auto rect = right_panel_rect(client_area(main));
    if (!rect) return std::unexpected(std::string(kNoPlace));

    WindowSpec spec;
    spec.label = std::string(kPromptsWindowLabel);
    spec.url = std::string(kHostPageOrigin) + "/prompts-window.html";
    spec.title = std::string(kProductName);
    // Hidden while frame, visual and position are set, so the person does not see it change or
    // jump.
    spec.visible = false;
    GtkWindow* window = views.create(spec);
    if (window == nullptr) return std::unexpected(std::string("The prompts window could not be opened."));
    // Above the main window, hidden with it and closed with it; no frame, no taskbar entry, a fixed size.
    gtk_window_set_transient_for(window, main);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_skip_taskbar_hint(window, TRUE);
    gtk_window_set_skip_pager_hint(window, TRUE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
    // See-through where a compositor can blend it; elsewhere the page paints its own background.
    if (screen_is_composited()) {
        GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window));
        // GTK takes up a visual when the widget is realized, so this belongs before the first
        // show.
        gtk_widget_set_visual(GTK_WIDGET(window), gdk_screen_get_rgba_visual(screen));
        // Stops GTK from painting the theme's background, which would cover what lies behind the
        // clear page.
        gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        if (WebKitWebView* view = views.view(kPromptsWindowLabel))
            webkit_web_view_set_background_color(view, &clear);
    }
    place_window(window, *rect);
    return {};
}

std::expected<void, std::string> show_prompts_window(WebViews& views) {
    GtkWindow* window = views.window(kPromptsWindowLabel);
    if (window == nullptr) return std::unexpected(std::string("The prompts window is not open."));
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present(window);
    // The focus goes to the web view itself, so that typing reaches the page at once.
    if (WebKitWebView* view = views.view(kPromptsWindowLabel)) gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
}

void close_prompts_window(WebViews& views) {
    views.destroy(kPromptsWindowLabel);
    GtkWindow* main = views.window(kMainWindow.label);
    // `gtk_window_present` also shows a hidden window, so without the visibility check closing the
    // panel would bring back a main window that was hidden.
    if (main != nullptr && gtk_widget_get_visible(GTK_WIDGET(main))) gtk_window_present(main);
}

bool screen_is_composited() {
    GdkScreen* screen = gdk_screen_get_default();
    // An RGBA visual alone is not enough: without a running compositor the alpha channel is not
    // blended with what lies behind.
    return screen != nullptr && gdk_screen_get_rgba_visual(screen) != nullptr &&
           gdk_screen_is_composited(screen);
}

void dock_prompts_window(WebViews& views) {
    GtkWindow* window = views.window(kPromptsWindowLabel);
    GtkWindow* main = views.window(kMainWindow.label);
    if (window == nullptr || main == nullptr) return;
    // While the main window gives no rectangle, the panel stays where it was.
    if (auto rect = right_panel_rect(client_area(main))) place_window(window, *rect);
}

std::expected<void, std::string> open_debug_window(WebViews& views) {
    // An existing debug window is brought forward as it is, without loading its page again.
    if (GtkWindow* window = views.window(kDebugWindowLabel)) {
        gtk_window_deiconify(window);
        gtk_window_present(window);
        return {};
    }
    WindowSpec spec;
    spec.label = std::string(kDebugWindowLabel);
    spec.url = std::string(kHostPageOrigin) + "/debug.html";
    spec.title = "MoxAlt debug";
    spec.width = 1100;
    spec.height = 800;
    spec.min_width = 480;
    spec.min_height = 320;
    if (views.create(spec) == nullptr)
        return std::unexpected(std::string("The debug window could not be opened."));
    return {};
}

std::expected<void, std::string> start_program_again() {
    // Resolved in this process, because the link names whichever process reads it.
    auto self = resolve_symlinks("/proc/self/exe");
    if (!self) return std::unexpected(self.error().text());
    // Only the standard streams go along: no descriptor of this process (the library, sockets) may outlive
    // it.
    ChildSpec spec;
    spec.program = *self;
    // The secrets this process took from its environment at start go back to the program itself.
    std::vector<std::pair<std::string, std::string>> pairs = taken_secret_variables();
    // The new instance learns this process's id: for process 4242 the variable holds "4242".
    pairs.emplace_back(std::string(kRestartedFromVariable), std::to_string(::getpid()));
    spec.environment = environment_with(pairs);
    spec.group = ChildGroup::inherit;
    // Success means only that the child was started; this process keeps running, and ending it is
    // left to the caller.
    if (auto started = start_child(spec); !started) return std::unexpected(errno_text(started.error()));
    return {};
}

}  // namespace brelin
