/*
 * Checks how model folders are kept on disk: the added.json list in each folder, lookups that join
 * it with the built-in models, the paths of finished and partial downloads, and deletion. The
 * fixture gives each test a fresh temporary directory with one folder for speech and one for
 * voices. Tests plant files with write_text, call the functions under test and compare both the
 * answer and what is then on disk. The order of steps matters in several of them, since a list
 * that does not read is set aside before the next write, and a deletion takes the entry out before
 * the files.
 */
#include "core/speech/model_dirs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/speech/added_ids.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using brelin::testing::TempDir;
using testing::read_text;
using testing::write_text;

// Size and extra are pasted in as raw JSON, so a case can pass a wrong type: "\"7\"" makes the
// size a string. Extra lands after the last field and must bring its own leading comma. Doubled
// braces are fmt's way to write literal ones.
std::string entry_json(std::string_view id, std::string_view size = "7", std::string_view extra = "") {
    return fmt::format(R"({{"id":"{}","name":"N","size":{},"url":"u","sha256":"","languages":""{}}})", id,
                       size, extra);
}

// The temporary directory is declared first because both folder paths are built from it, and
// members are initialised in the order they are declared.
class ModelDirs : public ::testing::Test {
  protected:
    TempDir temp;
    ModelDir speech{temp.path() / "speech", ModelKind::speech};
    ModelDir voices{temp.path() / "voices", ModelKind::voice};
};

TEST_F(ModelDirs, ReadingAddedJson) {
    // An empty ids list stands for two outcomes, a valid empty array and a list that could not be
    // read, because read_added returns entries and no error.
    struct Case {
        std::string text;
        std::vector<std::string> ids;
    };
    const std::string ok = entry_json("added-000000000001");
    for (const Case& c : {
             // The first four cases are accepted: JSON whitespace may surround the array, about
             // and license are optional, and the unknown key extra is passed over. Later cases
             // lose the whole list over a repeated key, a null about, missing languages, a byte
             // order mark, text after the array, or an object in its place. The last case sets the
             // length limit of an id: 64 characters stay, 65 are dropped.
             Case{"[" + ok + "]", {"added-000000000001"}},
             Case{" \t\r\n[" + ok + "]\n ", {"added-000000000001"}},
             Case{"[]", {}},
             Case{"[" + entry_json("a", "7", R"(,"about":"x","license":"MIT","extra":[1])") + "]", {"a"}},
             // One bad entry makes the whole list unreadable.
             Case{"[" + ok + "," + entry_json("b", "-1") + "]", {}},
             Case{"[" + ok + "," + entry_json("b", "1.5") + "]", {}},
             Case{"[" + ok + "," + entry_json("b", "\"7\"") + "]", {}},
             Case{"[" + entry_json("b", "7", R"(,"id":"c")") + "]", {}},
             Case{"[" + entry_json("b", "7", R"(,"about":null)") + "]", {}},
             Case{R"([{"id":"b","name":"N","size":7,"url":"u","sha256":""}])", {}},
             Case{"\xef\xbb\xbf[" + ok + "]", {}},
             Case{"[" + ok + "] x", {}},
             Case{"{}", {}},
             // Ids that are not valid, or built in, are dropped; the rest stay in file order.
             Case{"[" + entry_json("whisper-tiny") + "," + entry_json("Upper") + "," +
                      entry_json(std::string(65, 'a')) + "," + entry_json("z") + "," +
                      entry_json(std::string(64, 'a')) + "]",
                  {"z", std::string(64, 'a')}},
         }) {
        SCOPED_TRACE(c.text);
        // Opening the file for writing truncates it, so each case replaces the list of the one
        // before.
        write_text(speech.path / "added.json", c.text);
        std::vector<std::string> ids;
        for (const Entry& entry : read_added(speech)) ids.push_back(entry.id);
        EXPECT_EQ(ids, c.ids);
    }
    // A missing list file reads as an empty list, the state of a folder where nothing was added
    // yet.
    fs::remove(speech.path / "added.json");
    EXPECT_TRUE(read_added(speech).empty());
}

TEST_F(ModelDirs, BuiltInIdWinsOverAnAddedOne) {
    write_text(speech.path / "added.json", "[" + entry_json("whisper-tiny") + "]");
    auto found = find_entry(speech, "whisper-tiny");
    ASSERT_TRUE(found);
    // The name tells which entry won: entry_json names its entries "N", so this one must be the
    // built-in.
    EXPECT_EQ(found->name, "Whisper Tiny");
    // Ids are compared with their case, and one that looks like a path finds nothing.
    EXPECT_FALSE(find_entry(speech, "Whisper-Tiny"));
    EXPECT_FALSE(find_entry(speech, "../x"));
}

TEST_F(ModelDirs, WriteAddedByteForByte) {
    // An empty list becomes a bare "[]"; a filled one is indented by two spaces and ends without a
    // line break.
    ASSERT_TRUE(write_added(speech, {}));
    EXPECT_EQ(read_text(speech.path / "added.json"), "[]");
    // The values sit at the edges: quotes that need escaping, UTF-8 that is written raw, empty
    // strings that are still written out, and sizes 0 and 2^64-1. The last would lose digits if it
    // passed through a double.
    const std::vector<Entry> entries = {
        Entry{"added-0123456789ab", "My \"model\" \xc3\xa9", "", 0, "https://h.example/m.bin?x=1", "", "",
              ""},
        Entry{"added-ffffffffffff", "B", "about", 18446744073709551615ULL, "", "ABC", "MIT", "en"}};
    ASSERT_TRUE(write_added(speech, entries));
    EXPECT_EQ(read_text(speech.path / "added.json"),
              "[\n"
              "  {\n"
              "    \"id\": \"added-0123456789ab\",\n"
              "    \"name\": \"My \\\"model\\\" \xc3\xa9\",\n"
              "    \"about\": \"\",\n"
              "    \"size\": 0,\n"
              "    \"url\": \"https://h.example/m.bin?x=1\",\n"
              "    \"sha256\": \"\",\n"
              "    \"license\": \"\",\n"
              "    \"languages\": \"\"\n"
              "  },\n"
              "  {\n"
              "    \"id\": \"added-ffffffffffff\",\n"
              "    \"name\": \"B\",\n"
              "    \"about\": \"about\",\n"
              "    \"size\": 18446744073709551615,\n"
              "    \"url\": \"\",\n"
              "    \"sha256\": \"ABC\",\n"
              "    \"license\": \"MIT\",\n"
              "    \"languages\": \"en\"\n"
              "  }\n"
              "]");
    EXPECT_EQ(read_added(speech), entries);
}

TEST_F(ModelDirs, AListThatDoesNotReadIsKeptAsBadBeforeTheNextWrite) {
    // The negative size is enough to make this list unreadable.
    const std::string broken = "[" + entry_json("added-000000000001", "-1") + "]";
    write_text(speech.path / "added.json", broken);
    EXPECT_TRUE(read_added(speech).empty());
    // Reading never touches it.
    EXPECT_EQ(read_text(speech.path / "added.json"), broken);

    const Entry added{"added-000000000002", "New", "", 0, "u", "", "", ""};
    // The callback edits the list in place, and an empty return value lets the change be saved. A
    // list that does not read counts as empty here, so the file ends up with the new entry alone
    // while the old bytes move to added.json.bad.
    ASSERT_TRUE(change_added(speech, [&](std::vector<Entry>& list) -> std::expected<void, std::string> {
        list.push_back(added);
        return {};
    }));
    EXPECT_EQ(read_text(speech.path / "added.json.bad"), broken);
    EXPECT_EQ(read_added(speech), std::vector<Entry>{added});
    // A second bad list does not replace the first one kept.
    write_text(speech.path / "added.json", "nope");
    // write_added sets an unreadable file aside as well, not just change_added. With the first
    // name taken, the copy goes to added.json.bad.1.
    ASSERT_TRUE(write_added(speech, {}));
    EXPECT_EQ(read_text(speech.path / "added.json.bad"), broken);
    EXPECT_EQ(read_text(speech.path / "added.json.bad.1"), "nope");
}

TEST_F(ModelDirs, ParallelAddsKeepEveryEntry) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
        // Each thread reads, changes and writes the same file. If change_added did not hold the
        // others off for that whole cycle, two threads could start from the same list and the
        // later write would drop the earlier entry.
        threads.emplace_back([&] {
            auto changed =
                change_added(speech, [](std::vector<Entry>& list) -> std::expected<void, std::string> {
                    list.push_back(Entry{new_added_id(), "N", "", 0, "u", "", "", ""});
                    return {};
                });
            EXPECT_TRUE(changed) << changed.error();
        });
    }
    // The count is read after the joins, when no write can still be under way.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(read_added(speech).size(), 16u);
}

TEST_F(ModelDirs, InstalledAndPartialStates) {
    // An installed voice is a folder holding its files, while an installed speech model is a
    // single file.
    write_text(voices.path / "kokoro" / "model.onnx", "m");
    EXPECT_TRUE(is_installed(voices, "kokoro"));
    // Five bytes in the part file give a partial size of 5 but do not count as installed; with no
    // part file the size is 0.
    write_text(part_path(speech, "whisper-tiny"), "12345");
    EXPECT_FALSE(is_installed(speech, "whisper-tiny"));
    EXPECT_EQ(partial_size(speech, "whisper-tiny"), 5u);
    EXPECT_EQ(partial_size(speech, "whisper-base"), 0u);
    // A file without an entry is not a model.
    write_text(model_path(speech, "stray"), "x");
    EXPECT_FALSE(is_installed(speech, "stray"));
    write_text(model_path(speech, "whisper-base"), "x");
    EXPECT_TRUE(is_installed(speech, "whisper-base"));
    // The chosen id yields a model when that model is installed. whisper-tiny has just its part
    // file, so it yields nothing, like no choice at all.
    EXPECT_EQ(current_model(speech, std::string("whisper-base"))->id, "whisper-base");
    EXPECT_FALSE(current_model(speech, std::string("whisper-tiny")));
    EXPECT_FALSE(current_model(speech, std::nullopt));
}

TEST_F(ModelDirs, DeleteModel) {
    const std::string id = "added-00000000000a";
    // The second entry, z, has to survive the deletion of the first.
    ASSERT_TRUE(write_added(
        voices, {Entry{id, "N", "", 0, "u", "", "", ""}, Entry{"z", "Z", "", 0, "", "", "", ""}}));
    // A voice's model path is a folder, so the nested file checks that it is removed with its
    // contents. The part file and the settings file lie at paths of their own and must go too.
    write_text(model_path(voices, id) / "sub" / "v.onnx", "model");
    write_text(part_path(voices, id), "part");
    write_text(onnx_json_path(voices, id), "{}");
    ASSERT_TRUE(delete_model(voices, id));
    EXPECT_FALSE(fs::exists(model_path(voices, id)));
    EXPECT_FALSE(fs::exists(part_path(voices, id)));
    EXPECT_FALSE(fs::exists(onnx_json_path(voices, id)));
    ASSERT_EQ(read_added(voices).size(), 1u);
    EXPECT_EQ(read_added(voices)[0].id, "z");
    // Nothing there is no failure; an id with upper-case letters is passed over.
    EXPECT_TRUE(delete_model(voices, id));
    write_text(voices.path / "Upper", "keep");
    EXPECT_TRUE(delete_model(voices, "Upper"));
    EXPECT_TRUE(fs::exists(voices.path / "Upper"));
}

TEST_F(ModelDirs, DeleteModelRemovesTheEntryBeforeTheFiles) {
    const std::string id = "added-00000000000b";
    ASSERT_TRUE(write_added(speech, {Entry{id, "N", "", 0, "u", "", "", ""}}));
    write_text(model_path(speech, id), "model");
    // The list cannot be replaced: nothing is removed.
    fs::permissions(speech.path, fs::perms::owner_read | fs::perms::owner_exec);
    const bool writable = ::access(speech.path.c_str(), W_OK) == 0;  // root writes anyway
    auto deleted = delete_model(speech, id);
    // Permissions come back before the first assertion: a failing ASSERT leaves the test at once,
    // and the temporary directory could then not be emptied.
    fs::permissions(speech.path, fs::perms::owner_all);
    if (!writable) {
        ASSERT_FALSE(deleted);
        // The message is the one for saving the list, which shows that the deletion stopped there
        // and had not gone on to the files.
        EXPECT_TRUE(deleted.error().starts_with("Could not save: ")) << deleted.error();
        EXPECT_TRUE(fs::exists(model_path(speech, id)));
    }
    // This holds for root too, whose first call may already have removed everything, because
    // deleting what is gone succeeds.
    ASSERT_TRUE(delete_model(speech, id));
    EXPECT_FALSE(fs::exists(model_path(speech, id)));
    EXPECT_TRUE(read_added(speech).empty());
}

TEST_F(ModelDirs, DirTreeSizeCountsALinkAsItself) {
    // These 100000 bytes lie outside the measured tree and would show up in the sum if the link
    // were followed.
    write_text(temp.path() / "big" / "a", std::string(100000, 'x'));
    write_text(voices.path / "v" / "a", std::string(10, 'x'));
    write_text(voices.path / "v" / "deep" / "b", std::string(20, 'x'));
    fs::create_directory_symlink(temp.path() / "big", voices.path / "link");
    // A symbolic link's own size is the length of its target path, which changes with the
    // temporary directory and so is worked out here.
    const auto link_size = fs::read_symlink(voices.path / "link").string().size();
    // The 30 is 10 + 20 from the two files; folders add nothing.
    EXPECT_EQ(dir_tree_size(voices.path), 30 + link_size);
    EXPECT_EQ(dir_tree_size(temp.path() / "missing"), 0u);
}

TEST_F(ModelDirs, KindsAndFolders) {
    EXPECT_EQ(model_dir_for_kind("listen")->kind, ModelKind::speech);
    EXPECT_EQ(model_dir_for_kind("speak")->path.filename(), "voices");
    EXPECT_EQ(model_dir_for_kind("talk").error(), "No speech model by that name.");
    EXPECT_EQ(model_path(speech, "x"), speech.path / "x.bin");
    EXPECT_EQ(model_path(voices, "x"), voices.path / "x");
    // A voice's part file has the same .bin.part ending as a speech model's, although the finished
    // voice is a folder without an ending.
    EXPECT_EQ(part_path(voices, "x"), voices.path / "x.bin.part");
    EXPECT_EQ(entry_or_not_installed(std::nullopt).error(),
              "No speech model is installed. Download one in /speech.");
    // Lower-case letters, digits and hyphens pass. Ids become file names, so a dot or slash let
    // through would allow "../a" to reach outside the model folder.
    for (std::string_view id : {"", "A", "a_b", "a.b", "../a"}) EXPECT_FALSE(valid_model_id(id)) << id;
    for (std::string_view id : {"a", "whisper-tiny", "0-9"}) EXPECT_TRUE(valid_model_id(id)) << id;
}

TEST_F(ModelDirs, OpenPartFile) {
    auto fresh = open_part_file(speech, "m", false);
    ASSERT_TRUE(fresh) << fresh.error();
    ASSERT_EQ(write_all_fd(fresh->get(), "abc"), 0);
    // The first descriptor is given up before the same file is opened again.
    fresh->reset();
    // With true the file is continued, so "abc" and "de" come out as "abcde".
    auto appended = open_part_file(speech, "m", true);
    ASSERT_TRUE(appended);
    ASSERT_EQ(write_all_fd(appended->get(), "de"), 0);
    appended->reset();
    EXPECT_EQ(read_text(part_path(speech, "m")), "abcde");
    // Continuing does not create a file: with no part file there, the system's own error text is
    // passed on.
    auto missing = open_part_file(speech, "n", true);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not save: No such file or directory");
}

}  // namespace
}  // namespace brelin::speech
