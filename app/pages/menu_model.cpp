#include "app/pages/menu_model.hpp"

#include <nlohmann/json.hpp>
#include <set>

#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::size_t kMaxMenuDepth = 8;
constexpr std::size_t kMaxMenuNodes = 2000;

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Names GTK gives the keys of single punctuation characters.
std::string_view key_name(char c) {
    switch (c) {
        case ',':
            return "comma";
        case '.':
            return "period";
        case '+':
            return "plus";
        case '-':
            return "minus";
        case '=':
            return "equal";
        case '/':
            return "slash";
        case ';':
            return "semicolon";
        case '\'':
            return "apostrophe";
        case '[':
            return "bracketleft";
        case ']':
            return "bracketright";
        case '\\':
            return "backslash";
        case '`':
            return "grave";
        default:
            return {};
    }
}

std::expected<MenuKind, std::string> read_kind(std::string_view kind) {
    if (kind == "menu") return MenuKind::Menu;
    if (kind == "submenu") return MenuKind::Submenu;
    if (kind == "item") return MenuKind::Item;
    if (kind == "check") return MenuKind::Check;
    if (kind == "predefined") return MenuKind::Predefined;
    return std::unexpected("Unknown menu entry kind: " + std::string(kind));
}

struct Reader {
    std::set<std::string> ids;
    std::size_t count = 0;

    std::expected<MenuNode, std::string> read(const nlohmann::json& v, std::size_t depth) {
        if (depth > kMaxMenuDepth) return std::unexpected(std::string("The menu is nested too deep."));
        if (++count > kMaxMenuNodes) return std::unexpected(std::string("The menu has too many entries."));
        if (!v.is_object()) return std::unexpected(std::string("A menu entry must be an object."));
        auto text = [&](const char* key) -> std::string {
            auto it = v.find(key);
            return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        MenuNode node;
        node.id = text("id");
        if (node.id.empty()) return std::unexpected(std::string("A menu entry needs an id."));
        if (!ids.insert(node.id).second)
            return std::unexpected("Two menu entries have the id " + node.id + ".");
        node.kind = TRY(read_kind(text("kind")));
        node.label = gtk_menu_label(text("text"));
        node.predefined = text("item");
        if (auto it = v.find("enabled"); it != v.end() && it->is_boolean()) node.enabled = it->get<bool>();
        if (auto it = v.find("checked"); it != v.end() && it->is_boolean()) node.checked = it->get<bool>();
        if (std::string accel = text("accelerator"); !accel.empty()) {
            node.accelerator = TRY(gtk_accelerator(accel));
        }
        if (auto it = v.find("items"); it != v.end()) {
            if (!it->is_array()) return std::unexpected(std::string("A menu's items must be a list."));
            for (const auto& child : *it) {
                auto read_child = read(child, depth + 1);
                if (!read_child) return read_child;
                node.children.push_back(std::move(*read_child));
            }
        }
        return node;
    }
};

}  // namespace

std::string gtk_menu_label(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                out += '&';
                ++i;
            } else {
                out += '_';
            }
        } else if (c == '_') {
            out += "__";
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<char32_t> menu_access_key(std::string_view text) {
    for (std::size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] != '&') continue;
        if (text[i + 1] == '&') {
            ++i;
            continue;
        }
        std::u32string first = utf8_decode(first_chars(text.substr(i + 1), 1));
        if (first.empty()) return std::nullopt;
        std::u32string lower = lower_char(first[0]);
        return lower.empty() ? first[0] : lower[0];
    }
    return std::nullopt;
}

std::expected<std::string, std::string> gtk_accelerator(std::string_view accelerator) {
    std::string out;
    std::string_view rest = accelerator;
    // The key is the last part; "CmdOrCtrl++" names the plus key.
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string_view::npos || plus == rest.size() - 1) break;
        std::string modifier = lower_ascii(rest.substr(0, plus));
        rest.remove_prefix(plus + 1);
        if (modifier == "cmdorctrl" || modifier == "commandorcontrol" || modifier == "ctrl" ||
            modifier == "control") {
            out += "<Control>";
        } else if (modifier == "shift") {
            out += "<Shift>";
        } else if (modifier == "alt" || modifier == "option") {
            out += "<Alt>";
        } else if (modifier == "super" || modifier == "cmd" || modifier == "command" || modifier == "meta") {
            out += "<Super>";
        } else {
            return std::unexpected("Unknown modifier in the accelerator " + std::string(accelerator) + ".");
        }
    }
    if (rest.empty()) return std::unexpected("The accelerator " + std::string(accelerator) + " has no key.");
    if (rest.size() == 1) {
        char c = rest[0];
        if (auto name = key_name(c); !name.empty()) return out + std::string(name);
        return out + lower_ascii(rest);
    }
    return out + std::string(rest);
}

std::expected<MenuNode, std::string> read_menu_model(const nlohmann::json& value) {
    Reader reader;
    return reader.read(value, 0);
}

}  // namespace brelin
