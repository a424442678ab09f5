// The sherpa-onnx binding: on a stub library that records what reaches it, and on the real 2.0.3 library
// (with the real espeak-ng phonemizer and a Piper voice made at test time).

#include "core/voices/sherpa_tts.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"
#include "core/voices/espeak_phonemizer.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;
using brelin::testing::TempDir;
using speech::testing::write_text;

// The stub's own calls, found in the copy the binding opened.
struct Stub {
    // Opening a library that is already loaded returns the same copy with one more reference, so
    // these functions act on the very record the binding writes to.
    Stub() : handle(dlopen(BRELIN_SHERPA_STUB, RTLD_NOW | RTLD_LOCAL)) {
        take_log = reinterpret_cast<const char* (*)()>(dlsym(handle, "StubTakeLog"));
        set_samples = reinterpret_cast<void (*)(const float*, std::int32_t, std::int32_t)>(
            dlsym(handle, "StubSetSamples"));
        set_lang = reinterpret_cast<void (*)(const char*)>(dlsym(handle, "StubSetLang"));
    }
    // Gives up only this reference; the library stays loaded while the binding still holds its
    // own.
    ~Stub() { dlclose(handle); }
    // Taking the log also empties it, so each call returns just what was recorded since the one
    // before.
    std::string log() const { return take_log(); }

    void* handle;
    const char* (*take_log)();
    void (*set_samples)(const float*, std::int32_t, std::int32_t);
    void (*set_lang)(const char*);
};

// Opens the stub both ways, through the binding and directly, and gives every test the same start:
// an empty log, no language and one sample at 22050 Hz.
class SherpaStub : public ::testing::Test {
  protected:
    SherpaStub() {
        auto opened = open_sherpa_library(BRELIN_SHERPA_STUB);
        EXPECT_TRUE(opened) << (opened ? "" : opened.error());
        library = *opened;
        // If the stub stayed loaded after an earlier test, its record would still hold that test's
        // lines and answers.
        stub.log();
        stub.set_lang(nullptr);
        const float samples[] = {0.5f};
        stub.set_samples(samples, 1, 22050);
    }
    Stub stub;
    std::shared_ptr<TtsLibrary> library;
};

TEST_F(SherpaStub, EachKindsConfigurationReachesTheLibraryField_by_field) {
    EngineConfig kokoro;
    kokoro.kokoro_model = "/v/k/model.int8.onnx";
    kokoro.kokoro_voices = "/v/k/voices.bin";
    kokoro.kokoro_tokens = "/v/k/tokens.txt";
    kokoro.kokoro_dict = "/v/k/dict";
    kokoro.kokoro_lexicon = "/v/k/lexicon-us-en.txt,/v/k/lexicon-zh.txt";
    kokoro.rule_fsts = "/v/k/date-zh.fst,/v/k/phone-zh.fst,/v/k/number-zh.fst";
    kokoro.threads = 6;
    // The engine is a temporary that dies at the end of this statement, which is why the expected
    // log already ends with "destroy".
    ASSERT_NE(library->create(kokoro), nullptr);
    EXPECT_EQ(
        stub.log(),
        "create vits=(null),(null),(null),(null),(null) scales=0.667000,0.800000,1.000000 threads=6 debug=0 "
        "provider=(null) kokoro=/v/k/model.int8.onnx,/v/k/voices.bin,/v/k/tokens.txt,(null),/v/k/dict,"
        "/v/k/lexicon-us-en.txt,/v/k/lexicon-zh.txt,(null) length=1.000000 "
        "fsts=/v/k/date-zh.fst,/v/k/phone-zh.fst,/v/k/number-zh.fst sentences=0 fars=(null) "
        "silence=0.000000\ndestroy\n");

    // Only the Piper fields are set. The options left empty must arrive as null pointers, not as
    // empty strings, while the scales keep the same defaults as for Kokoro.
    EngineConfig piper;
    piper.vits_model = "/v/p/en.onnx";
    piper.vits_tokens = "/v/p/tokens.txt";
    piper.threads = 2;
    ASSERT_NE(library->create(piper), nullptr);
    EXPECT_EQ(
        stub.log(),
        "create vits=/v/p/en.onnx,(null),/v/p/tokens.txt,(null),(null) scales=0.667000,0.800000,1.000000 "
        "threads=2 debug=0 provider=(null) kokoro=(null),(null),(null),(null),(null),(null),(null) "
        "length=1.000000 fsts=(null) sentences=0 fars=(null) silence=0.000000\ndestroy\n");

    // The stub answers null for this path, and the binding must pass that on as no engine instead
    // of wrapping it.
    piper.vits_model = "/v/p/refuse.onnx";
    EXPECT_EQ(library->create(piper), nullptr);
}

TEST_F(SherpaStub, GenerationValuesSamplesAndLanguage) {
    EngineConfig config;
    config.kokoro_model = "/m";
    auto engine = library->create(config);
    ASSERT_NE(engine, nullptr);
    // Drops the creation line, so the next log taken holds the generation alone.
    stub.log();
    EXPECT_EQ(engine->language(), std::nullopt);
    stub.set_lang("en-us");
    EXPECT_EQ(engine->language(), "en-us");

    // 1.5 lies outside the usual range of -1 to 1 and must come back unchanged: the engine hands
    // over raw floats without clipping.
    const float samples[] = {1.5f, -1.0f, 0.99999f};
    stub.set_samples(samples, 3, 24000);
    // The text, speed and speaker come from the caller; the silence of 0.2, the 5 steps and the
    // "{}" in the log are supplied by the binding.
    auto audio = engine->generate(Generation{"I have three apples", 2.0f, 3, {}});
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->samples, (std::vector<float>{1.5f, -1.0f, 0.99999f}));
    EXPECT_EQ(audio->sample_rate, 24000);
    EXPECT_EQ(
        stub.log(),
        "generate text=I have three apples silence=0.200000 speed=2.000000 sid=3 reference=1,0,0,(null) "
        "steps=5 extra={} phonemes=0 tokens=1,0 callback=1\n");

    // With phonemes the text is empty. The two sentences are flattened into one array with the
    // lengths 3 and 1, which the stub prints as [ab.][c].
    ASSERT_TRUE(engine->generate(Generation{"", 1.0f, 0, {U"ab.", U"c"}}));
    EXPECT_EQ(stub.log(),
              "generate text= silence=0.200000 speed=1.000000 sid=0 reference=1,0,0,(null) steps=5 extra={} "
              "phonemes=2[ab.][c] tokens=1,0 callback=1\n");

    EXPECT_FALSE(engine->generate(Generation{"fail", 1.0f, 0, {}}));
    // No samples is a valid answer, unlike the failure just above, so the result must exist and be
    // empty.
    stub.set_samples(nullptr, 0, 16000);
    auto silent = engine->generate(Generation{"quiet", 1.0f, 0, {}});
    ASSERT_TRUE(silent);
    EXPECT_TRUE(silent->samples.empty());
    // Releasing the engine must reach the library's destroy function; otherwise each dropped voice
    // would leave its model in memory.
    engine.reset();
    EXPECT_NE(stub.log().find("destroy"), std::string::npos);
}

TEST_F(SherpaStub, AMissingOrIncompleteLibraryIsAnError) {
    EXPECT_FALSE(open_sherpa_library("/nonexistent/libsherpa-onnx-c-api.so"));
    // The maths library loads well but has none of the needed functions, so this reaches the
    // symbol check, where the call above fails at loading.
    auto not_sherpa = open_sherpa_library("libm.so.6");
    ASSERT_FALSE(not_sherpa);
    EXPECT_EQ(not_sherpa.error(), "libm.so.6 lacks a function the voices need");
}

// What the library writes to standard error while `work` runs.
template <typename Fn>
std::string captured_complaint(Fn work) {
    // Redirects the descriptor itself, not a C++ stream, so it also catches what another library
    // writes through its own buffers.
    TempDir dir;
    const fs::path file = dir.path() / "stderr";
    // Sends text already buffered to the real standard error before the switch; without this it
    // could end up in the captured file.
    fflush(stderr);
    const int saved = dup(2);
    const int out = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 2);
    close(out);
    work();
    // Must come before descriptor 2 is restored, or buffered complaints would go to the terminal
    // and be missing from the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    return speech::testing::read_text(file);
}

TEST(SherpaLibrary, TheRealLibraryRefusesMissingModelsNamingTheOption) {
    auto opened = open_sherpa_library(BRELIN_SHERPA_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    TempDir dir;
    write_text(dir.path() / "present.txt", "x");
    const std::string present = (dir.path() / "present.txt").string();
    struct Case {
        std::string option;
        EngineConfig config;
    };
    // Takes a pointer to the member to break. All the paths first name a file that exists, then
    // the chosen one is overwritten, so exactly one option is at fault and the complaint must name
    // it.
    auto kokoro = [&](std::string EngineConfig::*missing) {
        EngineConfig config;
        config.kokoro_model = config.kokoro_voices = config.kokoro_tokens = present;
        config.*missing = (dir.path() / "missing-file").string();
        return config;
    };
    auto vits = [&](std::string EngineConfig::*missing) {
        EngineConfig config;
        config.vits_model = config.vits_tokens = present;
        config.*missing = (dir.path() / "missing-file").string();
        return config;
    };
    const Case cases[] = {{"--kokoro-model", kokoro(&EngineConfig::kokoro_model)},
                          {"--kokoro-voices", kokoro(&EngineConfig::kokoro_voices)},
                          {"--vits-model", vits(&EngineConfig::vits_model)},
                          {"--vits-tokens", vits(&EngineConfig::vits_tokens)}};
    for (const Case& c : cases) {
        // Declared outside the lambda because captured_complaint returns only the text; the engine
        // has to be carried out by reference.
        std::unique_ptr<TtsEngine> engine;
        const std::string complaint = captured_complaint([&] { engine = (*opened)->create(c.config); });
        EXPECT_EQ(engine, nullptr) << c.option;
        EXPECT_NE(complaint.find(c.option), std::string::npos) << complaint;
        EXPECT_NE(complaint.find("missing-file"), std::string::npos) << complaint;
    }
}

TEST(SherpaLibrary, AMissingModelAnswersItCannotBeLoaded) {
    auto opened = open_sherpa_library(BRELIN_SHERPA_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    TempDir dir;
    const fs::path kokoro = dir.path() / "kokoro";
    // The file exists but is no ONNX model, and nothing else is in the folder. The caller must get
    // the fixed message, not the library's own complaint.
    write_text(kokoro / "model.onnx", "not a model");
    VoiceCache cache(*opened, std::make_shared<speech::testing::FakePhonemizer>());
    std::expected<SpokenAudio, std::string> said;
    // The captured text is ignored here; the call just keeps the library's complaints out of the
    // test output.
    captured_complaint([&] { said = cache.synthesize(kokoro, "kokoro", "af_heart", "hi", 1.0f); });
    EXPECT_EQ(said.error(), "Could not load the voice model.");
}

// A whole synthesis through the real library: our declarations of its structures must carry the phonemes,
// the scales and the speed to the model, and bring its sound and rate back.
TEST(SherpaLibrary, TheRealLibrarySpeaksWithAPiperVoice) {
    auto opened = open_sherpa_library(BRELIN_SHERPA_LIBRARY);
    ASSERT_TRUE(opened) << opened.error();
    TempDir dir;
    const fs::path voices = dir.path() / "voices";
    const std::string id = "piper-en-us-ljspeech";
    const fs::path folder = voices / id;
    fs::create_directories(folder);
    ASSERT_TRUE(
        testing::make_piper_voice(dir.path(), folder / "en_US-ljspeech-medium.onnx", folder / "tokens.txt"));
    // Debian's phoneme data, as the voices folder shares it between Piper voices.
    fs::create_directory_symlink("/usr/lib/x86_64-linux-gnu/espeak-ng-data", voices / "espeak-ng-data");
    VoiceCache cache(*opened, espeak_phonemizer());
    // Both rounds use the same cache, so the speed must take effect for each synthesis and not
    // only when the voice is first loaded.
    for (const float speed : {1.0f, 2.0f}) {
        SCOPED_TRACE(speed);
        std::expected<SpokenAudio, std::string> said;
        captured_complaint([&] { said = cache.synthesize(folder, id, id, "Hello world", speed); });
        ASSERT_TRUE(said) << said.error();
        EXPECT_EQ(said->sample_rate, 22050);
        const std::vector<std::int16_t>& samples = said->samples;
        // 400 rounds of the token ids (Piper's start mark, a blank between phonemes, its end mark), then the
        // scales the model was given: noise 0.667, length 1 / speed, noise width 0.8.
        ASSERT_GT(samples.size(), 400u * 10 + 3);
        // The check above guarantees more than 4003 samples, so this unsigned subtraction cannot
        // wrap. What remains is the row of token ids, repeated 400 times by the fixture model.
        const std::size_t n = samples.size() - 3;
        EXPECT_EQ(n % 400, 0u);
        // A difference of one step is allowed for rounding on the way from float to 16 bits.
        EXPECT_NEAR(samples[n], pcm_sample(0.667f), 1);
        // Speed reaches the model inverted, as a length: speed 2 must show up as 0.5.
        EXPECT_NEAR(samples[n + 1], pcm_sample(1.0f / speed), 1);
        EXPECT_NEAR(samples[n + 2], pcm_sample(0.8f), 1);
        // The start mark (id 1), a blank (id 0), then espeak's first phoneme of "hello", h (id 72).
        EXPECT_NEAR(samples[0], pcm_sample(0.5f * std::sin(1.0f)), 1);
        // The sine of id 0 is exactly 0, so no tolerance is needed.
        EXPECT_EQ(samples[1], 0);
        // The fixture numbers its signs from 4, starting at "!". "h" is 71 places further on, less
        // the three skipped marks "$", "^" and "_", which makes 4 + 68 = 72.
        EXPECT_NEAR(samples[2], pcm_sample(0.5f * std::sin(72.0f)), 1);
        // Sound, not silence: every phoneme's id is heard (the blanks between them are the quiet half).
        const auto loud =
            std::count_if(samples.begin(), samples.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
        // Blanks make up about half of the row, so a quarter leaves room for phonemes whose sine
        // happens to be small.
        EXPECT_GT(static_cast<std::size_t>(loud), n / 4);
    }
}

}  // namespace
}  // namespace brelin::voices
