// The floor of the start-up benchmark: the barest WebKitGTK window with Brelin's own web engine choices (the
// renderer, the script compilers, the web processes' memory settings, the sandbox and the cache, all through
// app/platform/web_engine, and no accelerated compositing), showing a line of text and a text box, on the
// same machine and display as Brelin. Nothing else of Brelin is in it.
//
// With --page-file PATH it is also the turn benchmark's floor: each SIGUSR1 loads the page that PATH holds
// then, as a bare view would show it.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstring>

#include "app/platform/web_engine.hpp"

namespace {

constexpr const char* kPage =
    "<!doctype html><html><head><meta charset=utf-8><title>Floor</title></head>"
    "<body style='margin:0;font-family:system-ui,sans-serif;background:#fbfbfd'>"
    "<p style='text-align:center;margin-top:40vh;font-size:16px'>Make something new today, one line of "
    "text</p>"
    "<textarea style='display:block;margin:2em auto 0;width:80%' placeholder='Message'></textarea>"
    "</body></html>";

struct PageFile {
    const char* path;
    WebKitWebView* view;
};

gboolean load_page_file(gpointer data) {
    const auto* page = static_cast<const PageFile*>(data);
    gchar* html = nullptr;
    if (g_file_get_contents(page->path, &html, nullptr, nullptr))
        webkit_web_view_load_html(page->view, html, nullptr);
    g_free(html);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    // As Brelin does: before any thread starts, since both change the environment.
    brelin::choose_web_renderer();
    brelin::tune_script_compilers();
    gtk_init(&argc, &argv);
    WebKitWebContext* context = brelin::new_web_context(nullptr);
    if (!context) return 1;
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
    g_object_unref(settings);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, "about:blank");
    PageFile page{nullptr, WEBKIT_WEB_VIEW(view)};
    if (argc == 3 && std::strcmp(argv[1], "--page-file") == 0) {
        page.path = argv[2];
        g_unix_signal_add(SIGUSR1, load_page_file, &page);
    }
    gtk_widget_show_all(window);
    gtk_main();
    g_object_unref(context);
    return 0;
}
