#pragma once
// Shortcuts that start a saved app in a window of its own: a menu entry
// "com.kolvane.brelin.app.<id>.desktop" in the applications folder and "<clean name>.desktop" on the
// desktop, both starting this program with "--app <id>", with the app's icon ("apps/<id>.ico" with six
// square sizes, and "apps/<id>.png" at 256 pixels, which the entries name).
//
// Blocking file work; thread-safe as far as the file system is.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// The name a shortcut file takes: the nine characters a file name on Windows may not hold and control
// characters become blanks, white space runs become one blank, full stops and white space go from both ends,
// then 80 characters at most; "Brelin app" when nothing is left.
std::string clean_shortcut_name(std::string_view name);

// The square sizes of the icon file.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 256};

struct AppIcon {
    std::string ico;  // six PNG images in one ICO container
    std::string png;  // the 256-pixel image
};

// The icon from a picture's bytes: "The icon is not a picture: <reason>" when it cannot be decoded (a
// picture whose header claims too many pixels is refused before decoding).
std::expected<AppIcon, std::string> make_app_icon(std::string_view picture);

struct ShortcutRequest {
    std::uint64_t app_id = 0;
    std::string name;  // as the person typed it (the entry's Comment)
    std::string picture;
    bool start_menu = false;
    bool desktop = false;
};

struct ShortcutPlaces {
    std::filesystem::path program;  // the running executable
    std::filesystem::path icons;    // the "apps" folder of the data folder
    std::optional<std::filesystem::path> applications;
    std::optional<std::filesystem::path> desktop;
    // Marks a launcher on the desktop as trusted, where the desktop asks for that; may be empty.
    std::function<void(const std::filesystem::path&)> trust;
};

// The applications folder: $XDG_DATA_HOME/applications, else ~/.local/share/applications.
std::optional<std::filesystem::path> applications_folder();

// Whether the applications folder holds a launcher of one of our apps (the files create_app_shortcuts names
// after the app window's identity).
bool app_shortcuts_exist();

// The desktop folder without asking the desktop: $XDG_DESKTOP_DIR when absolute, else ~/Desktop; none
// without a home.
std::optional<std::filesystem::path> desktop_folder_from_environment();

// The text of a launcher for the app.
std::string shortcut_entry_text(const std::filesystem::path& program, std::uint64_t app_id,
                                std::string_view clean_name, std::string_view name,
                                const std::filesystem::path& icon);

// Writes the icon files, then each chosen shortcut (menu first); answers their paths. A failure after the
// first shortcut leaves what was written.
std::expected<std::vector<std::string>, std::string> create_app_shortcuts(const ShortcutRequest& request,
                                                                          const ShortcutPlaces& places);

}  // namespace brelin
