#pragma once
// The native menu bar of a window: a GtkMenuBar above its web view with a GtkAccelGroup, built from the page's
// menu model (app/pages/menu_model.hpp) and changed one entry at a time. An accelerator of an enabled item takes
// its key before the web view sees it; a disabled item lets the key through to the page. A choice is handed
// to the window's `MenuChoice`.
//
// Main thread only (checked in debug builds).

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// A choice on the bar: the item's id and, for a check item, its new state.
using MenuChoice = std::function<void(const std::string& id, std::optional<bool> checked)>;

// Puts the window's content in the box the bar stands above, before the window is first shown, with an empty
// bar of the bar's height above it until the first bar is built. A web view moved into the box once it is on
// screen is taken off and put back: it draws its page again and keeps its first drawing buffers besides the
// new ones.
void make_room_for_menu_bar(GtkWindow* window);

// Reads and checks the model and builds the window's bar from it (replacing any earlier bar) on the main
// loop's next turn; the functions below build a bar still waiting first.
std::expected<void, std::string> set_window_menu(GtkWindow* window, const nlohmann::json& model,
                                                 MenuChoice on_choice);

std::expected<void, std::string> set_menu_enabled(GtkWindow* window, std::string_view id, bool enabled);
std::expected<void, std::string> set_menu_checked(GtkWindow* window, std::string_view id, bool checked);
std::expected<void, std::string> set_menu_text(GtkWindow* window, std::string_view id, std::string_view text);
std::expected<void, std::string> append_menu_items(GtkWindow* window, std::string_view parent,
                                                   const nlohmann::json& items);
std::expected<void, std::string> remove_menu_item(GtkWindow* window, std::string_view parent,
                                                  std::string_view id);

// Opens the top menu whose access key is `key` (lower case), as Alt with the letter does; false when the
// window has no bar or no such menu.
bool open_window_menu(GtkWindow* window, char32_t key);

// The bar as drawn, read back from GTK: per entry its id, label (GTK's form), text as shown, access key,
// accelerator, enabled and checked states and entries. Null when the window has no bar.
nlohmann::json describe_window_menu(GtkWindow* window);

}  // namespace brelin
