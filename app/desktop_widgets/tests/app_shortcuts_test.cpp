/*
 * Checks the making of app shortcuts on real files in a temporary folder: cleaned file names,
 * icons in several sizes, menu entries, desktop launchers and refusals. The helpers at the top
 * build the pictures that go in and take apart the bytes that come out. The fixture places the
 * icon, menu and desktop folders below its own directory and collects the launchers handed to the
 * trust hook.
 */
#include "app/desktop_widgets/app_shortcuts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file.hpp"
#include "core/picture.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

std::string png_of(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, 0);
    // Three bytes make a pixel, so the step of 3 sets the first channel and leaves the other two
    // at 0.
    for (std::size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 200;
    auto picture = picture_from_rgb(width, height, pixels.data());
    EXPECT_TRUE(picture.has_value());
    return encode_png(*picture).value();
}

// The CRC-32 that PNG chunks carry, worked out bit by bit. `0u - (crc & 1u)` is all ones when the
// low bit is set and 0 otherwise, so the polynomial is mixed in without a branch.
std::uint32_t crc32_of(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

// A PNG whose header claims 100,000 × 100,000 pixels (and has no picture data).
std::string hostile_png() {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string chunk = "IHDR";
    put_be32(chunk, 100000);
    put_be32(chunk, 100000);
    // The explicit length 5 keeps the zero bytes; without it the string would end at the first of
    // them, after two bytes.
    chunk += std::string("\x08\x06\x00\x00\x00", 5);
    // The length counts only the data, 4 + 4 + 5 = 13 bytes, while the checksum also covers the
    // chunk's type, which is why "IHDR" is part of `chunk`.
    put_be32(png, 13);
    png += chunk;
    put_be32(png, crc32_of(chunk));
    return png;
}

// Reads a little-endian number by starting at its last byte: 06 00 gives 0, then 6. The caller
// must keep `at + size` inside the string.
std::uint32_t le(const std::string& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ShortcutNames, CleanNamesForFiles) {
    // Forbidden characters and control bytes count as spaces, runs of spaces shrink to one, and
    // spaces and dots at the end go. "?.?.." has nothing left after that and gets the fallback
    // name.
    const std::pair<const char*, const char*> cases[] = {
        {"?.?..", "Brelin app"},
        {"a  b...", "a b"},
        {"  Clock  ", "Clock"},
        {"a<b>c:d\"e/f\\g|h?i*j", "a b c d e f g h i j"},
        {"tab\there\x01"
         "x",
         "tab here x"},
        {". . .", "Brelin app"},
        {"Notes.", "Notes"},
        {"", "Brelin app"},
        {"Caf\xC3\xA9 \xF0\x9F\x8E\xB5", "Caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
    };
    for (const auto& [name, clean] : cases) EXPECT_EQ(clean_shortcut_name(name), clean) << name;
    // 80 characters, not bytes.
    std::string long_name;
    // Each of these characters takes two bytes, so a cut at 80 bytes would leave 40 of them.
    for (int i = 0; i < 100; ++i) long_name += "\xC3\xA9";
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
    EXPECT_EQ(clean_shortcut_name(long_name), eighty);
}

TEST(ShortcutIcon, SixSquarePngsFromAnyPicture) {
    auto icon = make_app_icon(png_of(100, 50));
    ASSERT_TRUE(icon.has_value()) << icon.error();
    const std::string& ico = icon->ico;
    // The icon file's header: a reserved 0, type 1 for icons, then the number of pictures.
    EXPECT_EQ(le(ico, 0, 2), 0u);
    EXPECT_EQ(le(ico, 2, 2), 1u);
    ASSERT_EQ(le(ico, 4, 2), 6u);
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    for (std::size_t i = 0; i < 6; ++i) {
        // Entries of 16 bytes follow the 6-byte header, so the third one starts at 38.
        const std::size_t entry = 6 + 16 * i;
        // The width has a single byte, in which 256 is written as 0.
        EXPECT_EQ(static_cast<unsigned char>(ico[entry]), sizes[i] == 256 ? 0 : sizes[i]);
        EXPECT_EQ(le(ico, entry + 6, 2), 32u);
        const std::uint32_t length = le(ico, entry + 8, 4), offset = le(ico, entry + 12, 4);
        // `substr` would silently shorten a picture that runs past the end, so the range is
        // checked first, in a width where the sum cannot wrap.
        ASSERT_LE(std::size_t{offset} + length, ico.size());
        const std::string image = ico.substr(offset, length);
        EXPECT_TRUE(image.starts_with("\x89PNG"));
        auto decoded = decode_picture(image);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->width(), sizes[i]);
        EXPECT_EQ(decoded->height(), sizes[i]);
        // The source is 100 × 50 with three channels, so the square shape and the fourth channel
        // both come from the conversion.
        EXPECT_EQ(decoded->bands(), 4);
    }
    auto big = decode_picture(icon->png);
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->width(), 256);
}

TEST(ShortcutIcon, NotAPictureSaysSo) {
    // The second input has a correct signature and header checksum, so it gets further into the
    // decoder than plain text does.
    for (const std::string& bytes : {std::string("hello"), hostile_png()}) {
        auto icon = make_app_icon(bytes);
        ASSERT_FALSE(icon.has_value());
        EXPECT_TRUE(icon.error().starts_with("The icon is not a picture: ")) << icon.error();
    }
}

class Shortcuts : public ::testing::Test {
  protected:
    ShortcutPlaces places() const {
        ShortcutPlaces out;
        // The space in the path makes the launcher's Exec line need quotes.
        out.program = "/opt/Brelin Apps/brelin";
        out.icons = dir.path() / "data" / "apps";
        out.applications = dir.path() / "share" / "applications";
        out.desktop = dir.path() / "Desktop";
        // The hook holds `this`, so the places must not outlive the fixture. `trusted` is mutable
        // because this method is const.
        out.trust = [this](const fs::path& path) { trusted.push_back(path); };
        return out;
    }
    testing::TempDir dir;
    mutable std::vector<fs::path> trusted;
};

TEST_F(Shortcuts, MenuEntryThenDesktopLauncherWithTheIcon) {
    // The two flags ask for the menu entry and the desktop launcher, in that order.
    ShortcutRequest request{12, "a  b...", png_of(100, 50), true, true};
    auto made = create_app_shortcuts(request, places());
    ASSERT_TRUE(made.has_value()) << made.error();
    // The menu file is named after the app's id, the desktop file after its cleaned title.
    const fs::path menu = dir.path() / "share" / "applications" / "com.kolvane.brelin.app.12.desktop";
    const fs::path desk = dir.path() / "Desktop" / "a b.desktop";
    ASSERT_EQ(*made, (std::vector<std::string>{menu.string(), desk.string()}));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "apps" / "12.ico"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "apps" / "12.png"));
    const std::string text = read_all(menu);
    EXPECT_EQ(text, read_all(desk));
    EXPECT_NE(text.find("\nName=a b\n"), std::string::npos) << text;
    // Only Name is cleaned; Comment keeps the title as it was given.
    EXPECT_NE(text.find("\nComment=a  b...\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=\"/opt/Brelin Apps/brelin\" --app 12\n"), std::string::npos);
    EXPECT_NE(text.find("\nStartupWMClass=com.kolvane.brelin.app.12\n"), std::string::npos);
    EXPECT_NE(text.find("\nIcon=" + (dir.path() / "data" / "apps" / "12.png").string() + "\n"),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(desk.c_str(), &info), 0);
    EXPECT_TRUE(info.st_mode & S_IXUSR);
    // The menu entry is not handed to the hook, only the launcher on the desktop.
    EXPECT_EQ(trusted, std::vector<fs::path>{desk});
    // The desktop's own validator accepts both, where it is installed.
    if (std::system("command -v desktop-file-validate >/dev/null 2>&1") == 0) {
        for (const fs::path& file : {menu, desk})
            EXPECT_EQ(std::system(("desktop-file-validate '" + file.string() + "'").c_str()), 0) << file;
    }
}

// The start looks for our launchers in the applications folder to decide whether app windows are to be
// expected: only a launcher made for one of our apps counts.
TEST_F(Shortcuts, OnlyOurAppsLaunchersCountAsAppShortcuts) {
    testing::ScopedEnv env;
    // `app_shortcuts_exist` takes no folder, so the variable points it at the same "share" folder
    // that `places()` writes to.
    env.set("XDG_DATA_HOME", (dir.path() / "share").string());
    EXPECT_FALSE(app_shortcuts_exist()) << "no applications folder";
    const fs::path folder = dir.path() / "share" / "applications";
    fs::create_directories(folder);
    // The first file has the right ending but another prefix, the second our prefix but another
    // ending; both parts must match.
    ASSERT_TRUE(write_file_atomic(folder / "org.example.Editor.desktop", "[Desktop Entry]\n").has_value());
    ASSERT_TRUE(write_file_atomic(folder / "com.kolvane.brelin.app.notes.txt", "x").has_value());
    EXPECT_FALSE(app_shortcuts_exist()) << "another program's launcher or a file that is no launcher";
    ShortcutRequest request{12, "Garden", png_of(64, 64), true, false};
    ASSERT_TRUE(create_app_shortcuts(request, places()).has_value());
    EXPECT_TRUE(app_shortcuts_exist());
}

TEST_F(Shortcuts, RefusalsWriteNothing) {
    struct Case {
        ShortcutRequest request;
        std::optional<fs::path> desktop;
        std::string error;
    };
    const Case cases[] = {
        {{12, "x", hostile_png(), true, false}, dir.path() / "Desktop", "The icon is not a picture: "},
        {{12, "x", png_of(16, 16), false, false}, dir.path() / "Desktop", "Choose where to put the app."},
        {{12, "x", png_of(16, 16), false, true}, std::nullopt, "No desktop folder."},
    };
    for (const auto& c : cases) {
        ShortcutPlaces where = places();
        where.desktop = c.desktop;
        auto made = create_app_shortcuts(c.request, where);
        ASSERT_FALSE(made.has_value());
        EXPECT_TRUE(made.error().starts_with(c.error)) << made.error();
        // With no desktop folder the test leaves open whether the icon was stored.
        if (c.error != "No desktop folder.") {
            EXPECT_FALSE(fs::exists(dir.path() / "data" / "apps" / "12.ico"));
        }
        EXPECT_FALSE(fs::exists(dir.path() / "share"));
    }
}

}  // namespace
}  // namespace brelin
