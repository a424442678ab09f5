/*
 * Pins the built-in recognition and voice catalogues to their expected rows, and checks the TOML
 * reading beneath them. The two built-in tests look at the real rows, so a change to the catalogue
 * data has to be made here too. The others feed small texts to the row reader and the catalogue
 * parser, or put texts and limits in place of the built-in ones through a scoped seam that gives
 * them back at its end.
 */
#include "core/speech/catalog.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/try.hpp"
#include "core/speech/catalog_rows.hpp"
#include "core/speech/voice_files.hpp"
#include "core/voices/voice_catalog.hpp"

namespace brelin::speech {
namespace {

// 64 lower-case hexadecimal digits, as the download check compares them.
bool is_sha256_hex(const std::string& digest) {
    // The length alone would let other characters through, and the search alone would accept a
    // short or empty digest. Upper-case digits fail as well.
    return digest.size() == 64 && digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Catalog, BuiltInRecognitionCatalogue) {
    const auto& entries = catalog_for(ModelKind::speech);
    ASSERT_EQ(entries.size(), 5u);
    const std::vector<std::pair<std::string, std::uint64_t>> expected = {{"whisper-tiny", 32152673},
                                                                         {"whisper-base", 59707625},
                                                                         {"whisper-small", 190085487},
                                                                         {"whisper-tiny-en", 32166155},
                                                                         {"whisper-base-en", 59721011}};
    // The order counts: each row is compared by its position, and the size assertion above keeps
    // the index within the entries.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(entries[i].id, expected[i].first);
        EXPECT_EQ(entries[i].size, expected[i].second);
        EXPECT_EQ(entries[i].license, "MIT");
        EXPECT_EQ(entries[i].sha256.size(), 64u);
        // A fixed revision, never a branch.
        EXPECT_EQ(entries[i].url.find("/resolve/main/"), std::string::npos);
    }
    EXPECT_EQ(entries[0].languages, "multilingual");
    EXPECT_EQ(entries[4].languages, "en");
    // Both calls must give the same object, not an equal copy, so a reference taken from one call
    // is the one later calls return.
    EXPECT_EQ(&load_speech_catalog(), &load_speech_catalog());
}

TEST(Catalog, BuiltInVoiceCatalogue) {
    const auto& entries = voices::load_voice_catalog();
    ASSERT_EQ(entries.size(), 10u);
    EXPECT_EQ(entries[0].id, "kokoro-int8");
    EXPECT_EQ(entries[0].size, 132353410u);
    EXPECT_EQ(entries[1].id, "kokoro");
    std::set<std::string> ids;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        ids.insert(entries[i].id);
        // Every row offered is installable: an empty digest never matches, so each try would download
        // the whole archive only to throw it away.
        EXPECT_TRUE(is_sha256_hex(entries[i].sha256)) << entries[i].id << ": " << entries[i].sha256;
        // The two Kokoro rows come first and follow none of the Piper naming rules below, but
        // their ids and digests have been checked by now.
        if (i < 2) continue;
        SCOPED_TRACE(entries[i].id);
        EXPECT_TRUE(entries[i].id.starts_with("piper-"));
        EXPECT_TRUE(entries[i].name.starts_with("Piper "));
        EXPECT_TRUE(entries[i].url.ends_with("-medium.tar.bz2"));
        EXPECT_EQ(entries[i].about,
                  "One small voice, with no dictionary limits: it says any word of its language.");
    }
    // Ten different ids in ten rows: a duplicate would make the set smaller than the catalogue.
    EXPECT_EQ(ids.size(), 10u);
    EXPECT_EQ(entries[4].size, 67214254u);
    EXPECT_EQ(entries[4].languages, "de-DE");
    // The phoneme data every Piper voice downloads beside it is pinned the same way.
    EXPECT_TRUE(is_sha256_hex(espeak_data_entry().sha256)) << espeak_data_entry().sha256;
}

TEST(Catalog, ReadingRows) {
    // The head lacks `size` and `languages`, so each case below supplies them, leaves one out or
    // spoils one.
    const std::string row_head = "[[model]]\nid = \"m\"\nname = \"M\"\nurl = \"u\"\nsha256 = \"d\"\n";
    struct Case {
        std::string text;
        bool reads;
    };
    // One bad row fails the whole text. A repeated key is a fault of the TOML itself, a wrongly
    // typed `about` fails although the field may be missing, and an unknown key is ignored.
    for (const Case& c : {
             Case{row_head + "size = 7\nlanguages = \"en\"\n", true},
             Case{row_head + "size = 7\n", false},
             Case{row_head + "size = -1\nlanguages = \"en\"\n", false},
             Case{row_head + "size = 1.5\nlanguages = \"en\"\n", false},
             Case{row_head + "size = \"7\"\nlanguages = \"en\"\n", false},
             Case{row_head + "size = 7\nsize = 8\nlanguages = \"en\"\n", false},
             Case{row_head + "size = 7\nlanguages = \"en\"\nabout = 5\n", false},
             Case{row_head + "size = 7\nlanguages = \"en\"\nextra = 5\n", true},
             Case{"title = \"no models\"\n", false},
             Case{"model = 5\n", false},
         }) {
        SCOPED_TRACE(c.text);
        auto entries = parse_catalog(c.text);
        EXPECT_EQ(entries.has_value(), c.reads);
        if (entries) {
            ASSERT_EQ(entries->size(), 1u);
            // The fields a row leaves out read as empty text, so the row with the unknown `extra`
            // key gives the same entry as the plain one.
            EXPECT_EQ((*entries)[0], (Entry{"m", "M", "", 7, "u", "d", "", "en"}));
        }
    }
}

TEST(Catalog, SeamSwapsTheTextsAndTheLimits) {
    {
        // The seam lasts until the end of this block. Within it the catalogue and limit lookups
        // answer from these values, and the checks after the block depend on its destructor having
        // run.
        ScopedSpeechSeam seam(
            "[[model]]\nid = \"t\"\nname = \"T\"\nsize = 1\nurl = \"u\"\nsha256 = \"\"\n"
            "languages = \"en\"\n",
            "[[model]]\nid = \"v\"\nname = \"V\"\nsize = 1\nurl = \"u\"\nsha256 = \"\"\n",
            SpeechLimits{.max_model_bytes = 10, .max_unpacked_bytes = 20, .max_archive_members = 3});
        ASSERT_EQ(catalog_for(ModelKind::speech).size(), 1u);
        EXPECT_EQ(catalog_for(ModelKind::speech)[0].about, "");
        // A row without `languages` leaves the whole catalogue empty.
        EXPECT_TRUE(catalog_for(ModelKind::voice).empty());
        EXPECT_EQ(speech_limits().max_model_bytes, 10u);
        EXPECT_EQ(speech_limits().max_archive_members, 3u);
    }
    // The built-in rows are back, with the usual limits of 4 GiB for a model and 8 GiB unpacked.
    EXPECT_EQ(catalog_for(ModelKind::speech).size(), 5u);
    EXPECT_EQ(speech_limits().max_model_bytes, 4294967296u);
    EXPECT_EQ(speech_limits().max_unpacked_bytes, 8589934592u);
}

// The reader both built-in catalogue kinds share: the rows of the array the catalogue names, and each fault
// named by its key.
TEST(CatalogRows, ReadsTheNamedArrayAndNamesEachFault) {
    struct Case {
        std::string_view text;
        std::string_view key;
        std::string outcome;  // the rows' sizes, or the error
    };
    // TRY hands the first error straight back, so a bad size is reported before the name is looked
    // at. A size is required here, while a missing name is no error and becomes "-".
    const auto read = [](const toml::table& row) -> std::expected<std::string, std::string> {
        auto size = TRY(row_size(row, "size", true));
        auto name = TRY(row_text(row, "name"));
        return std::to_string(*size) + name.value_or("-");
    };
    for (const Case& c : {
             // The first row gives "1" and "a", the second "2" and "-" for its missing name; with
             // a space after each row the outcome is "1a 2- ".
             Case{"[[font]]\nsize = 1\nname = \"a\"\n[[font]]\nsize = 2\n", "font", "1a 2- "},
             Case{"[[model]]\nsize = 1\n", "font", "missing field `font`"},
             Case{"font = 3\n", "font", "`font` is not an array of tables"},
             Case{"font = [1]\n", "font", "`font` is not an array of tables"},
             Case{"[[font]]\nname = \"a\"\n", "font", "missing field `size`"},
             Case{"[[font]]\nsize = -3\n", "font", "`size` is not an unsigned integer"},
             Case{"[[font]]\nsize = 3\nname = 4\n", "font", "`name` is not a string"},
             Case{"[[font]]\nsize = 1\n[[font]]\nsize = \"2\"\n", "font",
                  "`size` is not an unsigned integer"},
         }) {
        SCOPED_TRACE(c.text);
        auto rows = read_catalog_rows<std::string>(c.text, c.key, read);
        std::string outcome;
        if (rows)
            for (const std::string& row : *rows) outcome += row + " ";
        // Rows and error share one expected string, so a case that should fail but reads shows its
        // rows in the failure message.
        EXPECT_EQ(rows ? outcome : rows.error(), c.outcome);
    }
    EXPECT_FALSE(catalog_tables("[[font]\n", "font"));  // a TOML fault
}

}  // namespace
}  // namespace brelin::speech
