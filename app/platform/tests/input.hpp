#pragma once
// Input for web-view tests, as the person gives it: key presses, pointer moves and mouse clicks delivered to
// the web view the way GTK delivers them from the display, so that WebKit treats them as the person's own.

#include <gtk/gtk.h>

namespace brelin {

inline GdkDevice* test_device(bool keyboard) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    return keyboard ? gdk_seat_get_keyboard(seat) : gdk_seat_get_pointer(seat);
}

inline void press_key(GtkWidget* widget, guint keyval) {
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* key = gdk_event_new(type);
        key->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        key->key.send_event = TRUE;
        key->key.time = GDK_CURRENT_TIME;
        key->key.keyval = keyval;
        gdk_event_set_device(key, test_device(true));
        gtk_widget_event(widget, key);
        gdk_event_free(key);
    }
}

// A pointer event at (x, y) of the widget, as the display sends it (a button's is the left button's).
inline void send_pointer_event(GtkWidget* widget, GdkEventType type, double x, double y) {
    GdkEvent* event = gdk_event_new(type);
    const auto fill = [&](auto& e) {
        e.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        e.send_event = TRUE;
        e.time = GDK_CURRENT_TIME;
        e.x = x;
        e.y = y;
    };
    if (type == GDK_MOTION_NOTIFY) {
        fill(event->motion);
    } else {
        fill(event->button);
        event->button.button = 1;
    }
    gdk_event_set_device(event, test_device(false));
    gtk_widget_event(widget, event);
    gdk_event_free(event);
}

// A left click at (x, y) of the widget.
inline void click(GtkWidget* widget, double x, double y) {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) send_pointer_event(widget, type, x, y);
}

// The pointer moved to (x, y) of the widget.
inline void move_pointer(GtkWidget* widget, double x, double y) {
    send_pointer_event(widget, GDK_MOTION_NOTIFY, x, y);
}

}  // namespace brelin
