/*
 * Builds a GTK menu of two items, hangs it on an AppIndicator and passes each item's "activate"
 * signal to the matching callback. `make` allocates the `Impl` first, because its address is the
 * data pointer of both signal connections; the `Tray` then takes over that same heap object, so
 * the address stays valid for the tray's life. The destructor cuts the connections before the
 * `Impl` is freed.
 */
#include "app/platform/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cassert>

#include "app/ipc/app_context.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/main_loop.hpp"

namespace brelin {

struct Tray::Impl {
    Callbacks callbacks;
    GObjectPtr<AppIndicator> indicator;
    GtkWidget* menu = nullptr;  // owned by the indicator
    // Both items are borrowed: the menu holds them once they are appended.
    GtkWidget* show = nullptr;
    GtkWidget* quit = nullptr;
};

namespace {

// `data` is the `Impl` given when the signal was connected. An empty callback makes the click do
// nothing.
void on_show(GtkMenuItem*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<Tray::Impl*>(data);
    if (impl->callbacks.show) impl->callbacks.show();
}

void on_quit(GtkMenuItem*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<Tray::Impl*>(data);
    if (impl->callbacks.quit) impl->callbacks.quit();
}

}  // namespace

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
    // Runs while `impl_` still holds the indicator, and with it the menu and its items. Without
    // this, an item that outlived the tray could call a handler with a freed `Impl`.
    if (impl_->show) g_signal_handlers_disconnect_by_data(impl_->show, impl_.get());
    if (impl_->quit) g_signal_handlers_disconnect_by_data(impl_->quit, impl_.get());
}

std::unique_ptr<Tray> Tray::make(Callbacks callbacks, const std::filesystem::path& icon) {
    assert(on_main_thread());
    auto impl = std::make_unique<Impl>();
    impl->callbacks = std::move(callbacks);
    impl->menu = gtk_menu_new();
    impl->show = gtk_menu_item_new_with_label("Show Brelin");
    impl->quit = gtk_menu_item_new_with_label("Quit");
    connect_guarded<on_show>(impl->show, "activate", impl.get());
    connect_guarded<on_quit>(impl->quit, "activate", impl.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->show);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), impl->quit);
    // GTK creates menu items hidden, so without this the menu would open empty.
    gtk_widget_show_all(impl->menu);
    std::error_code error;
    // With an error code passed in, a path that cannot be examined gives false instead of
    // throwing, and the system icon is used.
    const bool own_icon = !icon.empty() && std::filesystem::is_regular_file(icon, error);
    // For example, "/opt/brelin/mark.png" gives the name "mark" and, below, the folder
    // "/opt/brelin".
    const std::string icon_name = own_icon ? icon.stem().string() : "applications-system";
    impl->indicator = GObjectPtr<AppIndicator>::adopt(
        own_icon ? app_indicator_new_with_path("main", icon_name.c_str(),
                                               APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                               icon.parent_path().c_str())
                 : app_indicator_new("main", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    AppIndicator* indicator = impl->indicator.get();
    app_indicator_set_title(indicator, std::string(kProductName).c_str());
    app_indicator_set_menu(indicator, GTK_MENU(impl->menu));
    app_indicator_set_secondary_activate_target(indicator, impl->show);
    // A new indicator starts passive, which hides it; it turns active last, once its title and
    // menu are set.
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

void Tray::set_labels(const std::string& show, const std::string& quit) {
    assert(on_main_thread());
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->show), show.c_str());
    gtk_menu_item_set_label(GTK_MENU_ITEM(impl_->quit), quit.c_str());
}

std::string Tray::icon_name() const {
    assert(on_main_thread());
    const char* name = app_indicator_get_icon(impl_->indicator.get());
    // A null name becomes an empty string, since a std::string cannot be built from null.
    return name ? name : "";
}

std::string Tray::icon_folder() const {
    assert(on_main_thread());
    const char* folder = app_indicator_get_icon_theme_path(impl_->indicator.get());
    return folder ? folder : "";
}

}  // namespace brelin
