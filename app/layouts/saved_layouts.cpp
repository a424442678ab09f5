#include "app/layouts/saved_layouts.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/file.hpp"
#include "base/unicode.hpp"
#include "core/appfile.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".brelin-layout";
constexpr std::string_view kOldExtension = ".moxalt-layout";
constexpr std::string_view kExamplesMarker = ".examples";
constexpr std::string_view kFallbackName = "Layout";
// A stem holds at most 60 characters (file_name_stem).
constexpr std::size_t kStemChars = 60;
// How many numbered names "keep both" tries before it gives up.
constexpr int kMaxNumberedNames = 10000;

struct ExampleLayout {
    std::string_view name;
    std::string_view tree;
};
constexpr std::array<ExampleLayout, 3> kExamples = {{
    {"Single window", "0"},
    {"Two columns", R"({"split":"right","sizes":[50,50],"children":[0,1]})"},
    {"Work",
     R"({"split":"right","sizes":[60,40],"children":[0,{"split":"down","sizes":[50,50],"children":[1,2]}]})"},
}};

std::string layout_stem(std::string_view name) {
    return file_name_stem(name, kFallbackName);
}

// Anything at the path counts, a dangling link too: a save never takes a name that is there in any form.
bool taken(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// "<stem> <n>", the stem cut so that the number fits the stem's 60 characters.
std::string numbered_name(std::string_view stem, int n) {
    const std::string suffix = " " + std::to_string(n);
    return layout_stem(first_chars(stem, kStemChars - suffix.size()) + suffix);
}

// The file's text: the bounded read, a file just past the limit still read so that the reader names it as
// too large. Not UTF-8 counts as unreadable.
std::expected<std::string, std::string> read_layout_file(const fs::path& path) {
    auto bytes = read_regular_file(path, kMaxLayoutBytes + 1);
    if (!bytes) {
        if (bytes.error().kind == FileError::Kind::too_large)
            return std::unexpected(std::string(kLayoutTooLarge));
        return std::unexpected(bytes.error().text());
    }
    if (!valid_utf8(*bytes)) return std::unexpected(std::string(kNotALayoutFile));
    return std::move(*bytes);
}

// When the file was made: its birth time where the file system keeps one, else its content's last change.
std::int64_t created_time(const fs::path& path) {
    struct statx info {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BTIME | STATX_MTIME, &info) != 0)
        return 0;
    const struct statx_timestamp& at = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

void write_examples(const fs::path& folder, const std::string& today) {
    if (taken(folder / kExamplesMarker)) return;
    if (!create_private_folders(folder)) return;
    for (const ExampleLayout& example : kExamples) {
        auto text = parse_json(example.tree);
        if (!text) continue;
        auto tree = node_from_json(*text);
        if (!tree) continue;
        auto layout = layout_from_tree(std::string(example.name), today, std::move(*tree));
        if (layout) (void)save_layout_file(folder, *layout, OnConflict::ask);
    }
    (void)write_file_atomic(folder / kExamplesMarker, "");
}

}  // namespace

std::optional<OnConflict> on_conflict_from_name(std::string_view name) {
    if (name == "ask") return OnConflict::ask;
    if (name == "replace") return OnConflict::replace;
    if (name == "keep_both") return OnConflict::keep_both;
    return std::nullopt;
}

fs::path layouts_dir() {
    return app_home_dir() / "layouts";
}

fs::path layout_file_path(const fs::path& folder, std::string_view name) {
    return folder / (layout_stem(name) + std::string(kExtension));
}

void rename_old_layout_files(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> old;
    for (const fs::directory_entry& entry : it) {
        if (entry.path().extension() == kOldExtension) old.push_back(entry.path());
    }
    for (const fs::path& path : old) {
        fs::path renamed = path;
        renamed.replace_extension(kExtension);
        if (taken(renamed)) continue;
        std::error_code ignored;
        fs::rename(path, renamed, ignored);
    }
}

std::string no_saved_layout_text(std::string_view name) {
    return fmt::format("There is no saved layout called \"{}\".", layout_stem(name));
}

std::expected<std::optional<std::string>, std::string> save_layout_file(const fs::path& folder,
                                                                        Layout& layout,
                                                                        OnConflict on_conflict) {
    rename_old_layout_files(folder);
    layout.name = layout_stem(layout.name);
    if (taken(layout_file_path(folder, layout.name))) {
        if (on_conflict == OnConflict::ask) return std::nullopt;
        if (on_conflict == OnConflict::keep_both) {
            std::optional<std::string> free;
            for (int n = 2; !free && n < 2 + kMaxNumberedNames; ++n) {
                std::string candidate = numbered_name(layout.name, n);
                if (!taken(layout_file_path(folder, candidate))) free = std::move(candidate);
            }
            if (!free)
                return std::unexpected("Could not save the layout: every numbered name of \"" + layout.name +
                                       "\" is taken.");
            layout.name = std::move(*free);
        }
    }
    if (auto made = create_private_folders(folder); !made)
        return std::unexpected("Could not create the layouts folder: " + made.error().text());
    if (auto written = write_file_atomic(layout_file_path(folder, layout.name), layout_file_text(layout));
        !written)
        return std::unexpected("Could not save the layout: " + written.error().text());
    return layout.name;
}

std::expected<Layout, std::string> read_saved_layout(const fs::path& folder, std::string_view name) {
    rename_old_layout_files(folder);
    auto text = read_layout_file(layout_file_path(folder, name));
    if (!text) {
        if (text.error() == kLayoutTooLarge) return std::unexpected(std::move(text.error()));
        return std::unexpected(no_saved_layout_text(name));
    }
    return read_layout_text(*text);
}

std::expected<std::string, std::string> delete_saved_layout(const fs::path& folder, std::string_view name) {
    rename_old_layout_files(folder);
    const fs::path path = layout_file_path(folder, name);
    auto text = read_layout_file(path);
    if (!text) return std::unexpected(no_saved_layout_text(name));
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) {
        return std::unexpected("Could not delete the layout: " +
                               (ec ? ec.message() : std::string("No such file or directory")));
    }
    return std::move(*text);
}

std::expected<Layout, std::string> layout_from_tree(std::string name, std::string saved, Node tree) {
    const std::size_t count = collect_leaves(tree).size();
    if (count > kMaxScreenWindows) return std::unexpected(std::string("A screen holds at most 100 windows."));
    Layout layout;
    for (std::uint32_t n = 1; n < count; ++n) layout.windows.extra.push_back(placeholder_window(n));
    layout.windows.tree = std::move(tree);
    normalize_tree(layout.windows.tree);
    if (auto failed = check_layout(layout.windows)) return std::unexpected(std::move(*failed));
    Window first = placeholder_window(0);
    layout.name = std::move(name);
    layout.saved = std::move(saved);
    layout.title = std::move(first.title);
    layout.html = std::move(first.html);
    return layout;
}

std::expected<AddedLayout, std::string> add_layout_text(const fs::path& folder, std::string_view text) {
    auto layout = read_layout_text(text);
    if (!layout) return std::unexpected(std::move(layout.error()));
    const std::string own = layout->name;
    auto saved = save_layout_file(folder, *layout, OnConflict::keep_both);
    if (!saved) return std::unexpected(std::move(saved.error()));
    std::string used = saved->value_or(layout->name);
    const bool renamed = used != own;
    return AddedLayout{std::move(used), renamed};
}

bool listed_before(const LayoutSummary& a, const LayoutSummary& b) {
    if (a.created != b.created) return a.created < b.created;
    // Byte order of UTF-8 is code point order; a prefix sorts first.
    return unicode_lower(a.name).value_or(a.name) < unicode_lower(b.name).value_or(b.name);
}

std::vector<LayoutSummary> list_layouts(const fs::path& folder, const std::string& today) {
    write_examples(folder, today);
    rename_old_layout_files(folder);
    std::vector<LayoutSummary> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const fs::directory_entry& entry : it) {
        const fs::path& path = entry.path();
        if (path.extension() != kExtension) continue;
        auto text = read_layout_file(path);
        if (!text) continue;
        auto layout = read_layout_text(*text);
        if (!layout) continue;
        out.push_back(LayoutSummary{
            std::move(layout->name), static_cast<std::uint32_t>(layout->windows.extra.size() + 1),
            std::move(layout->saved), std::move(layout->windows.tree), created_time(path)});
    }
    std::stable_sort(out.begin(), out.end(), listed_before);
    return out;
}

}  // namespace brelin
