// The web views' data moved from WebKit's default place into the data folder once: within one file system
// and across two, never over anything already in the new place, never taking a half copy for the data.
#include "app/startup/website_data.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/ids.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, because an ofstream does not create them and a failed open would
// pass silently here.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that is missing or cannot be opened reads as empty text, so comparing with non-empty text
// also proves the file is there.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What WebKit keeps: local storage by origin, IndexedDB, and the salt its hashed folders are named by.
void fill_old_place(const fs::path& old_place) {
    write(old_place / "localstorage" / "app_localhost_0.localstorage", "local storage");
    write(old_place / "databases" / "indexeddb" / "v1" / "app_localhost_0" / "IndexedDB.sqlite3", "graph");
    write(old_place / "storage" / "salt", "salt");
}

void expect_moved(const fs::path& old_place, const fs::path& new_place) {
    EXPECT_FALSE(fs::exists(old_place));
    EXPECT_EQ(read(new_place / "localstorage" / "app_localhost_0.localstorage"), "local storage");
    EXPECT_EQ(read(new_place / "databases" / "indexeddb" / "v1" / "app_localhost_0" / "IndexedDB.sqlite3"),
              "graph");
    EXPECT_EQ(read(new_place / "storage" / "salt"), "salt");
}

TEST(WebsiteData, FoldersAreInTheDataFolder) {
    WebsiteDataFolders folders = website_data_folders("/home/p/.local/share/Brelin");
    EXPECT_EQ(folders.data, fs::path("/home/p/.local/share/Brelin/web"));
    EXPECT_EQ(folders.cache, fs::path("/home/p/.local/share/Brelin/web-cache"));
}

TEST(WebsiteData, MovesTheOldPlaceIntoANewDataFolder) {
    testing::TempDir dir;
    // Both places lie in one temporary folder, so a plain rename does the move. The parent
    // "Brelin" does not exist yet and has to be created first, or the rename would fail.
    const fs::path old_place = dir.path() / "xdg" / "brelinapp";
    const fs::path new_place = dir.path() / "xdg" / "Brelin" / "web";
    fill_old_place(old_place);
    auto moved = move_website_data(old_place, new_place);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(*moved);
    expect_moved(old_place, new_place);
    // Once: the next start finds nothing to move.
    moved = move_website_data(old_place, new_place);
    ASSERT_TRUE(moved.has_value());
    // The new place now exists, which ends the second call before it looks at the old one.
    EXPECT_FALSE(*moved);
    EXPECT_EQ(read(new_place / "storage" / "salt"), "salt");
}

TEST(WebsiteData, LeavesBothAloneWhenTheNewPlaceIsInUse) {
    testing::TempDir dir;
    const fs::path old_place = dir.path() / "old";
    fill_old_place(old_place);
    struct Case {
        const char* name;
        void (*make)(const fs::path&);
    } cases[] = {
        {"a folder with data", [](const fs::path& p) { write(p / "storage" / "salt", "newer"); }},
        {"an empty folder", [](const fs::path& p) { fs::create_directories(p); }},
        {"a file", [](const fs::path& p) { write(p, "file"); }},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "nowhere", p); }},
    };
    for (const auto& c : cases) {
        // A fresh name for each case, while the old folder is shared: a refused move must leave it
        // ready for the next.
        const fs::path new_place = dir.path() / ("new-" + random_hex(6));
        // Two cases need care: a rename would succeed over an empty folder, and a check that
        // follows links would report a dangling one as missing. The move therefore looks at the
        // link itself.
        c.make(new_place);
        auto moved = move_website_data(old_place, new_place);
        ASSERT_TRUE(moved.has_value()) << c.name;
        EXPECT_FALSE(*moved) << c.name;
        EXPECT_EQ(read(old_place / "storage" / "salt"), "salt") << c.name;
    }
}

TEST(WebsiteData, NothingToMoveWithoutAnOldFolder) {
    testing::TempDir dir;
    write(dir.path() / "a-file", "x");
    for (const fs::path& old_place : {dir.path() / "missing", dir.path() / "a-file"}) {
        auto moved = move_website_data(old_place, dir.path() / "Brelin" / "web");
        ASSERT_TRUE(moved.has_value()) << old_place;
        EXPECT_FALSE(*moved) << old_place;
        // The parent folder is made only after the old place proves to be a folder, so nothing is
        // left behind here.
        EXPECT_FALSE(fs::exists(dir.path() / "Brelin")) << old_place;
    }
}

TEST(WebsiteData, MovesAcrossFileSystemsByAWholeCopy) {
    testing::TempDir dir;
    const fs::path shm = "/dev/shm";
    struct stat a {
    }, b{};
    // Only differing device numbers make the rename fail with EXDEV; on one file system it would
    // succeed and the copy would go untested.
    if (::stat(shm.c_str(), &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "needs /dev/shm on a file system of its own";
    // This lies outside the temporary folder, so the test removes it itself; the random name keeps
    // parallel runs apart.
    const fs::path old_place = shm / ("brelin-web-" + random_hex(8));
    fill_old_place(old_place);
    const fs::path new_place = dir.path() / "Brelin" / "web";
    // A copy cut short by an earlier start is thrown away, not taken for the data.
    write(dir.path() / "Brelin" / "web.moving" / "localstorage" / "stale", "half");
    auto moved = move_website_data(old_place, new_place);
    std::error_code ignored;
    // Comes before the assertions, since a failed ASSERT returns at once and would leave the
    // folder in /dev/shm.
    fs::remove_all(old_place, ignored);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    EXPECT_TRUE(*moved);
    expect_moved(old_place, new_place);
    // A recursive copy merges into an existing folder, so this file would have come along had the
    // partial folder not been removed first.
    EXPECT_FALSE(fs::exists(new_place / "localstorage" / "stale"));
    EXPECT_FALSE(fs::exists(dir.path() / "Brelin" / "web.moving"));
}

}  // namespace
}  // namespace brelin
