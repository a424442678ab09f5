#include "app/tools/sysop/paths.hpp"

#include <fmt/format.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>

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

// A name the process file system gives a process or a thread: its id, "self" or "thread-self".
bool names_a_process(std::string_view name) {
    if (name == "self" || name == "thread-self") return true;
    return !name.empty() && std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; });
}

bool on_proc(const std::filesystem::path& path) {
    struct statfs info {};
    return ::statfs(path.c_str(), &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Whether the way walked so far (absolute, without links) has just entered a process's or a thread's own
// entries: /proc/<id>, /proc/self or /proc/thread-self, also where the process file system is mounted
// elsewhere. Everything below them (environ, mem, cmdline, fd/, task/<id>/, root/, maps) is shut, whoever
// the process is: its environment may hold keys and its descriptors open anything it holds.
bool process_entry(const std::filesystem::path& way) {
    if (!names_a_process(way.filename().native())) return false;
    const std::filesystem::path parent = way.parent_path();
    return parent == "/proc" || on_proc(parent);
}

// Follows the path piece by piece, so that a link anywhere on the way is seen before it is followed: true as
// soon as `stop` holds for the way walked so far.
template <typename Stop>
bool walk_reaches(const std::filesystem::path& path, Stop&& stop) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error) return false;
    std::deque<std::filesystem::path> todo(absolute.begin(), absolute.end());
    std::filesystem::path done = "/";
    int links = 0;
    while (!todo.empty()) {
        const std::filesystem::path piece = std::move(todo.front());
        todo.pop_front();
        if (piece == "/" || piece.empty() || piece == ".") continue;
        if (piece == "..") {
            done = done.parent_path();
            continue;
        }
        const std::filesystem::path next = done / piece;
        if (stop(next)) return true;
        if (links < 40 && std::filesystem::is_symlink(next, error)) {
            ++links;
            const std::filesystem::path target = std::filesystem::read_symlink(next, error);
            if (error) return false;
            todo.insert(todo.begin(), target.begin(), target.end());
            if (target.is_absolute()) done = "/";
            continue;
        }
        done = next;
    }
    return false;
}

}  // namespace

bool is_bidi_control(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F ||
           c == 0x061C;
}

bool reaches_process_secrets(const std::filesystem::path& path) {
    return walk_reaches(path, process_entry);
}

bool opened_process_entry(int fd) {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0 || info.f_type != PROC_SUPER_MAGIC) return false;
    // Where it really lies: a link swapped in after the path was checked was followed by the open.
    std::error_code error;
    const std::filesystem::path real =
        std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (error || !real.is_absolute()) return true;
    std::filesystem::path way = "/";
    for (const std::filesystem::path& piece : real.relative_path()) {
        way /= piece;
        if (process_entry(way)) return true;
    }
    return false;
}

bool reaches_proc(const std::filesystem::path& path) {
    return walk_reaches(path, [](const std::filesystem::path& way) {
        auto part = way.begin();
        if (++part != way.end() && *part == "proc") return true;
        return on_proc(way);  // the process file system mounted somewhere else
    });
}

std::optional<std::string> bad_characters(const Json& args, std::span<const std::string_view> keys,
                                          std::span<const std::string_view> names) {
    if (!args.is_object()) return std::nullopt;
    for (const std::string_view key : keys) {
        auto found = args.find(key);
        if (found == args.end() || !found->is_string()) continue;
        const std::string& text = found->get_ref<const std::string&>();
        if (text.find('\0') != std::string::npos)
            return fmt::format("`{}` must not hold a NUL character.", key);
        if (std::ranges::find(names, key) == names.end()) continue;
        const bool control = std::ranges::any_of(text, [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7F;
        });
        if (control) return fmt::format("`{}` must not hold control characters such as line breaks.", key);
        if (std::ranges::any_of(utf8_decode(text), is_bidi_control))
            return fmt::format(
                "`{}` must not hold characters that change the direction of text, such as a right-to-left "
                "override.",
                key);
    }
    return std::nullopt;
}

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
