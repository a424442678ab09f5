#include "app/tools/sysop/paths.hpp"

#include <algorithm>

#include "base/unicode.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotRelative = "Paths must be relative to the folder, without `..`.";

// The pieces of a text between separators, empty pieces included.
template <typename Fn>
void for_each_piece(std::string_view text, char separator, Fn&& fn) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        fn(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return;
        start = at + 1;
    }
}

}  // namespace

std::expected<FolderPath, std::string> folder_relative_path(std::span<const Folder> folders,
                                                            std::string_view folder_name,
                                                            std::string_view relative) {
    auto folder = shared_folder_by_name(folders, folder_name);
    if (!folder) return std::unexpected(std::move(folder.error()));
    FolderPath target{folder->name, resolve_user_path(folder->path), {}};
    target.path = target.root;

    std::string text(trim_white(relative));
    if (text.size() >= 2 && text[1] == ':') return std::unexpected(std::string(kNotRelative));
    std::ranges::replace(text, '\\', '/');
    if (text.starts_with('/')) return std::unexpected(std::string(kNotRelative));  // also "\\server\share"
    bool refused = false;
    for_each_piece(text, '/', [&](std::string_view piece) {
        if (refused || piece.empty() || piece == ".") return;
        if (piece == "..") {
            refused = true;
            return;
        }
        target.path /= std::string(piece);
    });
    if (refused) return std::unexpected(std::string(kNotRelative));
    if (auto inside = check_inside_shared_folder(target); !inside)
        return std::unexpected(std::move(inside.error()));
    return target;
}

bool has_bad_segment(std::string_view name) {
    bool bad = false;
    for_each_piece(name, '/', [&](std::string_view segment) {
        if (segment == "." || segment == ".." || trim_white(segment).empty()) bad = true;
    });
    return bad;
}

bool has_empty_or_parent_segment(std::string_view name) {
    bool bad = false;
    for_each_piece(name, '/', [&](std::string_view segment) {
        if (segment.empty() || segment == "..") bad = true;
    });
    return bad;
}

std::vector<std::string> split_comma_list(std::span<const std::string> texts) {
    std::vector<std::string> out;
    for (const std::string& text : texts) {
        for_each_piece(text, ',', [&](std::string_view piece) {
            const std::string_view trimmed = trim_white(piece);
            if (trimmed.empty()) return;
            std::string lower = unicode_lower(trimmed).value_or(std::string(trimmed));
            if (std::ranges::find(out, lower) == out.end()) out.push_back(std::move(lower));
        });
    }
    return out;
}

std::optional<ConnectorToolMatch> find_connector_tool(ConnectorTools* connectors, std::string_view name) {
    if (!connectors) return std::nullopt;
    return connectors->find_tool(name);
}

}  // namespace brelin
