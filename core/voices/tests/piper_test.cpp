/*
 * Checks how Piper voice settings are read, how they become the metadata and token table an engine
 * needs, and how a chosen model file turns into a voice folder. The early tests work on strings in
 * memory: a settings text is parsed, then its result is passed to the functions that build
 * metadata bytes or token lines. The PiperFiles tests do the same work on disk, in a temporary
 * voices folder made anew for each test. There a model and its settings go through the install
 * code, and the folder is then recognised as a voice. Recognition also depends on the phoneme data
 * shared beside the voice folders, so tests that expect a voice write that first.
 */
#include "core/voices/piper.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "core/speech/model_dirs.hpp"
#include "core/speech/model_install.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"
#include "core/voices/tests/piper_settings.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;
using speech::testing::read_text;
using speech::testing::write_text;

const std::string kSettings(testing::kPiperSettings);

TEST(Piper, VarintsAndTheMetadataBytes) {
    std::string out;
    // A varint holds seven bits per byte, lowest first, with the top bit set while more follow:
    // 300 is 2 * 128 + 44, so 44 + 0x80 = 0xAC, then 0x02.
    append_varint(out, 300);
    EXPECT_EQ(out, "\xAC\x02");
    out.clear();
    append_varint(out, 0);
    append_varint(out, 127);
    append_varint(out, 128);
    // The explicit length is needed because the first byte is NUL, which would end a plain literal
    // at once. 127 is the largest value in one byte; 128 is the first to take two.
    EXPECT_EQ(out, std::string("\x00\x7F\x80\x01", 4));

    auto settings = read_piper_settings(kSettings);
    ASSERT_TRUE(settings);
    const std::string bytes = piper_metadata_bytes(*settings);
    // One metadata entry in protobuf form: 0x72 is field 14 with a length, and 0x0F counts the 15
    // bytes after it, 2 + 10 for the key and 2 + 1 for the value. The final "1" is a separate
    // literal because "\x011" would be read as one escape.
    const std::string has_espeak = std::string("\x72\x0F\x0A\x0A", 4) + "has_espeak" + "\x12\x01" + "1";
    EXPECT_EQ(has_espeak.size(), 17u);
    EXPECT_NE(bytes.find(has_espeak), std::string::npos);
}

TEST(Piper, ReadingSettings) {
    struct Case {
        std::string json;
        std::optional<std::string> base;  // none: not a Piper voice
        std::uint64_t speakers = 1;
        std::string language = "English";
    };
    const std::string map = R"("phoneme_id_map": {"a": [1]})";
    const std::string needed = R"("audio": {"sample_rate": 16000}, "espeak": {"voice": "de"}, )" + map;
    for (
        const Case& c : {
            Case{kSettings, "en_US-test", 1, "English"}, Case{"{" + needed + "}", "voice", 1, "de"},
            Case{"{" + needed +
                     R"(, "num_speakers": 3, "language": {"code": "de_DE"}, "dataset": "t\u00e9st"})",
                 "de_DE-tst", 3, "de"},
            Case{"{" + map + R"(, "espeak": {"voice": "de"}, "language": {"code": "de_DE"}, "dataset": "x",
                  "audio": {"sample_rate": 1, "quality": ""}})",
                 "de_DE-x-", 1, "de"},
            Case{"{" + needed + R"(, "num_speakers": -1, "dataset": "x"})", "voice", 1, "de"},
            Case{"{" + needed + R"(, "num_speakers": 1.5, "language": 7})", "voice", 1, "de"},
            Case{R"({"audio": {"sample_rate": 22050.5}, "espeak": {"voice": "de"}, )" + map + "}",
                 std::nullopt},
            Case{R"({"audio": {"sample_rate": -1}, "espeak": {"voice": "de"}, )" + map + "}", std::nullopt},
            Case{R"({"audio": {"sample_rate": 1}, "espeak": {"voice": 5}, )" + map + "}", std::nullopt},
            Case{R"({"audio": {"sample_rate": 1}, "espeak": {"voice": "de"}})", std::nullopt},
            Case{
                R"({"audio": {"sample_rate": 1}, "espeak": {"voice": "de"}, "phoneme_id_map": {"a": [1.5], "b": []}})",
                std::nullopt},
            Case{
                R"({"audio": {"sample_rate": 1}, "espeak": {"voice": "de"}, "phoneme_id_map": {"a": [9223372036854775808]}})",
                std::nullopt},
            Case{
                R"({"audio": {"sample_rate": 1}, "espeak": {"voice": "de"}, "phoneme_id_map": {"a\n": [1]}})",
                std::nullopt},
            Case{"[]", std::nullopt}, Case{"{" + needed + ", " + map + "}", std::nullopt},  // a duplicate key
        }) {
        SCOPED_TRACE(c.json);
        auto settings = read_piper_settings(c.json);
        // Stops the test on a mismatch, because the code below reads the error or dereferences
        // both optionals on the strength of this equality.
        ASSERT_EQ(settings.has_value(), c.base.has_value());
        if (!settings) {
            EXPECT_EQ(settings.error(), kNotPiperSettings);
            continue;
        }
        EXPECT_EQ(settings->base_name, *c.base);
        EXPECT_EQ(settings->speakers, c.speakers);
        EXPECT_EQ(settings->language, c.language);
    }
}

TEST(Piper, TokensInIdThenSymbolOrder) {
    auto settings = read_piper_settings(
        R"({"audio": {"sample_rate": 1}, "espeak": {"voice": "x"},
            "phoneme_id_map": {"b": [2], "a": [2], "c": [1], "ab": [2], "n": [-4], "skip": "x"}})");
    ASSERT_TRUE(settings);
    // Ids sort as numbers, so -4 comes first, and the three symbols sharing id 2 follow in byte
    // order: a, ab, b. The entry whose value is not a list is left out without spoiling the rest
    // of the map.
    EXPECT_EQ(tokens_text(settings->phonemes), "n -4\nc 1\na 2\nab 2\nb 2\n");
}

class PiperFiles : public ::testing::Test {
  protected:
    // Must stay declared before `voices`, whose initializer calls temp.path(); members are
    // initialized in declaration order.
    brelin::testing::TempDir temp;
    speech::ModelDir voices{temp.path() / "voices", speech::ModelKind::voice};
};

TEST_F(PiperFiles, AnAddedModelFileIsConvertedForTheEngine) {
    write_text(voices.path / "espeak-ng-data" / "phontab", "p");
    // The upper-case extension shows that adding a file ignores its case. The settings are looked
    // for under the full chosen name plus ".json".
    const fs::path chosen = temp.path() / "in" / "voice.ONNX";
    fs::create_directories(chosen.parent_path());
    ASSERT_TRUE(testing::make_onnx_model(temp.path(), chosen));
    write_text(temp.path() / "in" / "voice.ONNX.json", kSettings);
    // Taken before the add, so that the later comparisons are against the model as it was chosen.
    const std::string original = read_text(chosen);

    auto added = speech::add_model_file(voices, chosen);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->languages, "en-US");
    // The recorded size is that of the chosen file, not of the longer converted one.
    EXPECT_EQ(added->size, original.size());
    EXPECT_EQ(added->name, "voice.ONNX");
    const fs::path folder = voices.path / added->id;
    EXPECT_EQ(read_text(folder / "en_US-test.onnx.json"), kSettings);
    // The settings give "a" the ids 2 and 9; only the first reaches the table.
    EXPECT_EQ(read_text(folder / "tokens.txt"), "c 1\na 2\nb 2\n");
    // The metadata is appended and the original bytes stay as they were. Protobuf allows this,
    // since entries of a repeated field may stand at the end of the message.
    EXPECT_TRUE(read_text(folder / "en_US-test.onnx").starts_with(original));
    EXPECT_EQ(testing::onnx_metadata(temp.path(), folder / "en_US-test.onnx"),
              "model_type=vits\ncomment=piper\nlanguage=English\nvoice=en-us\nhas_espeak=1\nn_speakers=1\n"
              "sample_rate=22050\n");
    // Nothing else stays in the voices folder.
    EXPECT_FALSE(fs::exists(speech::part_path(voices, added->id)));
    EXPECT_FALSE(fs::exists(speech::onnx_json_path(voices, added->id)));
    EXPECT_EQ(speech::read_added(voices), std::vector<speech::Entry>{*added});

    auto voice = piper_voice_in_folder(folder);
    ASSERT_TRUE(voice);
    EXPECT_EQ(*voice, (Voice{"en_US-test", "Piper Test", "en-US", "piper", 0, true, VoiceKind::Piper}));
}

TEST_F(PiperFiles, AModelFileWithoutItsSettingsIsRefused) {
    const fs::path chosen = temp.path() / "in" / "voice.ONNX";
    write_text(chosen, "\x08rest");
    auto added = speech::add_model_file(voices, chosen);
    EXPECT_EQ(added, std::unexpected(std::string(speech::kSettingsFileMissing)));
    EXPECT_TRUE(speech::read_added(voices).empty());
}

TEST_F(PiperFiles, ASettingsFileOverFourMegabytesIsNotAPiperOne) {
    const fs::path model = temp.path() / "m.onnx";
    write_text(model, "\x08");
    // Spaces after the closing brace keep the JSON valid, so size is the only reason for refusal:
    // this text is one byte over the limit, and the cut one below is exactly at it and accepted.
    const std::string padded = kSettings + std::string(kMaxPiperSettingsBytes + 1 - kSettings.size(), ' ');
    write_text(temp.path() / "big.json", padded);
    EXPECT_EQ(convert_piper_model(model, temp.path() / "big.json", temp.path() / "out"),
              std::unexpected(std::string(kNotPiperSettings)));
    write_text(temp.path() / "fits.json", padded.substr(0, kMaxPiperSettingsBytes));
    EXPECT_TRUE(convert_piper_model(model, temp.path() / "fits.json", temp.path() / "out"));
}

TEST_F(PiperFiles, FindingTheVoiceOfAFolder) {
    write_text(voices.path / "espeak-ng-data" / "phontab", "p");
    const fs::path folder = voices.path / "vits-piper-de_DE-anna-medium";
    write_text(folder / "tokens.txt", "a 1\n");
    // The two keys sit across the 1 MiB boundary of the reads.
    std::string model(1024 * 1024 - 5, 'x');
    // Starts at offset 1048571, so "sampl" ends the first MiB and "e_rate" opens the second. A
    // search that looked at each block alone would miss it.
    model += "sample_rate";
    model += std::string(3 * 1024 * 1024, 'y');
    model += "langu";
    write_text(folder / "model.onnx", model);
    EXPECT_FALSE(piper_voice_in_folder(folder));  // "language" is not complete yet
    write_text(folder / "model.onnx",
               model.substr(0, model.size() - 5) + std::string(1024 * 1024 - 3, 'z') + "language");
    auto voice = piper_voice_in_folder(folder);
    ASSERT_TRUE(voice);
    EXPECT_EQ(voice->id, "model");
    EXPECT_EQ(voice->name, "Piper Anna");  // from the folder's name
    EXPECT_EQ(voice->lang, "de-DE");

    // Even an empty voices.bin means the folder is not taken for a Piper voice. Each change from
    // here is undone before the next, so every refusal has a single cause.
    write_text(folder / "voices.bin", "");
    EXPECT_FALSE(piper_voice_in_folder(folder));
    fs::remove(folder / "voices.bin");
    // Inside a voice folder the extension must be lower case, unlike that of a file chosen for
    // adding.
    fs::rename(folder / "model.onnx", folder / "model.ONNX");
    EXPECT_FALSE(piper_voice_in_folder(folder));
    fs::rename(folder / "model.ONNX", folder / "model.onnx");
    fs::remove(voices.path / "espeak-ng-data" / "phontab");
    EXPECT_FALSE(piper_voice_in_folder(folder));
}

}  // namespace
}  // namespace brelin::voices
