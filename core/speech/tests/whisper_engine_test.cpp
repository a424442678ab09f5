// The real whisper.cpp on tiny random-weight models made by tiny_whisper.py, and on a real model when
// MOXALT_TEST_WHISPER_MODEL names one.

#include "base/tests/build_paths.hpp"
#include "core/speech/whisper_engine.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/unicode.hpp"
#include "core/speech/engine_cache.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using brelin::testing::TempDir;
using speech::testing::read_text;
using speech::testing::write_text;

const fs::path kGenerator = build_paths::source_dir() / "core/speech/tests/tiny_whisper.py";

// The two tiny models, made once for the whole suite.
class WhisperEngine : public ::testing::Test {
  protected:
    // Needs python3, espeak-ng and sox. The first command that fails ends the setup with a failed
    // assertion.
    static void SetUpTestSuite() {
        folder_ = new TempDir();
        // Whisper tells the two kinds of model apart by vocabulary size: 51865 tokens make a
        // multilingual model, 51864 an English one.
        for (const auto& [name, vocab] : {std::pair{"multi.bin", 51865}, std::pair{"english.bin", 51864}}) {
            const std::string command = "/usr/bin/python3 '" + kGenerator.string() + "' '" +
                                        (folder_->path() / name).string() + "' " + std::to_string(vocab);
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
        // espeak-ng's "hello world", made 16 kHz mono 16-bit by sox.
        const fs::path wav = folder_->path() / "hello.wav";
        const fs::path raw = folder_->path() / "hello.raw";
        // "&&" runs sox only after espeak-ng has succeeded, so a failure of either gives a
        // non-zero status.
        const std::string speak = "espeak-ng -w '" + wav.string() + "' 'hello world' && sox '" +
                                  wav.string() + "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                                  raw.string() + "'";
        ASSERT_EQ(std::system(speak.c_str()), 0);
        const std::string bytes = read_text(raw);
        // Raw output has no header, so two bytes are one sample: 32,000 bytes would give 16,000
        // samples, one second of sound.
        hello_ = new std::vector<std::int16_t>(bytes.size() / 2);
        std::memcpy(hello_->data(), bytes.data(), hello_->size() * 2);
    }
    // delete accepts null, so this also works when the setup stopped before both were made.
    static void TearDownTestSuite() {
        delete folder_;
        delete hello_;
    }
    static fs::path model(const char* name) { return folder_->path() / name; }

    static TempDir* folder_;
    static std::vector<std::int16_t>* hello_;
};
TempDir* WhisperEngine::folder_ = nullptr;
std::vector<std::int16_t>* WhisperEngine::hello_ = nullptr;

TEST_F(WhisperEngine, TinyModelsLoadAndTellTheirLanguages) {
    auto multi = whisper_engine()->load(model("multi.bin"));
    ASSERT_TRUE(multi) << multi.error();
    EXPECT_TRUE((*multi)->multilingual());
    EXPECT_TRUE((*multi)->knows_language("de"));
    EXPECT_FALSE((*multi)->knows_language("xx"));
    auto english = whisper_engine()->load(model("english.bin"));
    ASSERT_TRUE(english) << english.error();
    EXPECT_FALSE((*english)->multilingual());
}

// Random weights give no meaningful words, so the checks are on the form of the result: valid
// UTF-8, no line break, some language named.
TEST_F(WhisperEngine, SpokenWordsBecomeOneLineOfText) {
    ASSERT_GT(hello_->size(), 8000u);
    SttCache cache(whisper_engine(), {}, 1);
    auto heard = cache.transcribe(model("multi.bin"), *hello_, std::nullopt, std::string("a greeting"));
    ASSERT_TRUE(heard) << heard.error();
    EXPECT_TRUE(valid_utf8(heard->text));
    EXPECT_EQ(heard->text.find('\n'), std::string::npos);
    EXPECT_FALSE(heard->lang.empty());
    EXPECT_EQ(cache.transcribe(model("multi.bin"), *hello_, "xx", std::nullopt).error(),
              "Not a language Whisper knows: xx");
    // An English model neither refuses the "fr" asked for nor uses it: the result says "en".
    auto english = cache.transcribe(model("english.bin"), *hello_, "fr", std::nullopt);
    ASSERT_TRUE(english) << english.error();
    EXPECT_EQ(english->lang, "en");
}

TEST_F(WhisperEngine, DamagedFilesAreRefusedBeforeTheLibraryReadsThem) {
    const std::string good = read_text(model("multi.bin"));
    const fs::path junk = model("junk.bin");
    // The first four bytes stay as they were, so the file still opens like a model and is refused
    // for its header values.
    write_text(junk, good.substr(0, 4) + std::string(4096, '\xFF'));
    const fs::path cut = model("cut.bin");
    // The header stays whole; the missing 1000 bytes are taken from the tensor data at the end.
    write_text(cut, good.substr(0, good.size() - 1000));
    const fs::path longer = model("longer.bin");
    // A single byte too many is refused as well, although every tensor is complete.
    write_text(longer, good + "x");
    // One cache serves all three files, and loaded_file() after each shows that a refused file
    // leaves nothing loaded.
    SttCache cache(whisper_engine());
    // A tenth of a second of silence at 16 kHz; its content does not matter, since loading fails
    // first.
    const std::vector<std::int16_t> samples(1600, 0);
    for (const fs::path& file : {junk, cut, longer}) {
        auto heard = cache.transcribe(file, samples, std::nullopt, std::nullopt);
        ASSERT_FALSE(heard) << file;
        EXPECT_TRUE(heard.error().starts_with("Could not load the speech model: ")) << heard.error();
        EXPECT_EQ(cache.loaded_file(), std::nullopt);
    }
    EXPECT_EQ(check_whisper_file(junk).error(), "its header values are out of bounds");
    EXPECT_EQ(check_whisper_file(cut).error(), "the file ends inside a tensor");
    EXPECT_TRUE(check_whisper_file(model("multi.bin")));
}

TEST_F(WhisperEngine, ARealModelHearsTheWords) {
    const char* named = std::getenv("MOXALT_TEST_WHISPER_MODEL");
    // An empty variable counts as unset.
    if (named == nullptr || *named == '\0')
        GTEST_SKIP() << "skipped: MOXALT_TEST_WHISPER_MODEL names no model";
    SttCache cache(whisper_engine());
    auto heard = cache.transcribe(named, *hello_, "en", std::nullopt);
    ASSERT_TRUE(heard) << heard.error();
    std::string lower = heard->text;
    // std::tolower is undefined for negative values, which a plain char can hold for the bytes of
    // non-ASCII text.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find("hello"), std::string::npos) << heard->text;
    EXPECT_NE(lower.find("world"), std::string::npos) << heard->text;
}

// Under `taskset` or a container's cpuset the machine reports all its processors, but the engines' threads
// spin on the few this program may use: eight threads on two processors ran a 30 s recognition seven times
// slower than two.
TEST(EngineThreads, AreTheProcessorsTheProgramMayUseAtMostEight) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    // Process id 0 means the calling thread.
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    // The loop ends because a running thread has at least one processor in its mask.
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    // With 2 processors allowed the answer is 2, with 16 it is 8.
    EXPECT_EQ(engine_threads(), std::min(CPU_COUNT(&mine), 8));
    int limited = 0;
    // On Linux the affinity belongs to a thread, so the limit is set on one that ends here and the
    // test's own thread keeps its processors. join() comes before `limited` is read; if setting
    // the affinity fails, it stays 0.
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        limited = engine_threads();
    }).join();
    EXPECT_EQ(limited, 1);
}

}  // namespace
}  // namespace brelin::speech
