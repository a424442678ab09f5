#pragma once
// Input for web-view tests, as the person gives it: key presses and mouse clicks delivered to the web view
// the way GTK delivers them from the display, so that WebKit treats them as the person's own.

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

// A left click at (x, y) of the widget.
inline void click(GtkWidget* widget, double x, double y) {
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* button = gdk_event_new(type);
        button->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
        button->button.send_event = TRUE;
        button->button.time = GDK_CURRENT_TIME;
        button->button.x = x;
        button->button.y = y;
        button->button.button = 1;
        gdk_event_set_device(button, test_device(false));
        gtk_widget_event(widget, button);
        gdk_event_free(button);
    }
}

}  // namespace brelin
