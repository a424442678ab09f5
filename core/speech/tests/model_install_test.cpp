/*
 * Checks what happens when a model file already on disk is added to a speech or voice folder. A
 * speech file is judged by its first bytes, a voice by the contents of its archive, and an
 * accepted one gets a new id, an entry in added.json and its files in the folder. Names and
 * languages come partly from the header and partly from the file name. For refused files the tests
 * look at the folder as well as the error, since a failed add must leave neither an entry nor
 * model files.
 */
#include "core/speech/model_install.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/speech/tests/test_files.hpp"
#include "core/speech/transfer.hpp"
#include "core/tests/temp_env.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

// Builds the start of a Whisper file: the ggml magic as it lies on disk in little-endian order,
// then the vocabulary size with its lowest byte first, then 100 filler bytes, 108 in all. For
// 51864, which is 0xCA98, the four bytes are 98 CA 00 00.
std::string ggml_head(std::uint32_t vocabulary) {
    std::string head = "lmgg";
    for (int i = 0; i < 4; ++i) head += static_cast<char>((vocabulary >> (8 * i)) & 0xFF);
    return head + std::string(100, '\x01');
}

// Directory iteration has no set order, so the names are sorted before they are compared.
// Subfolders are listed but not entered.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

class AddModelFile : public ::testing::Test {
  protected:
    brelin::testing::TempDir temp;
    ModelDir speech{temp.path() / "speech", ModelKind::speech};
    ModelDir voices{temp.path() / "voices", ModelKind::voice};
};

TEST_F(AddModelFile, WhisperModelsByTheirFirstBytes) {
    struct Case {
        std::string name;
        std::string bytes;
        std::expected<std::string, std::string> languages;
    };
    // Vocabulary 51864 means English alone; 51865 and 51866 mean multilingual. The refusals cover
    // a vocabulary of 0, a file that ends after the magic, and a wrong magic. The last keeps a
    // good vocabulary, so the magic alone must be what refuses it.
    for (const Case& c : {
             Case{"ggml-tiny.en_q5.bin", ggml_head(51864), std::string("en")},
             Case{"ggml-tiny_q5.bin", ggml_head(51865), std::string("multilingual")},
             Case{"big.bin", ggml_head(51866), std::string("multilingual")},
             Case{"zero.bin", ggml_head(0), std::unexpected(std::string(kNotWhisperModel))},
             Case{"short.bin", "lmgg", std::unexpected(std::string(kNotWhisperModel))},
             Case{"gguf.bin", "GGUF" + ggml_head(51865).substr(4),
                  std::unexpected(std::string(kNotWhisperModel))},
         }) {
        SCOPED_TRACE(c.name);
        const fs::path chosen = temp.path() / "in" / c.name;
        write_text(chosen, c.bytes);
        auto added = add_model_file(speech, chosen);
        if (!c.languages) {
            EXPECT_EQ(added, std::unexpected(c.languages.error()));
            continue;
        }
        ASSERT_TRUE(added) << added.error();
        EXPECT_EQ(added->languages, *c.languages);
        EXPECT_EQ(added->size, c.bytes.size());
        EXPECT_TRUE(added->id.starts_with("added-"));
        EXPECT_TRUE(fs::exists(speech.path / (added->id + ".bin")));
        // The returned entry has to equal the one read back by its id, so callers can use it
        // without another lookup.
        EXPECT_EQ(find_entry(speech, added->id), added.value());
    }
    // Three of the six cases are accepted, and they keep the order in which they were added.
    EXPECT_EQ(read_added(speech).size(), 3u);
    // The name is the file name without its ending and with the underscore turned into a space.
    EXPECT_EQ(read_added(speech)[0].name, "ggml-tiny.en q5");
    // Refused files leave neither an entry nor a file.
    EXPECT_EQ(listing(speech.path).size(), 4u);
}

TEST_F(AddModelFile, AFileThatIsNotAWhisperModelLeavesNothing) {
    const fs::path chosen = temp.path() / "notes.txt";
    write_text(chosen, "hello, this is not a model");
    EXPECT_EQ(add_model_file(speech, chosen), std::unexpected(std::string(kNotWhisperModel)));
    // The list file itself stays behind, with no entries in it.
    EXPECT_EQ(listing(speech.path), std::vector<std::string>{"added.json"});
    EXPECT_TRUE(read_added(speech).empty());
}

TEST_F(AddModelFile, FilesThatCannotBeAdded) {
    EXPECT_EQ(add_model_file(speech, temp.path() / "missing.bin"),
              std::unexpected(std::string("Could not read the file: No such file or directory")));
    EXPECT_EQ(add_model_file(speech, temp.path()),
              std::unexpected(std::string("Could not read the file: not a regular file")));
    {
        // The cap of 50 bytes lies below the 108 bytes that ggml_head makes, so a file with a good
        // header is refused for its size.
        ScopedSpeechSeam seam("", "", SpeechLimits{.max_model_bytes = 50});
        write_text(temp.path() / "large.bin", ggml_head(51865));
        EXPECT_EQ(add_model_file(speech, temp.path() / "large.bin"),
                  std::unexpected(std::string(kModelTooLarge)));
    }
    write_text(temp.path() / "voice.txt", "plain text");
    EXPECT_EQ(add_model_file(voices, temp.path() / "voice.txt"),
              std::unexpected(std::string(kNotPiperVoice)));
    EXPECT_TRUE(read_added(voices).empty());
    // Whether added.json exists after this refusal is left open; no other file may be there.
    EXPECT_TRUE(fs::is_empty(voices.path) || listing(voices.path) == std::vector<std::string>{"added.json"});
}

TEST_F(AddModelFile, AnArchiveWithoutAVoiceIsRemovedAgain) {
    // The file name has the full form of a Piper voice, so the refusal has to come from the
    // contents, a lone readme.
    const fs::path chosen = temp.path() / "vits-piper-en_US-x-medium.tar.bz2";
    ASSERT_TRUE(voices::testing::make_archive(temp.path(), chosen,
                                              R"([("top/readme", "file", "no voice", 0o644, 0)])"));
    EXPECT_EQ(add_model_file(voices, chosen), std::unexpected(std::string(kNotPiperVoice)));
    EXPECT_TRUE(read_added(voices).empty());
    EXPECT_EQ(listing(voices.path), std::vector<std::string>{"added.json"});
}

TEST_F(AddModelFile, APiperArchiveIsInstalledWithItsLanguage) {
    // The file name supplies both texts checked below: en_GB becomes the language en-GB, and x_y
    // becomes "Piper X Y", with the closing "medium" dropped.
    const fs::path chosen = temp.path() / "vits-piper-en_GB-x_y-medium.tar.bz2";
    ASSERT_TRUE(voices::testing::make_archive(temp.path(), chosen, R"([
        ("vits-piper-en_GB-x_y-medium/en_GB-x_y-medium.onnx", "file", "\x08 sample_rate language", 0o644, 0),
        ("vits-piper-en_GB-x_y-medium/tokens.txt", "file", "a 1\n", 0o644, 0),
        ("vits-piper-en_GB-x_y-medium/espeak-ng-data/phontab", "file", "p", 0o644, 0),
    ])"));
    auto added = add_model_file(voices, chosen);
    ASSERT_TRUE(added) << added.error();
    EXPECT_EQ(added->name, "Piper X Y");
    EXPECT_EQ(added->languages, "en-GB");
    // The phoneme data ends up directly in the voices folder, not just inside the folder of this
    // voice.
    EXPECT_TRUE(fs::exists(voices.path / "espeak-ng-data" / "phontab"));
}

}  // namespace
}  // namespace brelin::speech
