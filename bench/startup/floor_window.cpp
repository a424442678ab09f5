// The floor of the start-up benchmark: the barest WebKitGTK window, a web view with WebKit's defaults showing
// a title and a text box, on the same machine and display as Brelin. Nothing of Brelin is in it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Floor</title></head>"
    "<body style='margin:0;font-family:system-ui,sans-serif;background:#fbfbfd'>"
    "<h1 style='text-align:center;margin-top:18vh'>Brelin</h1>"
    "<textarea style='display:block;margin:50vh auto 0;width:80%' placeholder='Message'></textarea>"
    "</body></html>";

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
