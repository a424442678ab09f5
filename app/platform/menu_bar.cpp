#include "app/platform/menu_bar.hpp"

#include <cassert>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "app/pages/menu_model.hpp"
#include "app/platform/main_loop.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

constexpr const char* kBarKey = "brelin-menu-bar";
constexpr const char* kIdKey = "brelin-menu-id";
constexpr const char* kAccelKey = "brelin-menu-accel";
constexpr const char* kStandInKey = "brelin-menu-stand-in";
constexpr const char* kPendingKey = "brelin-menu-pending";
constexpr const char* kWatchedKey = "brelin-menu-watched";

struct Bar {
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accel = nullptr;
    std::map<std::string, GtkWidget*, std::less<>> items;     // id -> menu item
    std::map<std::string, GtkWidget*, std::less<>> submenus;  // id -> its GtkMenu
    MenuChoice choice;
    bool syncing = false;  // set while the page changes a check: GTK's own toggle is no choice
};

Bar* bar_of(GtkWindow* window) {
    return static_cast<Bar*>(g_object_get_data(G_OBJECT(window), kBarKey));
}

void free_bar(gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    if (bar->accel) g_object_unref(bar->accel);
    delete bar;
}

const char* id_of(GtkWidget* item) {
    return static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
}

void on_activate(GtkMenuItem* item, gpointer data) {
    auto* bar = static_cast<Bar*>(data);
    if (bar->syncing || !bar->choice) return;
    const char* id = id_of(GTK_WIDGET(item));
    if (id == nullptr) return;
    std::optional<bool> checked;
    if (GTK_IS_CHECK_MENU_ITEM(item)) checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    bar->choice(id, checked);
}

void forget(Bar& bar, GtkWidget* item) {
    if (const char* id = id_of(item)) {
        bar.items.erase(id);
        bar.submenus.erase(id);
    }
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* c = children; c; c = c->next) forget(bar, GTK_WIDGET(c->data));
        g_list_free(children);
    }
}

GtkWidget* make_item(Bar& bar, const MenuNode& node) {
    GtkWidget* item = nullptr;
    switch (node.kind) {
        case MenuKind::Predefined:
            // Only the separator means something outside macOS.
            if (node.predefined != "Separator") return nullptr;
            item = gtk_separator_menu_item_new();
            break;
        case MenuKind::Check:
            item = gtk_check_menu_item_new_with_mnemonic(node.label.c_str());
            bar.syncing = true;
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), node.checked);
            bar.syncing = false;
            break;
        case MenuKind::Menu:
        case MenuKind::Submenu:
        case MenuKind::Item:
            item = gtk_menu_item_new_with_mnemonic(node.label.c_str());
            break;
    }
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(node.id.c_str()), g_free);
    bar.items[node.id] = item;
    gtk_widget_set_sensitive(item, node.enabled);
    if (node.kind == MenuKind::Submenu || node.kind == MenuKind::Menu) {
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), bar.accel);
        for (const MenuNode& child : node.children)
            if (GtkWidget* made = make_item(bar, child)) gtk_menu_shell_append(GTK_MENU_SHELL(menu), made);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), menu);
        bar.submenus[node.id] = menu;
    } else if (node.kind != MenuKind::Predefined) {
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), &bar);
    }
    if (!node.accelerator.empty()) {
        guint key = 0;
        GdkModifierType mods{};
        gtk_accelerator_parse(node.accelerator.c_str(), &key, &mods);
        if (key != 0) {
            gtk_widget_add_accelerator(item, "activate", bar.accel, key, mods, GTK_ACCEL_VISIBLE);
            g_object_set_data_full(G_OBJECT(item), kAccelKey, g_strdup(node.accelerator.c_str()), g_free);
        }
    }
    return item;
}

// Alt+Shift+letter is no access key: GTK would match it to Alt+letter, so the key goes straight to the page.
gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer) {
    const auto mask = GDK_MOD1_MASK | GDK_SHIFT_MASK;
    if ((event->state & mask) != mask) return FALSE;
    gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
    return TRUE;
}

// The window's content in a vertical box, so that the bar can stand above it.
GtkBox* content_box(GtkWindow* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child && GTK_IS_BOX(child) && g_object_get_data(G_OBJECT(child), kBarKey) != nullptr)
        return GTK_BOX(child);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_set_data(G_OBJECT(box), kBarKey, box);
    if (child) {
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(window), child);
        gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
        g_object_unref(child);
    }
    gtk_container_add(GTK_CONTAINER(window), box);
    gtk_widget_show(box);
    return GTK_BOX(box);
}

// A bar read and checked, waiting for the main loop's next turn to be built.
struct PendingBar {
    MenuNode root;
    MenuChoice choice;
};

void free_pending(gpointer data) {
    delete static_cast<PendingBar*>(data);
}

// The empty bar that holds the room until the page's bar is built, if it is still there.
GtkWidget* stand_in_of(GtkBox* box) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* c = children; c && !found; c = c->next)
        if (g_object_get_data(G_OBJECT(c->data), kStandInKey) != nullptr) found = GTK_WIDGET(c->data);
    g_list_free(children);
    return found;
}

void build_bar(GtkWindow* window, const MenuNode& root, MenuChoice on_choice) {
    Bar* old = bar_of(window);
    if (old != nullptr) {
        gtk_window_remove_accel_group(window, old->accel);
        gtk_widget_destroy(old->menubar);
    } else {
        g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
        // F10 belongs to the page (presenting) and to the View menu, not to GTK's "open the bar" key.
        g_object_set(gtk_widget_get_settings(GTK_WIDGET(window)), "gtk-menu-bar-accel", "", nullptr);
    }
    auto* bar = new Bar;
    bar->choice = std::move(on_choice);
    bar->accel = gtk_accel_group_new();
    bar->menubar = gtk_menu_bar_new();
    for (const MenuNode& top : root.children)
        if (GtkWidget* made = make_item(*bar, top)) gtk_menu_shell_append(GTK_MENU_SHELL(bar->menubar), made);
    bar->submenus[root.id] = bar->menubar;
    gtk_window_add_accel_group(window, bar->accel);
    GtkBox* box = content_box(window);
    gtk_box_pack_start(box, bar->menubar, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, bar->menubar, 0);
    gtk_widget_show_all(bar->menubar);
    g_object_set_data_full(G_OBJECT(window), kBarKey, bar, free_bar);
    // Taken out in the same turn as the bar goes in, so the page below never sees a size between the two.
    if (GtkWidget* stand_in = stand_in_of(box)) gtk_widget_destroy(stand_in);
}

// Builds the bar the page last gave, if it is not built yet.
void build_pending(GtkWindow* window) {
    std::unique_ptr<PendingBar> pending(
        static_cast<PendingBar*>(g_object_steal_data(G_OBJECT(window), kPendingKey)));
    if (pending) build_bar(window, pending->root, std::move(pending->choice));
}

// The window's bar, with the one the page last gave built first if it still waits, so calls keep their order.
Bar* built_bar(GtkWindow* window) {
    build_pending(window);
    return bar_of(window);
}

gboolean build_pending_later(gpointer window) {
    build_pending(GTK_WINDOW(window));
    return G_SOURCE_REMOVE;
}

// A window closed before its bar was built never gets one.
void drop_pending(GtkWidget* window, gpointer) {
    g_object_set_data(G_OBJECT(window), kPendingKey, nullptr);
}

std::expected<GtkWidget*, std::string> item_named(GtkWindow* window, std::string_view id) {
    Bar* bar = built_bar(window);
    if (bar == nullptr) return std::unexpected(std::string("This window has no menu bar."));
    auto it = bar->items.find(id);
    if (it == bar->items.end()) return std::unexpected("No menu entry " + std::string(id) + ".");
    return it->second;
}

nlohmann::json describe_item(GtkWidget* item) {
    nlohmann::json out = nlohmann::json::object();
    if (const char* id = id_of(item)) out["id"] = id;
    if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
        out["kind"] = "separator";
        return out;
    }
    out["kind"] = GTK_IS_CHECK_MENU_ITEM(item)                     ? "check"
                  : gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) ? "submenu"
                                                                   : "item";
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
    out["label"] = label ? label : "";
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
    if (child && GTK_IS_LABEL(child)) {
        out["text"] = gtk_label_get_text(GTK_LABEL(child));
        guint key = gtk_label_get_mnemonic_keyval(GTK_LABEL(child));
        out["mnemonic"] = key == GDK_KEY_VoidSymbol ? "" : gdk_keyval_name(gdk_keyval_to_lower(key));
    }
    const char* accel = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kAccelKey));
    if (accel) out["accelerator"] = accel;
    out["enabled"] = static_cast<bool>(gtk_widget_get_sensitive(item));
    if (GTK_IS_CHECK_MENU_ITEM(item))
        out["checked"] = static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) {
        nlohmann::json items = nlohmann::json::array();
        GList* children = gtk_container_get_children(GTK_CONTAINER(sub));
        for (GList* c = children; c; c = c->next) items.push_back(describe_item(GTK_WIDGET(c->data)));
        g_list_free(children);
        out["items"] = std::move(items);
    }
    return out;
}

}  // namespace

void make_room_for_menu_bar(GtkWindow* window) {
    assert(on_main_thread());
    GtkBox* box = content_box(window);
    if (bar_of(window) != nullptr || stand_in_of(box) != nullptr) return;
    // An empty bar as tall as the page's will be: when that one takes its place the page keeps its size, so
    // its web process does not lay out and draw the page again in the middle of the page's start.
    GtkWidget* stand_in = gtk_menu_bar_new();
    GtkWidget* blank = gtk_menu_item_new_with_label("");
    gtk_widget_set_sensitive(blank, FALSE);
    gtk_menu_shell_append(GTK_MENU_SHELL(stand_in), blank);
    gtk_box_pack_start(box, stand_in, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, stand_in, 0);
    g_object_set_data(G_OBJECT(stand_in), kStandInKey, stand_in);
    gtk_widget_show_all(stand_in);
}

std::expected<void, std::string> set_window_menu(GtkWindow* window, const nlohmann::json& model,
                                                 MenuChoice on_choice) {
    assert(on_main_thread());
    auto root = TRY(read_menu_model(model));
    if (root.kind != MenuKind::Menu) return std::unexpected(std::string("A menu bar must be a menu."));
    // The caller has its answer before GTK builds the bar: the page goes on with its start meanwhile. Every
    // later call on the bar builds it first, so calls keep their order.
    const bool scheduled = g_object_get_data(G_OBJECT(window), kPendingKey) != nullptr;
    g_object_set_data_full(G_OBJECT(window), kPendingKey,
                           new PendingBar{std::move(root), std::move(on_choice)}, free_pending);
    if (!scheduled) {
        if (g_object_get_data(G_OBJECT(window), kWatchedKey) == nullptr) {
            g_object_set_data(G_OBJECT(window), kWatchedKey, window);
            connect_guarded<drop_pending>(window, "destroy", nullptr);
        }
        g_idle_add_full(G_PRIORITY_DEFAULT, build_pending_later, g_object_ref(window), g_object_unref);
    }
    return {};
}

std::expected<void, std::string> set_menu_enabled(GtkWindow* window, std::string_view id, bool enabled) {
    assert(on_main_thread());
    auto item = TRY(item_named(window, id));
    gtk_widget_set_sensitive(item, enabled);
    return {};
}

std::expected<void, std::string> set_menu_checked(GtkWindow* window, std::string_view id, bool checked) {
    assert(on_main_thread());
    auto item = TRY(item_named(window, id));
    if (!GTK_IS_CHECK_MENU_ITEM(item))
        return std::unexpected("The menu entry " + std::string(id) + " has no check.");
    Bar* bar = bar_of(window);
    bar->syncing = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    bar->syncing = false;
    return {};
}

std::expected<void, std::string> set_menu_text(GtkWindow* window, std::string_view id,
                                               std::string_view text) {
    assert(on_main_thread());
    auto item = TRY(item_named(window, id));
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), gtk_menu_label(text).c_str());
    gtk_menu_item_set_use_underline(GTK_MENU_ITEM(item), TRUE);
    return {};
}

std::expected<void, std::string> append_menu_items(GtkWindow* window, std::string_view parent,
                                                   const nlohmann::json& items) {
    assert(on_main_thread());
    Bar* bar = built_bar(window);
    if (bar == nullptr) return std::unexpected(std::string("This window has no menu bar."));
    auto shell = bar->submenus.find(parent);
    if (shell == bar->submenus.end()) return std::unexpected("No menu " + std::string(parent) + ".");
    if (!items.is_array()) return std::unexpected(std::string("A menu's items must be a list."));
    for (const auto& value : items) {
        auto node = TRY(read_menu_model(value));
        if (bar->items.contains(node.id))
            return std::unexpected("Two menu entries have the id " + node.id + ".");
        if (GtkWidget* made = make_item(*bar, node)) {
            gtk_menu_shell_append(GTK_MENU_SHELL(shell->second), made);
            gtk_widget_show_all(made);
        }
    }
    return {};
}

std::expected<void, std::string> remove_menu_item(GtkWindow* window, std::string_view parent,
                                                  std::string_view id) {
    assert(on_main_thread());
    Bar* bar = built_bar(window);
    if (bar == nullptr) return std::unexpected(std::string("This window has no menu bar."));
    auto shell = bar->submenus.find(parent);
    auto item = bar->items.find(id);
    if (shell == bar->submenus.end() || item == bar->items.end()) return {};
    if (gtk_widget_get_parent(item->second) != shell->second) return {};
    GtkWidget* widget = item->second;
    forget(*bar, widget);
    gtk_widget_destroy(widget);
    return {};
}

bool open_window_menu(GtkWindow* window, char32_t key) {
    assert(on_main_thread());
    Bar* bar = built_bar(window);
    if (bar == nullptr) return false;
    const guint wanted = gdk_keyval_to_lower(gdk_unicode_to_keyval(key));
    bool opened = false;
    GList* tops = gtk_container_get_children(GTK_CONTAINER(bar->menubar));
    for (GList* t = tops; t && !opened; t = t->next) {
        GtkWidget* item = GTK_WIDGET(t->data);
        GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
        if (!label || !GTK_IS_LABEL(label) || !gtk_widget_is_sensitive(item)) continue;
        if (gdk_keyval_to_lower(gtk_label_get_mnemonic_keyval(GTK_LABEL(label))) != wanted) continue;
        gtk_menu_shell_select_item(GTK_MENU_SHELL(bar->menubar), item);
        gtk_widget_mnemonic_activate(item, FALSE);
        opened = true;
    }
    g_list_free(tops);
    return opened;
}

nlohmann::json describe_window_menu(GtkWindow* window) {
    assert(on_main_thread());
    Bar* bar = built_bar(window);
    if (bar == nullptr) return nullptr;
    nlohmann::json tops = nlohmann::json::array();
    GList* children = gtk_container_get_children(GTK_CONTAINER(bar->menubar));
    for (GList* c = children; c; c = c->next) tops.push_back(describe_item(GTK_WIDGET(c->data)));
    g_list_free(children);
    return tops;
}

}  // namespace brelin
