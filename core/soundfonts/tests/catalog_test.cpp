/*
 * Checks how soundfont entries are read, stored, looked up and listed. Text goes in as TOML for
 * the catalogue or as JSON for the list of added fonts, and comes back as Entry values that are
 * compared whole or by id. The folder tests put one-byte "<id>.sf" files in a temporary folder,
 * which is enough because the lookups there go by id, entry and file, not by the font's bytes. A
 * ScopedSoundfontSeam swaps the catalogue text while it lives, so the test of the built-in rows
 * has to run without one.
 */
#include "core/soundfonts/catalog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/font_check.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::soundfonts {
namespace {

namespace fs = std::filesystem;
using speech::testing::read_text;
using speech::testing::write_text;

// Row "one" sets all ten fields and row "two" just the id and name, so the pair covers a full row
// and the defaults. The folder tests below also rely on these ids and their order.
constexpr std::string_view kTwoFonts = R"toml(
[[font]]
id = "one"
name = "One"
author = "A"
about = "First."
size = 10
url = "http://127.0.0.1/one.sf2"
sha256 = "AB"
license = "MIT"
license_url = "https://l"
homepage = "https://h"

[[font]]
id = "two"
name = "Two"
)toml";

// An id becomes the file name "<id>.sf", so slashes and dots have to be refused: "../x" would
// otherwise name a file outside the folder.
TEST(SoundfontIds, Table) {
    for (std::string_view good : {"a", "super-small", "added-0123456789ab", "x9-"})
        EXPECT_TRUE(valid_soundfont_id(good)) << good;
    // The length limit is inclusive: 64 characters pass, and 65 are refused below.
    EXPECT_TRUE(valid_soundfont_id(std::string(64, 'a')));
    for (std::string_view bad : {"", "Bad_Id", "A", "a.b", "a/b", "../x", "é", "a b"})
        EXPECT_FALSE(valid_soundfont_id(bad)) << bad;
    EXPECT_FALSE(valid_soundfont_id(std::string(65, 'a')));
}

TEST(SoundfontNames, FromLocation) {
    struct Case {
        std::string_view location, name;
    };
    // The name is the last part of the path, cut at "?" or "#", without its extension, and with
    // "_" and inner dots turned into spaces: "My_Font.Deluxe.sf2" gives "My Font Deluxe".
    // Backslashes separate parts too, and closing slashes are skipped, so "a/b///" gives "b".
    // Where nothing but blanks would remain, as for ".sf2" or "  _ .sf2", the name falls back to
    // "SoundFont".
    for (const Case& c :
         {Case{"/home/me/My_Font.Deluxe.sf2", "My Font Deluxe"},
          Case{"C:\\Music\\Grand_Piano.sf2", "Grand Piano"},
          Case{"https://example.org/f/font.sf3?raw=1#x", "font"},
          Case{"https://example.org/fonts/Grand_Piano.sf2", "Grand Piano"}, Case{"/x/.sf2", "SoundFont"},
          Case{"", "SoundFont"}, Case{"https://example.org/a/b///", "b"}, Case{"  _ .sf2", "SoundFont"},
          Case{"noext", "noext"}}) {
        EXPECT_EQ(soundfont_name_from_location(c.location), c.name) << c.location;
    }
    // "é" takes two bytes in UTF-8, so 90 of them make 180 bytes. The expected 160 bytes are 80
    // whole letters, which means the cut must not split one.
    std::string long_name;
    for (int i = 0; i < 90; ++i) long_name += "é";
    EXPECT_EQ(soundfont_name_from_location("/f/" + long_name + ".sf2"), long_name.substr(0, 160));
}

TEST(SoundfontCatalog, ReadsRowsAndRefusesBrokenTexts) {
    auto rows = parse_soundfont_catalog(kTwoFonts);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], (Entry{"one", "One", "A", "First.", 10, "http://127.0.0.1/one.sf2", "AB", "MIT",
                                 "https://l", "https://h"}));
    // Absent text keys become empty strings and an absent size becomes 0, while url, sha256,
    // license_url and homepage stay unset optionals, which differ from empty strings when entries
    // are compared.
    EXPECT_EQ((*rows)[1], (Entry{"two", "Two", "", "", 0, {}, {}, "", {}, {}}));

    // In turn: no id, no name, a negative, a fractional and a quoted size, "font" defined twice,
    // an empty text, and a text without fonts. The last two are valid TOML, yet a catalogue
    // without rows counts as an error.
    for (std::string_view broken : {"[[font]]\nname = \"No id\"\n", "[[font]]\nid = \"x\"\n",
                                    "[[font]]\nid = \"x\"\nname = \"X\"\nsize = -1\n",
                                    "[[font]]\nid = \"x\"\nname = \"X\"\nsize = 1.5\n",
                                    "[[font]]\nid = \"x\"\nname = \"X\"\nsize = \"1\"\n",
                                    "font = 1\n[[font]]\nid = \"x\"\nname = \"X\"\n", "", "other = 1\n"}) {
        EXPECT_FALSE(parse_soundfont_catalog(broken)) << broken;
        // The same text is then served as the catalogue: soundfont_catalogue() has no error to
        // return and gives an empty list instead. The seam ends with each pass of the loop.
        ScopedSoundfontSeam seam{std::string(broken)};
        EXPECT_TRUE(soundfont_catalogue().empty());
    }
}

// Every row offered can be downloaded: a fixed https address, the size and a SHA-256 in lower-case hex.
TEST(SoundfontCatalog, BuiltInRowsAreComplete) {
    const auto& rows = soundfont_catalogue();
    // Has to be fatal, because the loop indexes the three-element arrays below by row number.
    ASSERT_EQ(rows.size(), 3u);
    const char* ids[] = {"generaluser-gs", "musescore-general-sf3", "musescore-general"};
    const std::uint64_t sizes[] = {32319396, 39900972, 215614036};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].id, ids[i]);
        EXPECT_EQ(rows[i].size, sizes[i]);
        EXPECT_FALSE(rows[i].author.empty());
        EXPECT_FALSE(rows[i].about.empty());
        EXPECT_TRUE(rows[i].license_url && rows[i].homepage);
        ASSERT_TRUE(rows[i].url && rows[i].sha256) << rows[i].id;
        EXPECT_TRUE(rows[i].url->starts_with("https://")) << rows[i].id;
        // An address that runs through a "main" branch can serve other bytes later, and then the
        // fixed size and hash would no longer match.
        EXPECT_EQ(rows[i].url->find("/main/"), std::string::npos) << rows[i].id;
        // A SHA-256 is 32 bytes, hence 64 hex digits. The next check refuses upper case.
        EXPECT_EQ(rows[i].sha256->size(), 64u) << rows[i].id;
        EXPECT_EQ(rows[i].sha256->find_first_not_of("0123456789abcdef"), std::string::npos) << rows[i].id;
    }
}

TEST(BuiltinSoundfont, IsTheSmallGeneralMidiFont) {
    const Entry entry = builtin_soundfont();
    EXPECT_EQ(entry.id, "super-small");
    EXPECT_EQ(entry.name, "Super Small 'Font");
    EXPECT_EQ(entry.size, builtin_soundfont_data().size());
    EXPECT_EQ(entry.size, 15432u);
    // The data is part of the program, so there is nothing to download or to compare with a hash.
    EXPECT_FALSE(entry.url || entry.sha256);
    EXPECT_EQ(entry.license, "CC BY 4.0");

    testing::TempDir temp;
    write_text(temp.path() / "f.sf2", builtin_soundfont_data());
    // The structure check reads from a file descriptor, so the font held in memory is first
    // written to a file. UniqueFd owns the descriptor until the test ends.
    UniqueFd fd(::open((temp.path() / "f.sf2").c_str(), O_RDONLY | O_CLOEXEC));
    auto summary = check_soundfont_structure(fd.get(), entry.size);
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_FALSE(summary->dls);
    EXPECT_EQ(summary->presets, 129u);
    EXPECT_EQ(summary->instruments, 6u);
    EXPECT_EQ(summary->samples, 6u);
    EXPECT_NE(builtin_soundfont_data().find("Super Small 'Font 1.1"), std::string_view::npos);
}

TEST(AddedSoundfonts, ReadingKeepsValidEntriesAndRefusesBrokenLists) {
    testing::TempDir temp;
    const fs::path dir = temp.path() / "soundfonts";
    // The folder does not exist yet, which reads as an empty list.
    EXPECT_TRUE(read_added_soundfonts(dir).empty());
    struct Case {
        std::string_view text;
        std::vector<std::string> ids;
    };
    // The first case holds two entries: the one with a bad id is dropped, the other is kept, and
    // its unknown key "extra" does no harm. The others have to give an empty list: an object in
    // place of an array, a missing name, a repeated key, values of the wrong type or sign, and
    // text that is not JSON.
    for (const Case& c : {Case{R"([{"id":"Bad_Id","name":"B"},{"id":"ok","name":"O","extra":1}])", {"ok"}},
                          Case{R"({"id":"ok","name":"O"})", {}}, Case{R"([{"id":"ok"}])", {}},
                          Case{R"([{"id":"ok","name":"O","name":"P"}])", {}},
                          Case{R"([{"id":"ok","name":"O","size":-1}])", {}},
                          Case{R"([{"id":"ok","name":"O","size":"5"}])", {}},
                          Case{R"([{"id":"ok","name":"O","url":5}])", {}}, Case{"not json", {}}}) {
        write_text(dir / "added.json", c.text);
        std::vector<std::string> ids;
        for (const Entry& entry : read_added_soundfonts(dir)) ids.push_back(entry.id);
        EXPECT_EQ(ids, c.ids) << c.text;
    }
}

TEST(AddedSoundfonts, WrittenByteForByteAndOptionalKeysLeftOut) {
    testing::TempDir temp;
    const fs::path dir = temp.path() / "soundfonts";
    const std::vector<Entry> entries{
        Entry{"added-000000000001", "Grand Piano", "", "", 1234, {}, {}, "", {}, {}},
        Entry{"added-000000000002",
              "Link",
              "",
              "",
              0,
              "https://example.org/f.sf2",
              {},
              "",
              {},
              "https://example.org"}};
    ASSERT_TRUE(write_added_soundfonts(dir, entries));
    // Pins the exact bytes: keys in the order of the Entry fields, two-space indents and no
    // closing newline. Empty strings and a size of 0 are written, whereas unset optionals leave no
    // key.
    EXPECT_EQ(read_text(dir / "added.json"), R"([
  {
    "id": "added-000000000001",
    "name": "Grand Piano",
    "author": "",
    "about": "",
    "size": 1234,
    "license": ""
  },
  {
    "id": "added-000000000002",
    "name": "Link",
    "author": "",
    "about": "",
    "size": 0,
    "url": "https://example.org/f.sf2",
    "license": "",
    "homepage": "https://example.org"
  }
])");
    EXPECT_EQ(read_added_soundfonts(dir), entries);
}

TEST(AddedSoundfonts, AnUnreadableListIsKeptAsideBeforeItIsReplaced) {
    testing::TempDir temp;
    const fs::path dir = temp.path() / "soundfonts";
    write_text(dir / "added.json", "{broken");
    // The callback edits the list in place. As the old text cannot be parsed, it starts from an
    // empty list, so one entry is there afterwards, and the old bytes remain in "added.json.bad".
    ASSERT_TRUE(
        change_added_soundfonts(dir, [](std::vector<Entry>& list) -> std::expected<void, std::string> {
            list.push_back(Entry{"added-000000000003", "New", "", "", 5, {}, {}, "", {}, {}});
            return {};
        }));
    EXPECT_EQ(read_text(dir / "added.json.bad"), "{broken");
    EXPECT_EQ(read_added_soundfonts(dir).size(), 1u);
}

class SoundfontFolder : public ::testing::Test {
  protected:
    testing::TempDir temp;
    // Members are initialised in the order they are declared, so temp has to stand before dir.
    fs::path dir = temp.path() / "soundfonts";
    ScopedSoundfontSeam seam{std::string(kTwoFonts)};
};

TEST_F(SoundfontFolder, InstalledLookupAndCurrent) {
    // The built-in font counts as installed although the folder holds no file for it.
    EXPECT_TRUE(soundfont_installed(dir, "super-small"));
    EXPECT_FALSE(soundfont_installed(dir, "one"));
    write_text(dir / "one.sf", "x");
    fs::create_directories(dir / "two.sf");
    EXPECT_TRUE(soundfont_installed(dir, "one"));
    EXPECT_FALSE(soundfont_installed(dir, "two"));  // a folder is no font
    // The file exists, but an id that is not valid is refused whatever the folder holds.
    write_text(dir / "Bad_Id.sf", "x");
    EXPECT_FALSE(soundfont_installed(dir, "Bad_Id"));

    EXPECT_EQ(current_soundfont_id(dir, std::nullopt), "super-small");
    EXPECT_EQ(current_soundfont_id(dir, "one"), "one");
    EXPECT_EQ(current_soundfont_id(dir, "two"), "super-small");     // not installed
    EXPECT_EQ(current_soundfont_id(dir, "Bad_Id"), "super-small");  // not valid
    write_text(dir / "gone.sf", "x");
    EXPECT_EQ(current_soundfont_id(dir, "gone"), "super-small");  // installed, but no entry

    EXPECT_EQ(find_soundfont(dir, "super-small")->kind, SoundfontKind::builtin);
    // The kind comes from the list an entry is in, not from its file: "two" is found as curated
    // without being installed.
    EXPECT_EQ(find_soundfont(dir, "two")->kind, SoundfontKind::curated);
    EXPECT_EQ(find_soundfont(dir, "nothing").error(), "No SoundFont by that name.");
}

TEST_F(SoundfontFolder, DeletingAFileLeavesWhatIsNotOneAlone) {
    write_text(dir / "one.sf", "x");
    ASSERT_TRUE(delete_soundfont_file(dir, "one"));
    EXPECT_FALSE(fs::exists(dir / "one.sf"));
    // Deleting succeeds when there is no file to remove, so a repeated call and the built-in id
    // are no errors.
    EXPECT_TRUE(delete_soundfont_file(dir, "one"));  // already gone
    EXPECT_TRUE(delete_soundfont_file(dir, "super-small"));
    write_text(dir / "Bad_Id.sf", "x");
    // An invalid id also reports success, but its file is left alone, so success does not prove
    // that a file was removed.
    EXPECT_TRUE(delete_soundfont_file(dir, "Bad_Id"));
    EXPECT_TRUE(fs::exists(dir / "Bad_Id.sf"));
}

TEST_F(SoundfontFolder, ListView) {
    write_text(dir / "one.sf", "x");
    ASSERT_TRUE(
        write_added_soundfonts(dir, {Entry{"added-00000000000a", "Mine", "", "", 3, {}, {}, "", {}, {}}}));
    // Started in the order "two", "added-…" but expected the other way round below: the list of
    // downloads is sorted by id.
    auto flag = soundfont_downloads().start("two");
    auto flag2 = soundfont_downloads().start("added-00000000000a");
    const OrderedJson list = soundfont_list_view(dir, std::string("one"));
    // The registry of downloads outlives this test, so both are finished before the first
    // assertion that could leave the test early.
    soundfont_downloads().finish("two");
    soundfont_downloads().finish("added-00000000000a");

    // One built-in font, two from the catalogue and one added, in that order; the indexes below
    // depend on it.
    ASSERT_EQ(list["fonts"].size(), 4u);
    EXPECT_EQ(list["downloading"], OrderedJson::parse(R"(["added-00000000000a","two"])"));
    const auto& builtin = list["fonts"][0];
    EXPECT_EQ(builtin["id"], "super-small");
    EXPECT_EQ(builtin["kind"], "builtin");
    EXPECT_EQ(builtin["downloaded"], true);
    EXPECT_EQ(builtin["current"], false);
    EXPECT_FALSE(builtin.contains("url"));
    // Compared as text to pin the order of the keys: the entry's own fields first, then kind,
    // downloaded and current.
    EXPECT_EQ(
        to_json_text(list["fonts"][1]),
        R"({"id":"one","name":"One","author":"A","about":"First.","size":10,"url":"http://127.0.0.1/one.sf2",)"
        R"("sha256":"AB","license":"MIT","license_url":"https://l","homepage":"https://h","kind":"curated",)"
        R"("downloaded":true,"current":true})");
    EXPECT_EQ(list["fonts"][2]["downloaded"], false);
    EXPECT_EQ(list["fonts"][3]["kind"], "added");

    // With the configured font's file gone, the built-in font is current again.
    fs::remove(dir / "one.sf");
    EXPECT_EQ(soundfont_list_view(dir, std::string("one"))["fonts"][0]["current"], true);
}

}  // namespace
}  // namespace brelin::soundfonts
