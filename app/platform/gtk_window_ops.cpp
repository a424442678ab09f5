#include "app/platform/gtk_window_ops.hpp"

#include <algorithm>
#include <limits>

namespace brelin {
namespace {

Rect to_rect(const GdkRectangle& r) {
    return Rect{r.x, r.y, static_cast<std::uint32_t>(std::max(0, r.width)),
                static_cast<std::uint32_t>(std::max(0, r.height))};
}

Monitor monitor_of(GdkMonitor* monitor) {
    GdkRectangle full, work;
    gdk_monitor_get_geometry(monitor, &full);
    gdk_monitor_get_workarea(monitor, &work);
    return Monitor{to_rect(full), to_rect(work)};
}

int to_int(std::uint32_t v) {
    return static_cast<int>(std::min<std::uint32_t>(v, std::numeric_limits<int>::max()));
}

}  // namespace

std::optional<GdkRectangle> GtkWindowOps::frame() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return std::nullopt;
    GdkRectangle rect;
    gdk_window_get_frame_extents(gdk, &rect);
    return rect;
}

std::optional<bool> GtkWindowOps::is_maximized() {
    return gtk_window_is_maximized(window_) != FALSE;
}

std::optional<bool> GtkWindowOps::is_fullscreen() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

std::optional<bool> GtkWindowOps::is_minimized() {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gdk) return false;
    return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

std::optional<std::pair<std::int32_t, std::int32_t>> GtkWindowOps::outer_position() {
    if (auto f = frame()) return std::pair{f->x, f->y};
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return std::pair{x, y};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GtkWindowOps::outer_size() {
    if (auto f = frame()) {
        return std::pair{static_cast<std::uint32_t>(std::max(0, f->width)),
                         static_cast<std::uint32_t>(std::max(0, f->height))};
    }
    return inner_size();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GtkWindowOps::inner_size() {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    return std::pair{static_cast<std::uint32_t>(std::max(0, w)), static_cast<std::uint32_t>(std::max(0, h))};
}

void GtkWindowOps::move(std::int32_t x, std::int32_t y) {
    gtk_window_move(window_, x, y);
}

void GtkWindowOps::set_inner_size(std::uint32_t w, std::uint32_t h) {
    gtk_window_resize(window_, std::max(1, to_int(w)), std::max(1, to_int(h)));
}

void GtkWindowOps::maximize() {
    gtk_window_maximize(window_);
}
void GtkWindowOps::leave_fullscreen() {
    gtk_window_unfullscreen(window_);
}
void GtkWindowOps::show() {
    gtk_widget_show(GTK_WIDGET(window_));
}
void GtkWindowOps::unminimize() {
    gtk_window_deiconify(window_);
}
void GtkWindowOps::focus() {
    gtk_window_present(window_);
}

std::optional<std::vector<Monitor>> GtkWindowOps::monitors() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return std::nullopt;
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_of(m));
    return out;
}

std::optional<Monitor> GtkWindowOps::primary_monitor() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    if (!display) return std::nullopt;
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    if (!m) return std::nullopt;
    return monitor_of(m);
}

}  // namespace brelin
