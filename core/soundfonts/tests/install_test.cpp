/*
 * Runs install_soundfont_file on fonts built in memory and on zip archives made by a Python
 * script, then looks at the result and at what is left in the folder. The fixture's two helpers
 * write the source into a temporary folder and install it from there. A good font must come back
 * byte for byte with its size; a refused one must give the expected error and leave neither a
 * ".sf" nor a ".tmp". Within a loop the cases share a folder, so an installed font has to be
 * removed before a later case can expect an empty one. The zip tests need python3 on the path.
 */
#include "core/soundfonts/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/soundfonts/catalog.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/font_check.hpp"
#include "core/soundfonts/tests/font_files.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"
#include "core/zip_archive.hpp"

namespace brelin::soundfonts {
namespace {

namespace fs = std::filesystem;
using speech::testing::read_text;
using speech::testing::write_text;
using namespace testing;

// A std::string, so that it compares with error() and can be wrapped in std::unexpected as an
// expected result.
const std::string kNotFont(kNotSoundfont);

TEST(SoundfontFileKind, Table) {
    struct Case {
        std::string bytes;
        FileKind kind;
    };
    // Four bytes settle a zip, while a soundfont needs twelve: "RIFF", a size that is not looked
    // at here (16 and 0 both pass) and the form type, where case counts. Lengths are given because
    // the literals hold zero bytes, at which a plain conversion would stop.
    for (const Case& c : {Case{std::string("PK\3\4", 4), FileKind::zip},
                          Case{std::string("PK\3\4\0\0\0\0\0\0", 10), FileKind::zip},
                          Case{std::string("PK\3", 3), FileKind::other},
                          Case{std::string("RIFF\x10\0\0\0sfbk", 12), FileKind::soundfont},
                          Case{std::string("RIFF\0\0\0\0DLS ", 12), FileKind::soundfont},
                          Case{std::string("RIFF\0\0\0\0dls ", 12), FileKind::other},
                          Case{std::string("RIFF\0\0\0\0WAVE", 12), FileKind::other},
                          Case{std::string("RIFF\x10\0\0\0sfb", 11), FileKind::other},
                          Case{"<!DOCTYPE html>", FileKind::other}, Case{"", FileKind::other}}) {
        EXPECT_EQ(soundfont_file_kind(c.bytes), c.kind) << c.bytes;
    }
}

// Zips made by Python's zipfile: members as (name, bytes), a member named "link:…" is stored as a symbolic
// link, one whose bytes are "HUGE" states an uncompressed size of 2,147,483,649 bytes.
void python_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members) {
    // The members' bytes go into files named 0, 1, 2 and so on in this folder, and their names go
    // on the command line in the same order. Paths and names are put in single quotes, so they
    // must not contain one.
    const fs::path folder = out.parent_path() / (out.filename().string() + ".members");
    fs::create_directories(folder);
    // The script first writes the archive and then patches it. A link gets Unix mode 0o120777 in
    // the high half of its attributes. A "HUGE" member is added through a bare ZipInfo, which
    // stores it uncompressed, so its four bytes can be found after the 30-byte local header and
    // the name. Its uncompressed size is then overwritten in both places that state it: at offset
    // 24 of the central record and at offset 22 of the local header.
    std::string script =
        "import sys, zipfile, struct\n"
        "out = sys.argv[1]\n"
        "with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for i, name in enumerate(sys.argv[2:]):\n"
        "        data = open('" +
        folder.string() +
        "/%d' % i, 'rb').read()\n"
        "        if name.startswith('link:'):\n"
        "            info = zipfile.ZipInfo(name[5:])\n"
        "            info.create_system = 3\n"
        "            info.external_attr = (0o120777 << 16)\n"
        "            z.writestr(info, data)\n"
        "        elif data == b'HUGE':\n"
        "            z.writestr(zipfile.ZipInfo(name), data)\n"
        "        else:\n"
        "            z.writestr(name, data)\n"
        "raw = bytearray(open(out, 'rb').read())\n"
        "at = raw.find(b'PK\\x01\\x02')\n"
        "while at >= 0:\n"
        "    n = struct.unpack('<H', raw[at+28:at+30])[0]\n"
        "    local = struct.unpack('<I', raw[at+42:at+46])[0]\n"
        "    if raw[local+30+n:local+34+n] == b'HUGE':\n"
        "        raw[at+24:at+28] = struct.pack('<I', 2147483649)\n"
        "        raw[local+22:local+26] = struct.pack('<I', 2147483649)\n"
        "    at = raw.find(b'PK\\x01\\x02', at + 4)\n"
        "open(out, 'wb').write(raw)\n";
    write_text(folder / "make.py", script);
    std::string command = "python3 '" + (folder / "make.py").string() + "' '" + out.string() + "'";
    // Files left by an earlier, longer list of members do no harm, because the script opens as
    // many as it is given names.
    for (std::size_t i = 0; i < members.size(); ++i) {
        write_text(folder / std::to_string(i), members[i].second);
        command += " '" + members[i].first + "'";
    }
    // A fatal assertion needs a function that returns void, so a failed script is reported here
    // and not through a result.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Sources lie directly in the temporary folder and fonts in its "soundfonts" subfolder, so the
// checks for leftovers see just what the installer wrote.
class SoundfontInstall : public ::testing::Test {
  protected:
    std::expected<std::uint64_t, std::string> install(std::string_view bytes,
                                                      std::string_view id = "added-000000000001") {
        // The source has no extension, so its kind has to be told from its bytes.
        write_text(temp.path() / "source", bytes);
        return install_soundfont_file(dir, temp.path() / "source", id);
    }
    std::expected<std::uint64_t, std::string> install_zip(
        const std::vector<std::pair<std::string, std::string>>& members) {
        python_zip(temp.path() / "source.zip", members);
        return install_soundfont_file(dir, temp.path() / "source.zip", "added-000000000001");
    }
    // Nothing of a refused font stays: no ".sf", no ".tmp".
    void expect_nothing_left() {
        // Looks for the default id alone, so it says nothing after an install under another id.
        EXPECT_FALSE(fs::exists(dir / "added-000000000001.sf"));
        EXPECT_FALSE(fs::exists(dir / "added-000000000001.tmp"));
    }

    // Has to be written in full: inside this namespace a plain "testing" means
    // brelin::soundfonts::testing from font_files.hpp, and GoogleTest's own needs the leading "::"
    // for the same reason.
    brelin::testing::TempDir temp;
    fs::path dir = temp.path() / "soundfonts";
};

TEST_F(SoundfontInstall, GoodFontsInstallUnderTheirId) {
    struct Case {
        std::string name, bytes;
    };
    FontTables sf3;
    sf3.compressed = true;
    // All four go in under the same id, so from the second on, each also replaces the font before
    // it.
    for (const Case& c : {Case{"sf2", soundfont()}, Case{"sf3", soundfont(sf3)}, Case{"dls", minimal_dls()},
                          Case{"built-in", std::string(builtin_soundfont_data())}}) {
        auto size = install(c.bytes);
        ASSERT_TRUE(size) << c.name << ": " << size.error();
        EXPECT_EQ(*size, c.bytes.size()) << c.name;
        EXPECT_EQ(read_text(dir / "added-000000000001.sf"), c.bytes) << c.name;
        EXPECT_FALSE(fs::exists(dir / "added-000000000001.tmp"));
    }
}

TEST_F(SoundfontInstall, HostileAndForeignFilesAreRefusedLeavingNothing) {
    // A phdr record takes 38 bytes, so the two of them make 76. At 75 the last one is cut short,
    // and the chunk states that odd size.
    FontTables short_phdr;
    short_phdr.phdr.resize(75);
    FontTables bag_past_end;
    // The bag index lies 24 bytes into a record, after the name and two 16-bit numbers, so 38 + 24
    // is that of the closing record. It now says 5, while pbag has two records.
    bag_past_end.phdr.replace(38 + 24, 2, le16(5));
    FontTables decreasing;
    // The preset's bags start at 1 and the closing record says 0, so the range would run
    // backwards. The 12 zero bytes stand for the three 32-bit fields.
    decreasing.phdr = name20("A") + le16(0) + le16(0) + le16(1) + std::string(12, '\0') + name20("EOP") +
                      le16(0) + le16(0) + le16(0) + std::string(12, '\0');
    FontTables sample_past_data;
    // The sample data holds 100 points, so an end of 101 is one too far.
    sample_past_data.shdr = sample_header(0, 101, 1) + name20("EOS") + std::string(26, '\0');
    FontTables compressed_past_data;
    compressed_past_data.compressed = true;
    // A compressed sample is counted in bytes: 100 points give 200 bytes of data, so 201 is the
    // first end that does not fit.
    compressed_past_data.shdr = sample_header(0, 201, 0x11) + name20("EOS") + std::string(26, '\0');
    FontTables instrument_past_end;
    // Generator 41 gives the index of an instrument. The one instrument is 0, and 1 is the closing
    // record, which must not be used as an instrument. Generator 53 does the same for samples
    // below.
    instrument_past_end.pgen = le16(41) + le16(1) + std::string(4, '\0');
    FontTables sample_id_past_end;
    sample_id_past_end.igen = le16(53) + le16(1) + std::string(4, '\0');
    FontTables no_closing_inst;
    no_closing_inst.inst.clear();
    std::string past_end = soundfont();
    // The RIFF header still states the full size, which is now 10 bytes more than the file has.
    past_end.resize(past_end.size() - 10);
    std::string chunk_past_parent = soundfont();
    const auto info = chunk_past_parent.find("ifil");
    // The size field follows the four-byte id. A chunk of 4000 bytes cannot fit in the INFO list,
    // which is 34 bytes long.
    chunk_past_parent.replace(info + 4, 4, le32(4000));
    const std::string no_pdta = riff_chunk("RIFF", "sfbk" + list_chunk("INFO", "") + list_chunk("sdta", ""));
    const std::string dls_without_pool =
        riff_chunk("RIFF", "DLS " + riff_chunk("colh", le32(0)) + list_chunk("lins", "") +
                               riff_chunk("ptbl", le32(8) + le32(0)));

    struct Case {
        std::string name, bytes;
    };
    // A bare zip signature is taken for a zip and then fails as an archive, with the same error as
    // the rest. The 10,000 nested lists take just 120,012 bytes, at 12 for each level, and must
    // end in an ordinary refusal without using up the stack.
    for (const Case& c :
         {Case{"text", "just some text, not a font"}, Case{"wave", riff_chunk("RIFF", "WAVEfmt ")},
          Case{"lower-case dls", riff_chunk("RIFF", "dls " + riff_chunk("colh", le32(0)))},
          Case{"zip signature only", std::string("PK\3\4\0\0\0\0\0\0", 10)},
          Case{"riff past the file", past_end}, Case{"chunk past its parent", chunk_past_parent},
          Case{"lists 10,000 deep", nested_lists(10000)}, Case{"lists 9 deep", nested_lists(9)},
          Case{"75-byte phdr", soundfont(short_phdr)}, Case{"bag index past pbag", soundfont(bag_past_end)},
          Case{"decreasing bag index", soundfont(decreasing)},
          Case{"sample past sdta", soundfont(sample_past_data)},
          Case{"compressed sample past sdta", soundfont(compressed_past_data)},
          Case{"instrument past inst", soundfont(instrument_past_end)},
          Case{"sample id past shdr", soundfont(sample_id_past_end)},
          Case{"no closing instrument", soundfont(no_closing_inst)}, Case{"no pdta", no_pdta},
          Case{"dls without wave pool", dls_without_pool}}) {
        auto size = install(c.bytes);
        ASSERT_FALSE(size) << c.name;
        EXPECT_EQ(size.error(), kNotFont) << c.name;
        expect_nothing_left();
    }
}

TEST_F(SoundfontInstall, ARefusedFontKeepsTheInstalledOne) {
    ASSERT_TRUE(install(soundfont()));
    // Goes to the same id as the good font before it, whose bytes must still be there afterwards.
    ASSERT_FALSE(install(nested_lists(20)));
    EXPECT_EQ(read_text(dir / "added-000000000001.sf"), soundfont());
    FontTables sf3;
    sf3.compressed = true;
    ASSERT_TRUE(install(soundfont(sf3)));  // installing again replaces the file
    EXPECT_EQ(read_text(dir / "added-000000000001.sf"), soundfont(sf3));
}

TEST_F(SoundfontInstall, NamesAndSourcesThatCannotBeUsed) {
    // "super-small" is well formed but belongs to the built-in font, so it is refused as a target
    // just like the malformed "Added-1".
    EXPECT_EQ(install(soundfont(), "super-small").error(), std::string(kBadName));
    EXPECT_EQ(install(soundfont(), "Added-1").error(), std::string(kBadName));
    auto missing = install_soundfont_file(dir, temp.path() / "nothing.sf2", "added-000000000001");
    ASSERT_FALSE(missing);
    // What follows the prefix gives the cause, so the test leaves it open.
    EXPECT_TRUE(missing.error().starts_with("Could not read the file: ")) << missing.error();
}

TEST_F(SoundfontInstall, Zips) {
    FontTables sf3;
    sf3.compressed = true;
    const std::string font = soundfont();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> members;
        // The bytes that must end up installed, or the error expected instead.
        std::expected<std::string, std::string> installed;
    };
    for (const Case& c : {
             // Extensions match in either case and in subfolders. A member with a font's name but
             // plain text inside is passed over, and so is a link, whereas the five-byte "x.sf2"
             // ends the search with an error although a good font follows. The "HUGE" member is
             // refused for the size it states, 2^31 + 1, not for its four real bytes, and "b.sf2"
             // is not tried after it.
             Case{"one sf2", {{"readme.txt", "hi"}, {"Fonts/Piano.SF2", font}}, font},
             Case{"A.SF2 is text, then b.sf3",
                  {{"A.SF2", "text, not a font at all"}, {"b.sf3", soundfont(sf3)}},
                  soundfont(sf3)},
             Case{"dls", {{"x.dls", minimal_dls()}}, minimal_dls()},
             Case{"5-byte x.sf2 first", {{"x.sf2", "RIFF!"}, {"y.sf2", font}}, std::unexpected(kNotFont)},
             Case{"only text and a folder",
                  {{"readme.txt", "hi"}, {"Fonts/", ""}},
                  std::unexpected(std::string(kNoFontInZip))},
             Case{"a link member is passed over",
                  {{"link:a.sf2", font}},
                  std::unexpected(std::string(kNoFontInZip))},
             Case{"a link member, then a font", {{"link:a.sf2", font}, {"b.sf2", font}}, font},
             Case{"a hostile member", {{"a.sf2", nested_lists(50)}}, std::unexpected(kNotFont)},
             Case{"2,147,483,649 stated",
                  {{"big.sf2", "HUGE"}, {"b.sf2", font}},
                  std::unexpected(std::string(kTooLarge))},
         }) {
        auto size = install_zip(c.members);
        if (c.installed) {
            ASSERT_TRUE(size) << c.name << ": " << size.error();
            EXPECT_EQ(*size, c.installed->size()) << c.name;
            EXPECT_EQ(read_text(dir / "added-000000000001.sf"), *c.installed) << c.name;
            // Without this, the next refused case would find this font and fail in
            // expect_nothing_left().
            fs::remove(dir / "added-000000000001.sf");
        } else {
            ASSERT_FALSE(size) << c.name;
            EXPECT_EQ(size.error(), c.installed.error()) << c.name;
            expect_nothing_left();
        }
    }
}

TEST_F(SoundfontInstall, TheSizeLimitHoldsForFilesAndMembers) {
    const std::string font = soundfont();
    {
        // The seam's second value replaces the size limit. A font of exactly that size still
        // passes; one byte less, in the block below, refuses it. The braces end this seam before
        // the next one starts.
        ScopedSoundfontSeam seam{"", font.size()};
        // A failed install turns into 0, which cannot equal the font's size, so the comparison
        // fails cleanly without reading a missing value.
        EXPECT_EQ(install(font).value_or(0), font.size());
        auto zipped = install_zip({{"a.sf2", font}});
        EXPECT_EQ(zipped.value_or(0), font.size());
        fs::remove(dir / "added-000000000001.sf");
    }
    {
        ScopedSoundfontSeam seam{"", font.size() - 1};
        EXPECT_EQ(install(font).error(), std::string(kTooLarge));
        expect_nothing_left();
        // For a zip the limit is held against the unpacked font, so the same number decides as for
        // a plain file.
        EXPECT_EQ(install_zip({{"a.sf2", font}}).error(), std::string(kTooLarge));
        expect_nothing_left();
    }
}

// Debian's fonts, when the machine has them.
TEST(SoundfontInstallDebian, RealFontsPassTheCheck) {
    int checked = 0;
    for (const char* path :
         {"/usr/share/sounds/sf2/TimGM6mb.sf2", "/usr/share/sounds/sf3/MuseScore_General.sf3"}) {
        if (!fs::exists(path)) continue;
        // A new folder for each font, so that both can use the id "debian" without one replacing
        // the other.
        brelin::testing::TempDir temp;
        auto size = install_soundfont_file(temp.path(), path, "debian");
        ASSERT_TRUE(size) << path << ": " << size.error();
        EXPECT_EQ(*size, fs::file_size(path));
        ++checked;
    }
    // With neither file present nothing was tested, so the result is reported as skipped and not
    // as passed.
    if (checked == 0) GTEST_SKIP() << "no Debian SoundFont installed";
}

}  // namespace
}  // namespace brelin::soundfonts
