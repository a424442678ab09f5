#pragma once
// The page's menu model as the desktop layer draws it: the JSON the page-side menu classes send is read into
// a tree of nodes, with labels and accelerators already in GTK's own forms. Pure and display-free; the GTK
// bar itself is app/platform/menu_bar.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

enum class MenuKind { Menu, Submenu, Item, Check, Predefined };

struct MenuNode {
    std::string id;
    MenuKind kind = MenuKind::Item;
    std::string label;        // GTK's form: "_" marks the access key, "__" is a plain underscore
    std::string accelerator;  // GTK's form ("<Control>q", "F11"), empty for none
    std::string predefined;   // the predefined item's name ("Separator", …)
    bool enabled = true;
    bool checked = false;
    std::vector<MenuNode> children;
};

// The page's text with "&" marking the access key turned into GTK's form: "&" becomes "_", "&&" a plain "&",
// and every "_" of the text is doubled, so "my_app" and "Fish && Chips" show as written.
std::string gtk_menu_label(std::string_view text);

// The lower-cased access key of a page text ("&File" gives 'f'), or none.
std::optional<char32_t> menu_access_key(std::string_view text);

// A page accelerator ("CmdOrCtrl+Shift+P", "F11", "CmdOrCtrl+,") in GTK's form ("<Control><Shift>p",
// "F11", "<Control>comma"); fails with a text for an empty key or an unknown modifier.
std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator);

// Reads one node of the page's model (and its children). Titles are kept as given (the page cuts them);
// ids must be non-empty and unique within the tree.
std::expected<MenuNode, std::string> read_menu_model(const nlohmann::json& value);

}  // namespace brelin
