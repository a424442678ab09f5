#pragma once
// Drags as the person makes them: a window of the test's own that gives a text as plain text and as an
// address (as a browser's address bar or a text editor does), and the display's own pointer moved through
// XTest by xdotool, while the test's main loop runs so the source can answer.

#include <gtk/gtk.h>

#include <chrono>
#include <string>

#include "app/platform/tests/main_loop.hpp"

namespace brelin {

// A source of drags outside the web view: a window whose button gives `text` as plain text and as an
// address, as a browser's address bar or a text editor does.
struct DragSource {
    explicit DragSource(std::string dragged) : text(std::move(dragged)) {
        window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_default_size(window, 120, 60);
        gtk_window_move(window, 0, 0);
        GtkWidget* button = gtk_button_new_with_label("drag");
        gtk_container_add(GTK_CONTAINER(window), button);
        gtk_drag_source_set(button, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
        gtk_drag_source_add_text_targets(button);
        gtk_drag_source_add_uri_targets(button);
        g_signal_connect(button, "drag-data-get", G_CALLBACK(give), this);
        gtk_widget_show_all(GTK_WIDGET(window));
    }
    ~DragSource() { gtk_widget_destroy(GTK_WIDGET(window)); }
    // The dragged text as an address where the target takes addresses, else as text.
    static void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
        const std::string& dragged = static_cast<DragSource*>(self)->text;
        const gchar* uris[] = {dragged.c_str(), nullptr};
        if (!gtk_selection_data_set_uris(data, const_cast<gchar**>(uris)))
            gtk_selection_data_set_text(data, dragged.c_str(), -1);
    }
    std::string text;
    GtkWindow* window;
};

// Drags with the display's own pointer (XTest through xdotool) from (x0, y0) to (x1, y1), root coordinates,
// while the main loop runs; true when xdotool ran to its end.
inline bool drag_with_pointer(int x0, int y0, int x1, int y1) {
    std::string script = "xdotool mousemove " + std::to_string(x0) + " " + std::to_string(y0) +
                         " sleep 0.3 mousedown 1 sleep 0.3";
    for (int step = 1; step <= 6; ++step)
        script += " mousemove " + std::to_string(x0 + (x1 - x0) * step / 6) + " " +
                  std::to_string(y0 + (y1 - y0) * step / 6) + " sleep 0.15";
    script += " sleep 0.5 mouseup 1";
    gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), script.data(), nullptr};
    GPid pid = 0;
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, nullptr))
        return false;
    bool ended = false;
    int status = -1;
    struct Watch {
        bool* ended;
        int* status;
    } watch{&ended, &status};
    g_child_watch_add(
        pid,
        [](GPid child, gint code, gpointer data) {
            auto* w = static_cast<Watch*>(data);
            *w->status = code;
            *w->ended = true;
            g_spawn_close_pid(child);
        },
        &watch);
    run_until([&] { return ended; }, std::chrono::seconds(20));
    return ended && status == 0;
}

}  // namespace brelin
