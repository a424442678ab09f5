/*
 * Runs the login-start entry through its whole life in a temporary folder: written, read back,
 * switched off and removed. The entry file itself is the state, so the tests compare its text and
 * what is_enabled reports about it. The last test checks how the entry's location follows the
 * environment.
 */
#include "app/desktop/autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Autostart, EnableWritesAnEntryThatStartsWithAutostartAndDisableRemovesIt) {
    testing::TempDir dir;
    // The "autostart" folder does not exist yet, so enable has to create it before it can write
    // the entry.
    Autostart autostart(dir.path() / "autostart" / "brelin.desktop", "/opt/brelin/bin/brelin");
    EXPECT_EQ(autostart.is_enabled(), false);
    ASSERT_TRUE(autostart.enable().has_value());
    EXPECT_EQ(autostart.is_enabled(), true);
    std::string text = read_file(autostart.entry_file());
    EXPECT_NE(text.find("\nExec=/opt/brelin/bin/brelin --autostart\n"), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n"));
    ASSERT_TRUE(autostart.disable().has_value());
    EXPECT_EQ(autostart.is_enabled(), false);
    EXPECT_TRUE(autostart.disable().has_value());  // already gone
}

TEST(Autostart, AProgramPathWithSpecialCharactersIsQuotedAndEscaped) {
    testing::TempDir dir;
    Autostart autostart(dir.path() / "brelin.desktop", "/home/a b/$x\\\"100%\"/brelin");
    EXPECT_NE(autostart.entry_text().find(
                  "Exec=\"/home/a b/\\\\$x\\\\\\\\\\\\\"100%%\\\\\"/brelin\" --autostart\n"),
              std::string::npos)
        << autostart.entry_text();
}

TEST(Autostart, AHiddenEntryCountsAsOff) {
    testing::TempDir dir;
    Autostart autostart(dir.path() / "brelin.desktop", "/usr/bin/brelin");
    std::ofstream(autostart.entry_file()) << "[Desktop Entry]\nType=Application\nHidden=true\n";
    EXPECT_EQ(autostart.is_enabled(), false);
}

TEST(Autostart, FailuresAreTheSystemsTexts) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // A regular file stands where a parent folder is needed, so creating the folder fails whatever
    // rights the test runs with.
    Autostart autostart(dir.path() / "file" / "autostart" / "brelin.desktop", "/usr/bin/brelin");
    auto enabled = autostart.enable();
    ASSERT_FALSE(enabled.has_value());
    EXPECT_FALSE(enabled.error().empty());
}

TEST(Autostart, ForThisUserFollowsXdgConfigHome) {
    testing::TempDir dir;
    testing::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", dir.path().string());
    EXPECT_EQ(Autostart::for_this_user().entry_file(), dir.path() / "autostart" / "brelin.desktop");
    // A relative XDG_CONFIG_HOME is ignored and the entry falls back to .config under HOME.
    env.set("XDG_CONFIG_HOME", "relative/path");
    env.set("HOME", dir.path().string());
    EXPECT_EQ(Autostart::for_this_user().entry_file(),
              dir.path() / ".config" / "autostart" / "brelin.desktop");
}

}  // namespace
}  // namespace brelin
