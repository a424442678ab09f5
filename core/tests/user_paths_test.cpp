// Paths of the computer, shared folders by name and containment inside a shared folder on a real tree.
#include "core/user_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Blanks around the text are trimmed, a leading tilde stands for HOME, an absolute path stays as
// it is, and anything else is placed under HOME. The tilde counts only alone or before a
// separator, so "~other" is a plain file name and not another user's home.
TEST(ResolveUserPath, HomeRelativeAndAbsoluteTexts) {
    ScopedEnv env;
    env.set("HOME", "/home/ada");
    struct Case {
        std::string text;
        fs::path expected;
    } cases[] = {
        {"~", "/home/ada"},
        {"  ~/Documents  ", "/home/ada/Documents"},
        {"~\\a\\b", "/home/ada/a\\b"},  // "\" is an ordinary character of a Linux name
        {"/data/x.txt", "/data/x.txt"},
        {"notes.txt", "/home/ada/notes.txt"},
        {"~other", "/home/ada/~other"},
        {"../up", "/home/ada/../up"},  // nothing resolved or refused here
        {"", "/home/ada"},
        {"C:\\Data", "/home/ada/C:\\Data"},
    };
    // Comparing fs::path values goes element by element without touching the disk or resolving
    // "..", so "/home/ada/../up" has to come back exactly in that form.
    for (const auto& c : cases) EXPECT_EQ(resolve_user_path(c.text), c.expected) << c.text;
}

TEST(ResolveUserPath, NoHomeMeansTheCurrentFolder) {
    ScopedEnv env;
    env.unset("HOME");
    // The base becomes ".", so results are relative and depend on the working directory of the
    // process.
    EXPECT_EQ(resolve_user_path("~"), fs::path("."));
    EXPECT_EQ(resolve_user_path("a.txt"), fs::path("./a.txt"));
}

TEST(SharedFolderByName, TrimmedAndAsciiCaseBlind) {
    // Two names differ only in case, so both match the search and the order of the list decides.
    // The error text below names both, in the same order.
    const std::vector<Folder> folders = {
        {"Photos", "~/Pictures"}, {"Work", "/srv/work"}, {"photos", "/other"}};
    auto found = shared_folder_by_name(folders, "  photos ");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, "Photos");  // the first match wins
    EXPECT_EQ(shared_folder_by_name(folders, "music").error(),
              "Unknown folder `music`. Available: Photos, Work, photos.");
    EXPECT_EQ(shared_folder_by_name({}, "x").error(), "No shared folders are configured.");
    // Only ASCII letters fold: "É" and "é" are different names.
    const std::vector<Folder> accented = {{"Été", "/e"}};
    // The first letters differ outside ASCII, so this fails; in the next check only "T" and "t"
    // differ, and they fold.
    EXPECT_FALSE(shared_folder_by_name(accented, "éTé"));
    EXPECT_TRUE(shared_folder_by_name(accented, "ÉTé"));
}

TEST(SharedFolderDisplay, NameAndRelativePath) {
    EXPECT_EQ(shared_folder_display_path({"Photos", "/p", "/p/2024/a.jpg"}), "Photos/2024/a.jpg");
    // The root itself shows as the bare name, without a trailing slash.
    EXPECT_EQ(shared_folder_display_path({"Photos", "/p", "/p"}), "Photos");
    EXPECT_EQ(relative_folder_path("/p", "/p/"), "");
}

// The shared folder and the outside one are siblings in a temporary folder, so "../outside" really
// leads from one to the other. gtest builds a new fixture for each test, so links made in one are
// not seen by the next.
class FolderTree : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(root() / "sub");
        fs::create_directories(outside());
        std::ofstream(root() / "sub" / "a.txt") << "a";
    }
    fs::path root() const { return dir.path() / "shared"; }
    fs::path outside() const { return dir.path() / "outside"; }
    // The parts are joined without normalising, so ".." and links reach the check untouched.
    FolderPath target(const fs::path& relative) const { return {"Shared", root(), root() / relative}; }
    TempDir dir;
};

TEST_F(FolderTree, ContainmentFollowsLinksOnTheRealFileSystem) {
    fs::create_directory_symlink(outside(), root() / "away");
    fs::create_directory_symlink(root() / "sub", root() / "inner");
    // The target does not exist, yet it would be created outside. Treating the link as a new name
    // below the root would let a write escape.
    fs::create_symlink(outside() / "missing.txt", root() / "dangling");
    // A link to itself can never be resolved, and what cannot be resolved is refused like a path
    // outside.
    fs::create_symlink(root() / "loop", root() / "loop");
    struct Case {
        fs::path relative;
        std::string error;  // empty: inside
    } cases[] = {
        {"", ""},
        {"sub/a.txt", ""},
        {"new/sub/file.txt", ""},  // the nearest existing folder is the root
        {"inner/a.txt", ""},       // a link that stays inside
        {"away", "That path leads outside the shared folder."},
        {"away/new/file.txt", "That path leads outside the shared folder."},
        {"dangling", "That path leads outside the shared folder."},
        {"loop/x", "That path leads outside the shared folder."},
        {"../outside/x", "That path leads outside the shared folder."},
    };
    for (const auto& c : cases) {
        auto checked = check_inside_shared_folder(target(c.relative));
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.relative;
    }
}

TEST_F(FolderTree, RootLinkedElsewhereStillContainsItsOwnTree) {
    fs::create_directory_symlink(root(), dir.path() / "alias");
    // Root and path both go through the alias. Resolving only the path would give
    // ".../shared/sub/a.txt", which does not lie below ".../alias", and the file would be refused.
    FolderPath via_alias{"Shared", dir.path() / "alias", dir.path() / "alias" / "sub" / "a.txt"};
    EXPECT_TRUE(check_inside_shared_folder(via_alias));
}

TEST_F(FolderTree, MissingRootIsNotAvailable) {
    FolderPath gone{"Old", dir.path() / "gone", dir.path() / "gone" / "x"};
    // A missing root gets its own message with the system's reason, so it is not mistaken for a
    // path that leads outside.
    EXPECT_EQ(check_inside_shared_folder(gone).error(),
              "The folder `Old` is not available: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brelin
