// The window commands ("plugin:…"): the pages' calls that only the windows can answer (title, dragging, a
// message dialog, events between our pages, the program's name and version), and the page's own window
// commands (the turn-end notice, the menu key, full screen, quit). They are rows of the command
// table like every other command and go through the same entry, role gate, parser and catch; their run kind
// posts them to the main loop. Which window may call which is checked before (app/ipc/app_context.hpp).
#include <gtk/gtk.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_gate.hpp"
#include "app/platform/menu_bar.hpp"
#include "app/platform/web_views.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

CommandResult set_title(WebViews& views, const CommandCall& call) {
    auto title = call.text("title");
    if (!title) return std::unexpected(std::move(title.error()));
    if (GtkWindow* window = views.window(call.window_label)) gtk_window_set_title(window, title->c_str());
    return nullptr;
}

// Where the pointer is on the screen of the calling window; none without a window or a pointer.
std::optional<std::pair<int, int>> pointer_position(GtkWindow* window) {
    GdkDisplay* display = window ? gtk_widget_get_display(GTK_WIDGET(window)) : nullptr;
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::pair{x, y};
}

CommandResult start_dragging(WebViews& views, const CommandCall& call) {
    GtkWindow* window = views.window(call.window_label);
    if (auto at = pointer_position(window))
        gtk_window_begin_move_drag(window, 1, at->first, at->second, GDK_CURRENT_TIME);
    return nullptr;
}

// A frameless widget is resized from a corner: the window manager takes over the drag from the pointer's
// place.
CommandResult start_resize_dragging(WebViews& views, const CommandCall& call) {
    auto direction = call.text("direction");
    if (!direction) return std::unexpected(std::move(direction.error()));
    static constexpr std::pair<std::string_view, GdkWindowEdge> kEdges[] = {
        {"North", GDK_WINDOW_EDGE_NORTH},
        {"South", GDK_WINDOW_EDGE_SOUTH},
        {"East", GDK_WINDOW_EDGE_EAST},
        {"West", GDK_WINDOW_EDGE_WEST},
        {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
        {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
        {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
        {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}};
    const auto* edge = std::find_if(std::begin(kEdges), std::end(kEdges),
                                    [&](const auto& entry) { return entry.first == *direction; });
    if (edge == std::end(kEdges)) return std::unexpected("Unknown direction " + *direction + ".");
    GtkWindow* window = views.window(call.window_label);
    if (auto at = pointer_position(window))
        gtk_window_begin_resize_drag(window, edge->second, 1, at->first, at->second, GDK_CURRENT_TIME);
    return nullptr;
}

// Answers when the person responds; the main loop keeps running meanwhile.
void message_dialog(WebViews& views, CommandCall call, CommandReply reply) {
    auto message = call.text("message");
    if (!message) return reply(std::unexpected(std::move(message.error())));
    auto title = call.optional_text("title");
    if (!title) return reply(std::unexpected(std::move(title.error())));
    auto buttons = call.optional_text("buttons");
    if (!buttons) return reply(std::unexpected(std::move(buttons.error())));
    std::string kind = *buttons && !(*buttons)->empty() ? **buttons : "Ok";
    GtkButtonsType type = kind == "OkCancel" ? GTK_BUTTONS_OK_CANCEL
                          : kind == "YesNo"  ? GTK_BUTTONS_YES_NO
                                             : GTK_BUTTONS_OK;
    GtkWidget* dialog = gtk_message_dialog_new(views.window(call.window_label), GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, type, "%s", message->c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), *title && !(*title)->empty()
                                                 ? (*title)->c_str()
                                                 : std::string(kProductName).c_str());
    auto* pending = new CommandReply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* answer_to = static_cast<CommandReply*>(data);
                         const char* answer = response == GTK_RESPONSE_OK    ? "Ok"
                                              : response == GTK_RESPONSE_YES ? "Yes"
                                              : response == GTK_RESPONSE_NO  ? "No"
                                                                             : "Cancel";
                         (*answer_to)(OrderedJson(answer));
                         delete answer_to;
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    gtk_widget_show(dialog);
}

CommandResult emit_to(WebViews& views, const CommandCall& call) {
    auto target = call.text("target");
    if (!target) return std::unexpected(std::move(target.error()));
    auto event = call.text("event");
    if (!event) return std::unexpected(std::move(event.error()));
    // Events go only to our own pages, never to pop-ups or the in-app browser.
    if (label_may_use_ipc(*target)) views.emit(*target, *event, to_json_text(call.raw("payload")));
    return nullptr;
}

CommandResult emit(WebViews& views, const CommandCall& call) {
    auto event = call.text("event");
    if (!event) return std::unexpected(std::move(event.error()));
    views.emit_all(*event, to_json_text(call.raw("payload")));
    return nullptr;
}

CommandResult window_title(WebViews& views, const CommandCall& call) {
    GtkWindow* window = views.window(call.window_label);
    const char* title = window ? gtk_window_get_title(window) : nullptr;
    return std::string(title ? title : "");
}

// A yes-or-no question about the calling window; no window answers false.
template <bool (*Ask)(GtkWindow*)>
CommandResult window_flag(WebViews& views, const CommandCall& call) {
    GtkWindow* window = views.window(call.window_label);
    return window != nullptr && Ask(window);
}

bool maximized(GtkWindow* window) {
    return gtk_window_is_maximized(window);
}
bool visible(GtkWindow* window) {
    return gtk_widget_get_visible(GTK_WIDGET(window));
}
bool focused(GtkWindow* window) {
    return gtk_window_is_active(window);
}

constexpr CommandResult (*is_maximized)(WebViews&, const CommandCall&) = window_flag<maximized>;
constexpr CommandResult (*is_visible)(WebViews&, const CommandCall&) = window_flag<visible>;
constexpr CommandResult (*is_focused)(WebViews&, const CommandCall&) = window_flag<focused>;

constexpr std::string_view kNoWindows = "There are no windows in this run.";

CommandResult our_windows(WebViews& views, const CommandCall&) {
    OrderedJson labels = OrderedJson::array();
    for (const auto& label : views.labels())
        if (label_may_use_ipc(label)) labels.push_back(label);
    return labels;
}

// ---- the page's own window: turn-end notice, menu key, full screen, quit ----

constexpr const char* kFullscreenKey = "brelin-fullscreen";

// Tells the person that a turn ended while they work in another program; nothing when the window has the
// focus. Only the host page's window notifies.
CommandResult notify_turn_end(WebViews& views, const CommandCall& call) {
    auto title = call.text("title");
    if (!title) return std::unexpected(std::move(title.error()));
    auto body = call.text("body");
    if (!body) return std::unexpected(std::move(body.error()));
    if (call.window_label != kMainWindow.label) return nullptr;
    GtkWindow* window = views.window(call.window_label);
    if (window == nullptr || gtk_window_is_active(window)) return nullptr;
    GApplication* app = g_application_get_default();
    if (app == nullptr) return std::unexpected(std::string("Notifications are not available."));
    GNotification* notice = g_notification_new(title->c_str());
    g_notification_set_body(notice, body->c_str());
    g_application_send_notification(app, "turn-end", notice);
    g_object_unref(notice);
    return nullptr;
}

// Opens the menu whose access letter is the key's first character, as Alt with the letter would if the web
// view did not take it first.
CommandResult open_menu(WebViews& views, const CommandCall& call) {
    auto key = call.text("key");
    if (!key) return std::unexpected(std::move(key.error()));
    if (key->empty()) return std::unexpected(std::string("No key."));
    if (call.window_label != kMainWindow.label) return nullptr;
    GtkWindow* window = views.window(call.window_label);
    if (window == nullptr) return std::unexpected(std::string("The window is not available."));
    gunichar first = g_utf8_get_char_validated(key->c_str(), static_cast<gssize>(key->size()));
    if (first == static_cast<gunichar>(-1) || first == static_cast<gunichar>(-2))
        return std::unexpected(std::string("No key."));
    if (!open_window_menu(window, g_unichar_tolower(first)))
        gtk_window_mnemonic_activate(window, gdk_unicode_to_keyval(g_unichar_tolower(first)), GDK_MOD1_MASK);
    return nullptr;
}

// ---- the main window's menu bar, drawn from the page's model ----

constexpr std::string_view kMainOnly = "Only the main window has a menu bar.";

// A menu-bar command of the main window; any other window is refused.
template <CommandResult (*Body)(WebViews&, GtkWindow*, const CommandCall&)>
CommandResult on_bar(WebViews& views, const CommandCall& call) {
    GtkWindow* window = call.window_label == kMainWindow.label ? views.window(call.window_label) : nullptr;
    if (window == nullptr) return std::unexpected(std::string(kMainOnly));
    return Body(views, window, call);
}

CommandResult done(std::expected<void, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return nullptr;
}

CommandResult menu_set_window_menu(WebViews& views, GtkWindow* window, const CommandCall& call) {
    // A choice goes back to the page that built the bar.
    return done(set_window_menu(window, call.raw("menu"), [&views](const std::string& id, std::optional<bool> checked) {
        Json payload = {{"id", id}};
        if (checked) payload["checked"] = *checked;
        views.emit(kMainWindow.label, "menu://activate", to_json_text(payload));
    }));
}

CommandResult menu_set_enabled(WebViews&, GtkWindow* window, const CommandCall& call) {
    auto id = call.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto enabled = call.boolean("enabled");
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    return done(set_menu_enabled(window, *id, *enabled));
}

CommandResult menu_set_checked(WebViews&, GtkWindow* window, const CommandCall& call) {
    auto id = call.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto checked = call.boolean("checked");
    if (!checked) return std::unexpected(std::move(checked.error()));
    return done(set_menu_checked(window, *id, *checked));
}

CommandResult menu_set_text(WebViews&, GtkWindow* window, const CommandCall& call) {
    auto id = call.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = call.text("text");
    if (!text) return std::unexpected(std::move(text.error()));
    return done(set_menu_text(window, *id, *text));
}

CommandResult menu_append(WebViews&, GtkWindow* window, const CommandCall& call) {
    auto parent = call.text("parent");
    if (!parent) return std::unexpected(std::move(parent.error()));
    return done(append_menu_items(window, *parent, call.raw("items")));
}

CommandResult menu_remove(WebViews&, GtkWindow* window, const CommandCall& call) {
    auto parent = call.text("parent");
    if (!parent) return std::unexpected(std::move(parent.error()));
    auto id = call.text("id");
    if (!id) return std::unexpected(std::move(id.error()));
    return done(remove_menu_item(window, *parent, *id));
}

// Switches the calling window's full screen and answers the new state. The state is the one last asked for:
// a window manager may take its time, or (without one) never say.
CommandResult toggle_fullscreen(WebViews& views, const CommandCall& call) {
    auto args = read_token_checked(call);
    if (!args) return std::unexpected(std::move(args.error()));
    GtkWindow* window = views.window(call.window_label);
    if (window == nullptr) return std::unexpected(std::string("The window is not available."));
    const bool now = g_object_get_data(G_OBJECT(window), kFullscreenKey) == nullptr;
    g_object_set_data(G_OBJECT(window), kFullscreenKey, now ? GINT_TO_POINTER(1) : nullptr);
    if (now) {
        gtk_window_fullscreen(window);
    } else {
        gtk_window_unfullscreen(window);
    }
    return now;
}

}  // namespace

void register_window_commands(CommandRegistry& registry, AppServices& services) {
    // The web views are looked up at each call: the shell fills them in before the first page can call.
    auto with_views = [&services](CommandResult (*handler)(WebViews&, const CommandCall&)) {
        return [&services, handler](const CommandCall& call) -> CommandResult {
            if (services.web_views == nullptr) return std::unexpected(std::string(kNoWindows));
            return handler(*services.web_views, call);
        };
    };
    registry.add("plugin:window|set_title", with_views(set_title));
    registry.add("plugin:window|start_dragging", with_views(start_dragging));
    registry.add("plugin:window|start_resize_dragging", with_views(start_resize_dragging));
    registry.add_deferred("plugin:dialog|message", [&services](CommandCall call, CommandReply reply) {
        if (services.web_views == nullptr) return reply(std::unexpected(std::string(kNoWindows)));
        message_dialog(*services.web_views, std::move(call), std::move(reply));
    });
    registry.add("plugin:event|emit_to", with_views(emit_to));
    registry.add("plugin:event|emit", with_views(emit));
    for (std::string_view name : {"plugin:event|listen", "plugin:event|unlisten"})
        registry.add(name, [](const CommandCall&) -> CommandResult { return nullptr; });
    registry.add("plugin:app|version",
                 [](const CommandCall&) -> CommandResult { return std::string(kAppVersion); });
    registry.add("plugin:app|name",
                 [](const CommandCall&) -> CommandResult { return std::string(kProductName); });
    registry.add("plugin:window|title", with_views(window_title));
    registry.add("plugin:window|is_maximized", with_views(is_maximized));
    registry.add("plugin:window|is_visible", with_views(is_visible));
    registry.add("plugin:window|is_focused", with_views(is_focused));
    registry.add("plugin:webview|get_all_webviews", with_views(our_windows));
    registry.add("plugin:window|get_all_windows", with_views(our_windows));
    registry.add("plugin:menu|set_window_menu", with_views(on_bar<menu_set_window_menu>));
    registry.add("plugin:menu|set_enabled", with_views(on_bar<menu_set_enabled>));
    registry.add("plugin:menu|set_checked", with_views(on_bar<menu_set_checked>));
    registry.add("plugin:menu|set_text", with_views(on_bar<menu_set_text>));
    registry.add("plugin:menu|append", with_views(on_bar<menu_append>));
    registry.add("plugin:menu|remove", with_views(on_bar<menu_remove>));
    registry.add("notify_turn_end", with_views(notify_turn_end));
    registry.add("open_menu", with_views(open_menu));
    registry.add("toggle_fullscreen", with_views(toggle_fullscreen));
    // Quitting runs the program's quit step; it needs the token only, so it works locked or signed out.
    registry.add("quit", [&services](const CommandCall& call) -> CommandResult {
        auto args = read_token_checked(call);
        if (!args) return std::unexpected(std::move(args.error()));
        if (services.desktop) services.desktop->quit();
        return nullptr;
    });
}

}  // namespace brelin
