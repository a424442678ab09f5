#include "app/desktop_widgets/app_shortcuts.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "app/desktop/autostart.hpp"
#include "app/desktop_widgets/desktop_widgets.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/paths.hpp"
#include "core/picture.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

bool is_control(char32_t c) {
    return c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

bool is_white(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

void put_u16(std::string& out, unsigned value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

void put_u32(std::string& out, std::uint32_t value) {
    put_u16(out, value & 0xFFFF);
    put_u16(out, value >> 16);
}

// A value of a desktop entry's key: backslash, line breaks and tabs escaped, a leading blank kept as "\s".
std::string entry_value(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == ' ' && i == 0)
            out += "\\s";
        else
            out.push_back(c);
    }
    return out;
}

std::string system_text(const std::error_code& error) {
    return error.message();
}

}  // namespace

std::string clean_shortcut_name(std::string_view name) {
    std::u32string chars;
    for (char32_t c : utf8_decode(name)) {
        const bool reserved = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' ||
                              c == '|' || c == '?' || c == '*';
        chars.push_back(reserved || is_control(c) ? U' ' : c);
    }
    // White space runs become one blank.
    std::u32string joined;
    for (char32_t c : chars) {
        if (is_white(c)) {
            if (!joined.empty() && joined.back() != U' ') joined.push_back(U' ');
        } else {
            joined.push_back(c);
        }
    }
    // Full stops and white space go from both ends until none is left: "a. ." would otherwise end in a stop,
    // and a name of stops alone would make a hidden file.
    std::size_t begin = 0, end = joined.size();
    while (begin < end && (joined[begin] == U' ' || joined[begin] == U'.')) ++begin;
    while (end > begin && (joined[end - 1] == U' ' || joined[end - 1] == U'.')) --end;
    std::u32string clean = joined.substr(begin, std::min<std::size_t>(end - begin, 80));
    // The cut may leave a blank or a stop at the end again.
    while (!clean.empty() && (clean.back() == U' ' || clean.back() == U'.')) clean.pop_back();
    if (clean.empty()) return "Brelin app";
    std::string out;
    for (char32_t c : clean) utf8_append(out, c);
    return out;
}

std::expected<AppIcon, std::string> make_app_icon(std::string_view bytes) {
    auto picture = decode_picture(bytes);
    if (!picture) return std::unexpected("The icon is not a picture: " + picture.error());
    auto rgba = to_rgba(*picture);
    if (!rgba) return std::unexpected("The icon is not a picture: " + rgba.error());
    std::vector<std::string> images;
    for (int size : kIconSizes) {
        std::expected<std::string, std::string> png;
        if (rgba->width() == size && rgba->height() == size) {
            png = encode_png(*rgba);
        } else {
            auto resized = resize_picture(*rgba, size, size, ResizeKernel::lanczos3);
            if (!resized) return std::unexpected("Could not save the icon: " + resized.error());
            png = encode_png(*resized);
        }
        if (!png) return std::unexpected("Could not save the icon: " + png.error());
        images.push_back(std::move(*png));
    }
    AppIcon icon;
    const std::size_t count = images.size();
    put_u16(icon.ico, 0);
    put_u16(icon.ico, 1);
    put_u16(icon.ico, static_cast<unsigned>(count));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const int size = kIconSizes[i];
        icon.ico.push_back(static_cast<char>(size >= 256 ? 0 : size));
        icon.ico.push_back(static_cast<char>(size >= 256 ? 0 : size));
        icon.ico.push_back(0);  // no palette
        icon.ico.push_back(0);
        put_u16(icon.ico, 1);   // planes
        put_u16(icon.ico, 32);  // bits per pixel
        put_u32(icon.ico, static_cast<std::uint32_t>(images[i].size()));
        put_u32(icon.ico, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) icon.ico += image;
    icon.png = images.back();
    return icon;
}

std::optional<fs::path> applications_folder() {
    auto base = user_data_base();
    if (!base) return std::nullopt;
    return *base / "applications";
}

bool app_shortcuts_exist() {
    const auto folder = applications_folder();
    if (!folder) return false;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(kAppWindowClassPrefix) && name.ends_with(".desktop")) return true;
    }
    return false;
}

std::optional<fs::path> desktop_folder_from_environment() {
    const char* xdg = std::getenv("XDG_DESKTOP_DIR");
    if (xdg != nullptr && fs::path(xdg).is_absolute()) return fs::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::nullopt;
    return fs::path(home) / "Desktop";
}

std::string shortcut_entry_text(const fs::path& program, std::uint64_t app_id, std::string_view clean_name,
                                std::string_view name, const fs::path& icon) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Version=1.0\n"
        "Name={}\n"
        "Comment={}\n"
        "Exec={} --app {}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "StartupWMClass={}{}\n",
        entry_value(clean_name), entry_value(name), desktop_exec_argument(program.string()), app_id,
        entry_value(icon.string()), kAppWindowClassPrefix, app_id);
}

std::expected<std::vector<std::string>, std::string> create_app_shortcuts(const ShortcutRequest& request,
                                                                          const ShortcutPlaces& places) {
    if (!request.start_menu && !request.desktop)
        return std::unexpected(std::string("Choose where to put the app."));
    // The icon first: a bad picture makes no shortcut.
    auto icon = TRY(make_app_icon(request.picture));
    std::error_code error;
    fs::create_directories(places.icons, error);
    if (error) return std::unexpected("Could not save the icon: " + system_text(error));
    const std::string id = std::to_string(request.app_id);
    const fs::path png_path = places.icons / (id + ".png");
    for (const auto& [path, bytes] :
         {std::pair{places.icons / (id + ".ico"), &icon.ico}, {png_path, &icon.png}})
        if (auto written = write_file_atomic(path, *bytes, {.mode = 0644}); !written)
            return std::unexpected("Could not save the icon: " + written.error().text());

    const std::string clean = clean_shortcut_name(request.name);
    std::vector<fs::path> targets;
    if (request.start_menu) {
        if (!places.applications) return std::unexpected(std::string("No applications menu folder."));
        targets.push_back(*places.applications / (std::string(kAppWindowClassPrefix) + id + ".desktop"));
    }
    if (request.desktop) {
        if (!places.desktop) return std::unexpected(std::string("No desktop folder."));
        targets.push_back(*places.desktop / (clean + ".desktop"));
    }
    const std::string text =
        shortcut_entry_text(places.program, request.app_id, clean, request.name, png_path);
    std::vector<std::string> made;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const fs::path& target = targets[i];
        fs::create_directories(target.parent_path(), error);
        if (error) return std::unexpected(system_text(error));
        // Launchers on the desktop must be executable to start; menu entries need not be.
        const bool on_desktop = request.desktop && i + 1 == targets.size();
        if (auto written = write_file_atomic(target, text, {.mode = on_desktop ? 0755u : 0644u}); !written)
            return std::unexpected("Could not make the shortcut: " + written.error().text());
        if (on_desktop && places.trust) places.trust(target);
        made.push_back(target.string());
    }
    return made;
}

}  // namespace brelin
