#include "app/platform/drawing_memory.hpp"

#include <cassert>

#include "app/platform/main_loop.hpp"

namespace brelin {

void give_back_upload_memory(GdkDisplay* display) {
    assert(on_main_thread());
    if (!display) return;
    // cairo frees what a pool sent only once the server is known to have taken it, and drops a pool when a
    // picture of its own goes while the pool is otherwise free and the server has taken the pool itself. So:
    // a round trip, a small picture of the display's own kind (made in a new pool when there is none), a
    // second round trip, and the picture let go. It stays under the size at which cairo would make a server
    // pixmap of it.
    gdk_display_sync(display);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    cairo_surface_t* picture = gdk_window_create_similar_image_surface(root, CAIRO_FORMAT_ARGB32, 16, 16, 1);
    gdk_display_sync(display);
    cairo_surface_destroy(picture);
    gdk_display_flush(display);
}

DrawingMemory::DrawingMemory(std::chrono::milliseconds quiet) : quiet_(quiet) {}

DrawingMemory::~DrawingMemory() {
    if (timer_) g_source_remove(timer_);
}

void DrawingMemory::watch(GtkWidget* widget) {
    assert(on_main_thread());
    connect_guarded<&DrawingMemory::on_draw>(widget, "draw", this);
}

gboolean DrawingMemory::on_draw(GtkWidget* widget, cairo_t*, gpointer data) {
    auto* self = static_cast<DrawingMemory*>(data);
    self->display_ = gtk_widget_get_display(widget);
    if (self->timer_) {
        self->drawn_ = true;
    } else {
        self->drawn_ = false;
        self->timer_ =
            g_timeout_add(static_cast<guint>(self->quiet_.count()), &DrawingMemory::on_quiet, self);
    }
    return FALSE;  // the widget draws as usual
}

// Looks once per quiet time, not at every frame: a widget that drew meanwhile gets another round.
gboolean DrawingMemory::on_quiet(gpointer data) {
    auto* self = static_cast<DrawingMemory*>(data);
    if (self->drawn_) {
        self->drawn_ = false;
        return G_SOURCE_CONTINUE;
    }
    self->timer_ = 0;
    give_back_upload_memory(self->display_);
    return G_SOURCE_REMOVE;
}

}  // namespace brelin
