#include "app/layouts/layout_file.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/try.hpp"
#include "core/appfile.hpp"
#include "core/json.hpp"
#include "core/screen.hpp"

namespace brelin {

const std::string_view kLayoutTooLarge = "The file is larger than 20 MB.";
const std::string_view kNotALayoutFile = "This is not a Brelin layout file.";

namespace {

constexpr std::uint64_t kLayoutVersion = 2;

// Why a text is not a layout file is never told: every mismatch is the one text.
struct NotALayout {};
template <typename T>
using Read = std::expected<T, NotALayout>;

const Json* member(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Read<std::string> text_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::unexpected(NotALayout{});
    return value->get<std::string>();
}

// A list of whole percentages, or null (none); absent is none too.
Read<std::optional<std::vector<std::uint32_t>>> sizes_member(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    if (!value->is_array()) return std::unexpected(NotALayout{});
    std::vector<std::uint32_t> sizes;
    sizes.reserve(value->size());
    for (const Json& item : *value) {
        if (!item.is_number_unsigned() ||
            item.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(NotALayout{});
        sizes.push_back(static_cast<std::uint32_t>(item.get<std::uint64_t>()));
    }
    return sizes;
}

struct Tile {
    std::string title;
    std::string html;
};

Read<std::vector<Tile>> tiles_member(const Json& object) {
    const Json* value = member(object, "windows");
    if (value == nullptr || !value->is_array()) return std::unexpected(NotALayout{});
    std::vector<Tile> tiles;
    tiles.reserve(value->size());
    for (const Json& item : *value) {
        if (!item.is_object()) return std::unexpected(NotALayout{});
        auto title = text_member(item, "title");
        auto html = text_member(item, "html");
        if (!title || !html) return std::unexpected(NotALayout{});
        tiles.push_back(Tile{std::move(*title), std::move(*html)});
    }
    return tiles;
}

// Everything of the file but the version, read as the format says.
struct LayoutFile {
    std::string name;
    std::string saved;
    std::uint64_t columns = 0;
    std::optional<Node> tree;
    std::vector<Tile> tiles;
    std::optional<std::vector<std::uint32_t>> widths;
    std::optional<std::vector<std::uint32_t>> heights;
};

Read<LayoutFile> read_layout_members(const Json& object) {
    LayoutFile file;
    // The two version keys are one member under two names.
    if (member(object, "brelin_layout") && member(object, "moxalt_layout"))
        return std::unexpected(NotALayout{});
    file.name = TRY(text_member(object, "name"));
    if (const Json* saved = member(object, "saved"); saved && !saved->is_null()) {
        if (!saved->is_string()) return std::unexpected(NotALayout{});
        file.saved = saved->get<std::string>();
    }
    const Json* columns = member(object, "columns");
    if (columns == nullptr || !columns->is_number_unsigned()) return std::unexpected(NotALayout{});
    file.columns = columns->get<std::uint64_t>();
    if (const Json* tree = member(object, "tree"); tree && !tree->is_null()) {
        auto node = node_from_json(*tree);
        if (!node) return std::unexpected(NotALayout{});
        file.tree = std::move(*node);
    }
    file.tiles = TRY(tiles_member(object));
    auto widths = sizes_member(object, "widths");
    auto heights = sizes_member(object, "heights");
    if (!widths || !heights) return std::unexpected(NotALayout{});
    file.widths = std::move(*widths);
    file.heights = std::move(*heights);
    return file;
}

std::unexpected<std::string> refuse(std::string_view text) {
    return std::unexpected(std::string(text));
}

}  // namespace

std::expected<Layout, std::string> read_layout_text(std::string_view text) {
    if (text.size() > kMaxLayoutBytes) return refuse(kLayoutTooLarge);
    // The strict reader: a byte-order mark, a member written twice or nesting past its bound is no layout.
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return refuse(kNotALayoutFile);
    const Json& object = *parsed;
    const Json* version = member(object, "brelin_layout");
    if (version == nullptr) version = member(object, "moxalt_layout");
    if (version == nullptr || !version->is_number_unsigned()) return refuse(kNotALayoutFile);
    if (version->get<std::uint64_t>() > kLayoutVersion)
        return std::unexpected(fmt::format(
            "This layout was made by a newer Brelin (layout version {}). Update Brelin to open it.",
            version->get<std::uint64_t>()));
    auto file = read_layout_members(object);
    if (!file) return refuse(kNotALayoutFile);
    if (file->tiles.empty()) return refuse("The layout has no windows.");
    if (file->tiles.size() > kMaxScreenWindows) return refuse("A layout holds at most 100 windows.");

    std::vector<Window> extra;
    extra.reserve(file->tiles.size() - 1);
    for (std::size_t i = 1; i < file->tiles.size(); ++i) {
        Tile& tile = file->tiles[i];
        std::string page = upgrade_placeholder_page(tile.title, std::move(tile.html));
        extra.push_back(Window{std::move(tile.title), std::move(page), true});
    }
    Layout layout;
    layout.name = file_name_stem(file->name, "Layout");
    layout.saved = std::move(file->saved);
    layout.title = std::move(file->tiles[0].title);
    layout.html = upgrade_placeholder_page(layout.title, std::move(file->tiles[0].html));
    const auto columns = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(file->columns, std::numeric_limits<std::uint32_t>::max()));
    layout.windows = windows_from_saved(std::move(extra), columns, std::move(file->tree),
                                        std::move(file->widths), std::move(file->heights));
    return layout;
}

std::string layout_file_text(const Layout& layout) {
    OrderedJson file = OrderedJson::object();
    file["brelin_layout"] = kLayoutVersion;
    file["name"] = layout.name;
    file["saved"] = layout.saved;
    file["columns"] = layout.windows.columns;
    file["tree"] = node_to_json(layout.windows.tree);
    OrderedJson tiles = OrderedJson::array();
    auto tile = [&tiles](const std::string& title, const std::string& html) {
        OrderedJson one = OrderedJson::object();
        one["title"] = title;
        one["html"] = html;
        tiles.push_back(std::move(one));
    };
    tile(layout.title, layout.html);
    for (const Window& window : layout.windows.extra) tile(window.title, window.html);
    file["windows"] = std::move(tiles);
    return to_json_pretty(file);
}

}  // namespace brelin
