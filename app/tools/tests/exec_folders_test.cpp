// The shared-folder operations on a real tree: answers and texts, and a folder swapped for a link out of the
// shared folder between parse and run, which each operation refuses without touching anything outside.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/tools/exec/folders.hpp"
#include "app/tools/sysop/paths.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {
namespace fs = std::filesystem;

// Parent folders are made first because an ofstream does not create them and would fail without a
// word. The temporary stream closes at the end of the statement, so the bytes are on disk before
// the next step looks at them.
void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}
// A missing file also reads as "", so tests that need to prove absence ask fs::exists instead.
std::string got(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Every test gets its own tree: "shared" with an empty "sub", and beside it "outside" with
// secret.txt. Only "shared" is configured, under the name Docs, so whatever changes in "outside"
// got there by leaving the shared folder.
class ExecFolders : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", dir.path().string());
        fs::create_directories(shared() / "sub");
        put(outside() / "secret.txt", "secret");
        folders = {{"Docs", (dir.path() / "shared").string()}};
    }
    fs::path shared() const { return dir.path() / "shared"; }
    fs::path outside() const { return dir.path() / "outside"; }
    // Resolves the path against the tree as it stands at the call, so a test that plants a link
    // afterwards must call this first. value() throws when the path is refused, which ends the
    // test.
    FolderPath target(std::string_view relative) {
        return folder_relative_path(folders, "Docs", relative).value();
    }
    // Folds answer and error into one string so that both kinds compare alike. Expected JSON has
    // to be written as dump() prints it: keys in alphabetical order, no spaces.
    static std::string text(const std::expected<Json, std::string>& answer) {
        return answer ? answer->dump() : answer.error();
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    std::vector<Folder> folders;
};

TEST_F(ExecFolders, ListFoldersAsConfigured) {
    // The path comes back as configured: "~/shared" is not expanded although HOME is set, and
    // nothing here creates "/p".
    EXPECT_EQ(list_shared_folders({{{"Docs", "~/shared"}, {"Pics", "/p"}}}).dump(),
              R"({"folders":[{"name":"Docs","path":"~/shared"},{"name":"Pics","path":"/p"}]})");
}

TEST_F(ExecFolders, ListCases) {
    put(shared() / "B.txt", "b");
    put(shared() / "a.png", "a");
    fs::create_directory(shared() / "z");
    // Leaves exactly three entries at the top, which the totals below count on.
    fs::remove(shared() / "sub");
    // Joins in answer order, so one comparison checks both which entries came back and how they
    // are sorted.
    auto names = [](const std::expected<Json, std::string>& answer) {
        std::string joined;
        for (const Json& entry : answer.value()["entries"]) joined += entry["name"].get<std::string>() + " ";
        return joined;
    };
    auto all = folder_list({target(""), 200, {}});
    // Folders come first, then files without regard to case: by bytes, "B" (0x42) would sort
    // before "a" (0x61).
    EXPECT_EQ(names(all), "z a.png B.txt ");
    EXPECT_EQ((*all)["folder"], "Docs");
    EXPECT_EQ((*all)["path"], "");
    EXPECT_EQ((*all)["total"], 3);
    EXPECT_EQ((*all)["truncated"], false);
    auto pictures = folder_list({target(""), 200, {"png"}});
    // The extension filter drops B.txt but keeps the folder z, and the total is taken after
    // filtering: 2, not 3.
    EXPECT_EQ(names(pictures), "z a.png ");
    EXPECT_EQ((*pictures)["total"], 2);
    auto one = folder_list({target(""), 1, {}});
    EXPECT_EQ(names(one), "z ");
    // The total is taken before the limit cuts the list: one entry returned, three found.
    EXPECT_EQ((*one)["total"], 3);
    EXPECT_EQ((*one)["truncated"], true);
    EXPECT_EQ(text(folder_list({target("gone"), 200, {}})), "No such file or directory");
}

TEST_F(ExecFolders, SearchCases) {
    put(shared() / "Trips" / "2024" / "beach.jpg", "x");
    put(shared() / "Trips" / "2023" / "beach.jpg", "x");
    put(shared() / "Trips" / "2023" / "notes.txt", "x");
    fs::create_directories(shared() / "Trips" / "beach");
    auto paths = [](const std::expected<Json, std::string>& answer) {
        std::string joined;
        for (const Json& entry : answer.value()["results"]) joined += entry["path"].get<std::string>() + " ";
        return joined;
    };
    // The words match separately, in any case and anywhere in the path: "2024" is found in the
    // folder name and "beach" in the file name. The 2023 photo has only one of the two.
    EXPECT_EQ(paths(folder_search({target(""), "Beach 2024", false, 200, {}})), "Trips/2024/beach.jpg ");
    // An empty query matches everything, so the extension alone decides and notes.txt drops out.
    // Results are sorted by path, although 2024 was created first.
    EXPECT_EQ(paths(folder_search({target(""), "", false, 200, {"jpg"}})),
              "Trips/2023/beach.jpg Trips/2024/beach.jpg ");
    EXPECT_EQ(paths(folder_search({target(""), "beach", false, 200, {}})),
              "Trips/2023/beach.jpg Trips/2024/beach.jpg ");
    // The flag lets folders match too, which adds Trips/beach to the two files.
    EXPECT_EQ(paths(folder_search({target(""), "beach", true, 200, {}})),
              "Trips/2023/beach.jpg Trips/2024/beach.jpg Trips/beach ");
    auto limited = folder_search({target(""), "beach", false, 1, {}});
    EXPECT_EQ((*limited)["results"].size(), 1u);
    EXPECT_EQ((*limited)["truncated"], true);
    // A missing start folder gives an empty result here, where folder_list answers with an error.
    EXPECT_EQ(text(folder_search({target("missing"), "x", false, 200, {}})),
              R"({"folder":"Docs","results":[],"truncated":false})");
}

TEST_F(ExecFolders, ReadCases) {
    put(shared() / "empty.txt", "");
    // The length is given because a plain literal would end at the zero byte. FF 00 splits into
    // the six-bit values 63, 48 and 0, hence "/wA=".
    put(shared() / "bin.png", std::string("\xFF\x00", 2));
    put(shared() / "ten.txt", "0123456789");
    ::mkfifo((shared() / "fifo").c_str(), 0600);
    fs::create_symlink(shared() / "ten.txt", shared() / "sub" / "link.txt");
    // The limit is inclusive: ten bytes pass at 10 and fail at 9. The fifo has no writer, so a
    // plain blocking open for reading would hang the test instead of failing it.
    struct Case {
        std::string path;
        bool base64;
        std::size_t limit;
        std::string answer;
    } cases[] = {
        {"empty.txt", false, 10,
         R"({"content":"","folder":"Docs","mime":"text/plain","path":"Docs/empty.txt","size":0})"},
        {"bin.png", true, 10,
         R"({"content":"/wA=","folder":"Docs","mime":"image/png","path":"Docs/bin.png","size":2})"},
        // A link inside the folder is read as its file.
        {"sub/link.txt", false, 10,
         R"({"content":"0123456789","folder":"Docs","mime":"text/plain","path":"Docs/sub/link.txt","size":10})"},
        {"ten.txt", false, 9, "File is too large (10 bytes)."},
        {"sub", false, 10, "That is not a file."},
        {"fifo", false, 10, "That is not a file."},
        {"none.txt", false, 10, "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text(folder_read(sysop::FolderRead{target(c.path), c.base64}, c.limit)), c.answer)
            << c.path;
}

TEST_F(ExecFolders, WriteCases) {
    put(shared() / "have.txt", "mine");
    EXPECT_EQ(text(folder_write({target("have.txt"), "new", false})),
              "Docs/have.txt already exists. Choose another name; existing files are never overwritten.");
    EXPECT_EQ(got(shared() / "have.txt"), "mine");
    // The missing folders new/sub are made on the way, and "é" counts as its two UTF-8 bytes.
    EXPECT_EQ(text(folder_write({target("new/sub/n.txt"), "é", false})),
              R"({"bytes":2,"path":"Docs/new/sub/n.txt"})");
    EXPECT_EQ(got(shared() / "new/sub/n.txt"), "é");
    // Whitespace around the base64 text is trimmed; a space within it is an error, as the next
    // case shows with character 32 at offset 2.
    EXPECT_EQ(text(folder_write({target("b.bin"), " /wA=\n", true})), R"({"bytes":2,"path":"Docs/b.bin"})");
    EXPECT_EQ(got(shared() / "b.bin"), std::string("\xFF\x00", 2));
    EXPECT_EQ(text(folder_write({target("c.bin"), "/w A=", true})),
              "Content is not valid base64: Invalid symbol 32, offset 2.");
    // Content that does not decode must not leave an empty file behind, since that would block a
    // second try under the same name.
    EXPECT_FALSE(fs::exists(shared() / "c.bin"));
    // A link where the new file would go is never followed.
    const FolderPath planted = target("planted.txt");
    // The link dangles, so a check that follows links would find the name free, and a plain create
    // would then make the file outside.
    fs::create_symlink(outside() / "planted.txt", shared() / "planted.txt");
    EXPECT_EQ(text(folder_write({planted, "x", false})), "That path leads outside the shared folder.");
    EXPECT_FALSE(fs::exists(outside() / "planted.txt"));
}

TEST_F(ExecFolders, TwoRacingWritersMakeOneFile) {
    // One round may run the writers one after the other; twenty, each with a fresh name, give them
    // more chances to overlap.
    for (int round = 0; round < 20; ++round) {
        const std::string name = "race" + std::to_string(round) + ".txt";
        std::expected<Json, std::string> a, b;
        std::thread first([&] { a = folder_write({target(name), "first", false}); });
        std::thread second([&] { b = folder_write({target(name), "second", false}); });
        first.join();
        second.join();
        // Exactly one must win. Two successes would mean that one file replaced the other, two
        // failures that neither was written.
        ASSERT_NE(a.has_value(), b.has_value()) << round;
        EXPECT_EQ(got(shared() / name), a ? "first" : "second");
    }
}

TEST_F(ExecFolders, DeleteCases) {
    put(shared() / "gone.txt", "x");
    put(shared() / "kept.txt", "kept");
    // Deleting this link must remove the link itself; following it would take kept.txt.
    fs::create_symlink(shared() / "kept.txt", shared() / "link.txt");
    EXPECT_EQ(text(folder_delete({target("gone.txt")})), R"({"deleted":"Docs/gone.txt"})");
    EXPECT_FALSE(fs::exists(shared() / "gone.txt"));
    EXPECT_EQ(text(folder_delete({target("link.txt")})), R"({"deleted":"Docs/link.txt"})");
    EXPECT_EQ(got(shared() / "kept.txt"), "kept") << "the link went, not its file";
    // "sub" is empty here, so it is refused for being a folder, not for having content.
    EXPECT_EQ(text(folder_delete({target("sub")})), "Only files can be deleted, not folders.");
    EXPECT_EQ(text(folder_delete({target("none.txt")})), "No such file or directory (os error 2)");
}

TEST_F(ExecFolders, AFolderSwappedForALinkOutMeanwhile) {
    // The same name exists inside and outside with different content. A followed link would thus
    // find a real file to read or delete, rather than fail for want of one.
    put(shared() / "sub" / "secret.txt", "inside");
    // Parsed while "sub" is a real folder of the shared folder...
    const FolderPath read = target("sub/secret.txt");
    const FolderPath write = target("sub/new.txt");
    // "deeper" does not exist, so this write would first have to create a folder, and through the
    // link that folder would appear outside.
    const FolderPath nested = target("sub/deeper/new.txt");
    const FolderPath remove = target("sub/secret.txt");
    const FolderPath listed = target("sub");
    // ...then swapped for a link out of it while the approval waited.
    fs::remove_all(shared() / "sub");
    fs::create_directory_symlink(outside(), shared() / "sub");
    const std::string out = "That path leads outside the shared folder.";
    EXPECT_EQ(text(folder_read({read, false})), out);
    EXPECT_EQ(text(folder_write({write, "x", false})), out);
    EXPECT_EQ(text(folder_write({nested, "x", false})), out);
    EXPECT_EQ(text(folder_delete({remove})), out);
    EXPECT_EQ(text(folder_list({listed, 200, {}})), out);
    EXPECT_EQ(text(folder_search({listed, "secret", false, 200, {}})), out);
    // Refusal texts alone do not prove that nothing happened, so the outside tree is checked for a
    // lost or changed secret.txt, a new file and a new folder.
    EXPECT_EQ(got(outside() / "secret.txt"), "secret");
    EXPECT_FALSE(fs::exists(outside() / "new.txt"));
    EXPECT_FALSE(fs::exists(outside() / "deeper"));
}

}  // namespace
}  // namespace brelin
