#include "core/paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(DataFolder, MoxaltHomeIsUsedUnchanged) {
    ScopedEnv env;
    env.set("MOXALT_HOME", "relative/home ");
    env.set("XDG_DATA_HOME", "/nonexistent-brelin-test");
    EXPECT_EQ(home_from_env(), fs::path("relative/home "));
    EXPECT_EQ(app_home_dir(), fs::path("relative/home "));
    EXPECT_EQ(config_path(), fs::path("relative/home ") / "config.toml");
}

TEST(DataFolder, EmptyMoxaltHomeCountsAsUnset) {
    TempDir base;
    ScopedEnv env;
    env.set("MOXALT_HOME", "");
    env.set("XDG_DATA_HOME", base.path().string());
    EXPECT_EQ(home_from_env(), std::nullopt);
    EXPECT_EQ(app_home_dir(), base.path() / "Brelin");
    EXPECT_EQ(config_path(), base.path() / "Brelin" / "config.toml");
    EXPECT_FALSE(fs::exists(base.path() / "Brelin")) << "finding the folder must not create it";
}

TEST(DataFolder, MoxaltHomeLooksAtNoOlderFolder) {
    TempDir base;
    write_file(base.path() / "MoxAlt" / "config.toml", "effort = \"low\"\n");
    ScopedEnv env;
    env.set("MOXALT_HOME", (base.path() / "elsewhere").string());
    env.set("XDG_DATA_HOME", base.path().string());
    EXPECT_EQ(app_home_dir(), base.path() / "elsewhere");
    EXPECT_TRUE(fs::exists(base.path() / "MoxAlt"));
    EXPECT_FALSE(fs::exists(base.path() / "Brelin"));
}

TEST(DataFolder, OlderFolderIsMovedOnce) {
    TempDir base;
    write_file(base.path() / "MoxAlt" / "config.toml", "effort = \"low\"\n");
    EXPECT_EQ(home_under(base.path()), base.path() / "Brelin");
    EXPECT_FALSE(fs::exists(base.path() / "MoxAlt"));
    EXPECT_TRUE(fs::exists(base.path() / "Brelin" / "config.toml"));
    // Later calls leave the file system alone.
    EXPECT_EQ(home_under(base.path()), base.path() / "Brelin");
    EXPECT_TRUE(fs::exists(base.path() / "Brelin" / "config.toml"));
}

TEST(DataFolder, BothFoldersPresentMovesNothing) {
    TempDir base;
    write_file(base.path() / "MoxAlt" / "old.txt", "old");
    write_file(base.path() / "Brelin" / "new.txt", "new");
    EXPECT_EQ(home_under(base.path()), base.path() / "Brelin");
    EXPECT_TRUE(fs::exists(base.path() / "MoxAlt" / "old.txt"));
    EXPECT_FALSE(fs::exists(base.path() / "Brelin" / "old.txt"));
}

TEST(DataFolder, NoBaseGivesNone) {
    EXPECT_EQ(home_under(std::nullopt), std::nullopt);
}

TEST(DataFolder, XdgFallsBackToHomeLocalShare) {
    TempDir home;
    ScopedEnv env;
    env.unset("MOXALT_HOME");
    env.set("XDG_DATA_HOME", "relative/ignored");
    env.set("HOME", home.path().string());
    EXPECT_EQ(app_home_dir(), home.path() / ".local" / "share" / "Brelin");
    env.unset("XDG_DATA_HOME");
    EXPECT_EQ(app_home_dir(), home.path() / ".local" / "share" / "Brelin");
}

TEST(DataFolder, ConfigSiblingsShareTheFolder) {
    ScopedEnv env;
    env.set("MOXALT_HOME", "/tmp/some home");
    EXPECT_EQ(config_sibling("instance.json"), fs::path("/tmp/some home/instance.json"));
    EXPECT_EQ(config_sibling("apps"), fs::path("/tmp/some home/apps"));
    env.set("MOXALT_HOME", ".");
    EXPECT_EQ(config_path(), fs::path("./config.toml"));
    EXPECT_EQ(config_path().parent_path(), app_home_dir());
}

// The settings path as text follows each variable that places the data folder, changed alone between two
// calls, and reads as config_path() after each change.
TEST(DataFolder, TheConfigPathTextFollowsEveryVariableThatPlacesTheFolder) {
    TempDir base;
    struct Case {
        const char* what;
        std::function<void(ScopedEnv&)> before_it;
        std::function<void(ScopedEnv&)> change;
    };
    const fs::path one = base.path() / "one";
    const fs::path two = base.path() / "two";
    const Case cases[] = {
        {"MOXALT_HOME", [&](ScopedEnv& env) { env.set("MOXALT_HOME", one.string()); },
         [&](ScopedEnv& env) { env.set("MOXALT_HOME", two.string()); }},
        {"MOXALT_HOME set over XDG_DATA_HOME",
         [&](ScopedEnv& env) {
             env.unset("MOXALT_HOME");
             env.set("XDG_DATA_HOME", one.string());
         },
         [&](ScopedEnv& env) { env.set("MOXALT_HOME", two.string()); }},
        {"MOXALT_HOME unset",
         [&](ScopedEnv& env) {
             env.set("XDG_DATA_HOME", one.string());
             env.set("MOXALT_HOME", two.string());
         },
         [&](ScopedEnv& env) { env.unset("MOXALT_HOME"); }},
        {"XDG_DATA_HOME",
         [&](ScopedEnv& env) {
             env.unset("MOXALT_HOME");
             env.set("XDG_DATA_HOME", one.string());
         },
         [&](ScopedEnv& env) { env.set("XDG_DATA_HOME", two.string()); }},
        {"HOME",
         [&](ScopedEnv& env) {
             env.unset("MOXALT_HOME");
             env.unset("XDG_DATA_HOME");
             env.set("HOME", one.string());
         },
         [&](ScopedEnv& env) { env.set("HOME", two.string()); }},
    };
    for (const Case& c : cases) {
        ScopedEnv env;
        c.before_it(env);
        const std::string before = config_path_text();
        EXPECT_EQ(before, config_path().string()) << c.what;
        c.change(env);
        EXPECT_EQ(config_path_text(), config_path().string()) << c.what;
        EXPECT_NE(config_path_text(), before) << c.what;
    }
}

}  // namespace
}  // namespace brelin
