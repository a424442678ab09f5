/*
 * Drives VoiceCache with a fake engine, a fake phonemizer and a clock set by hand, so that no real
 * model is needed. The fixture lays out voice folders in a temporary directory and sends text
 * through the cache; the tests then read what the fakes recorded, such as engine configurations,
 * generated text and phonemizer calls. Tests also change fields of the fakes between calls to
 * provoke failures or other answers. Two further tests cover the voice list and the removal of
 * shared phoneme data.
 */
#include "core/voices/synthesis.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;
using brelin::testing::TempDir;
using speech::testing::eventually;
using speech::testing::FakePhonemizer;
using speech::testing::FakeTts;
using speech::testing::ManualClock;
using speech::testing::write_text;

// Serves both as the folder name and as the id of the one voice in that folder.
const std::string kPiper = "piper-en-us-ljspeech";

// GoogleTest builds a new fixture for each test, so files removed and counts raised in one test do
// not reach the next.
class Synthesis : public ::testing::Test {
  protected:
    // The model files hold a single letter, as the fake engine never needs a real model. Kokoro
    // gets both the int8 and the full model so that a test can remove one and watch the choice
    // change. The espeak-ng-data folder lies beside the voice folders, since it is shared by the
    // Piper voices and not part of one.
    Synthesis() {
        kokoro = dir.path() / "kokoro-int8";
        write_text(kokoro / "model.int8.onnx", "m");
        write_text(kokoro / "model.onnx", "m");
        piper = dir.path() / kPiper;
        write_text(piper / "en_US-ljspeech-medium.onnx", "m");
        write_text(piper / "tokens.txt", "t");
        write_text(dir.path() / "espeak-ng-data" / "phontab", "p");
    }
    // The model id is the folder's own name. A string_view carries its length, so text with a zero
    // byte inside reaches the cache whole.
    std::expected<SpokenAudio, std::string> say(const fs::path& folder, std::string_view voice,
                                                std::string_view text, float speed = 1.0f) {
        return cache.synthesize(folder, folder.filename().string(), voice, text, speed);
    }

    // The order of the members matters: cache is built from tts, phonemizer and clock and must be
    // declared after them. Destruction runs in reverse, so the cache goes first, while the clock
    // and the directory still exist.
    TempDir dir;
    fs::path kokoro;
    fs::path piper;
    ManualClock clock;
    std::shared_ptr<FakeTts> tts = std::make_shared<FakeTts>();
    std::shared_ptr<FakePhonemizer> phonemizer = std::make_shared<FakePhonemizer>();
    VoiceCache cache{tts, phonemizer, clock.options()};
};

// The position in the list is not the speaker number the engine needs: af_heart comes first but is
// speaker 3, and bf_emma at index 19 is speaker 21. Both the order and the numbers are therefore
// pinned.
TEST_F(Synthesis, TheKokoroVoices) {
    const std::vector<Voice> voices = model_voices(kokoro, "kokoro");
    ASSERT_EQ(voices.size(), 35u);
    const std::vector<std::pair<std::string, std::int32_t>> expected_order = {
        {"af_heart", 3}, {"af_alloy", 0}, {"af_aoede", 1}, {"af_bella", 2}, {"af_jessica", 4}};
    for (std::size_t i = 0; i < expected_order.size(); ++i) {
        EXPECT_EQ(voices[i].id, expected_order[i].first);
        EXPECT_EQ(voices[i].speaker, expected_order[i].second);
    }
    EXPECT_EQ(voices[0],
              (Voice{"af_heart", "Kokoro Heart", "en-US", "kokoro", 3, true, VoiceKind::KokoroEnUs}));
    EXPECT_EQ(voices[18],
              (Voice{"am_puck", "Kokoro Puck", "en-US", "kokoro", 18, false, VoiceKind::KokoroEnUs}));
    EXPECT_EQ(voices[19],
              (Voice{"bf_emma", "Kokoro Emma", "en-GB", "kokoro", 21, true, VoiceKind::KokoroEnGb}));
    EXPECT_EQ(voices[20].id, "bf_alice");
    EXPECT_EQ(voices[27],
              (Voice{"zf_xiaoxiao", "Kokoro Xiaoxiao", "zh-CN", "kokoro", 47, true, VoiceKind::KokoroZh}));
    EXPECT_EQ(voices[34],
              (Voice{"zm_yunyang", "Kokoro Yunyang", "zh-CN", "kokoro", 52, false, VoiceKind::KokoroZh}));
    // Heart, Emma and Xiaoxiao are checked as defaults above; the count proves that no other voice
    // is marked as well, which leaves one default for each Kokoro kind.
    int defaults = 0;
    for (const Voice& v : voices) defaults += v.is_default ? 1 : 0;
    EXPECT_EQ(defaults, 3);
    // The expected name is taken from the result itself, so this pins the other fields and leaves
    // the display name free.
    EXPECT_EQ(model_voices(piper, kPiper),
              (std::vector<Voice>{{kPiper, model_voices(piper, kPiper)[0].name, "en-US", "piper", 0, true,
                                   VoiceKind::Piper}}));
    EXPECT_TRUE(model_voices(dir.path() / "added-000000000000", "added-000000000000").empty());
}

TEST_F(Synthesis, EachKindsEngineConfiguration) {
    ASSERT_TRUE(say(kokoro, "af_heart", "hi"));
    ASSERT_TRUE(say(kokoro, "bf_emma", "hi"));
    ASSERT_TRUE(say(kokoro, "zf_xiaoxiao", "hi"));
    ASSERT_TRUE(say(piper, kPiper, "hi"));
    // Four kinds of voice need four engines, recorded in the order of the calls above, so the
    // index into configs matches the call.
    ASSERT_EQ(tts->configs.size(), 4u);
    const std::string k = kokoro.string() + "/";
    EngineConfig us;
    us.kokoro_model = k + "model.int8.onnx";
    us.kokoro_voices = k + "voices.bin";
    us.kokoro_tokens = k + "tokens.txt";
    us.kokoro_dict = k + "dict";
    us.kokoro_lexicon = k + "lexicon-us-en.txt," + k + "lexicon-zh.txt";
    us.threads = speech::engine_threads();
    EXPECT_EQ(tts->configs[0], us);
    EngineConfig gb = us;
    gb.kokoro_lexicon = k + "lexicon-gb-en.txt," + k + "lexicon-zh.txt";
    EXPECT_EQ(tts->configs[1], gb);
    // Chinese keeps the lexicons of the American voices and adds the rule files for dates, phone
    // numbers and numbers; the English kinds leave rule_fsts empty.
    EngineConfig zh = us;
    zh.rule_fsts = k + "date-zh.fst," + k + "phone-zh.fst," + k + "number-zh.fst";
    EXPECT_EQ(tts->configs[2], zh);
    EngineConfig vits;
    vits.vits_model = piper.string() + "/en_US-ljspeech-medium.onnx";
    vits.vits_tokens = piper.string() + "/tokens.txt";
    vits.threads = speech::engine_threads();
    EXPECT_EQ(tts->configs[3], vits);

    // Without the int8 file the full model is taken.
    fs::remove(kokoro / "model.int8.onnx");
    // The new path shows that the model file is looked up again when an engine is loaded, not
    // remembered from the first load.
    ASSERT_TRUE(say(kokoro, "af_heart", "hi"));
    EXPECT_EQ(tts->configs.back().kokoro_model, k + "model.onnx");
}

// The speaker is passed with each generation, so af_heart and am_adam (speaker 11) share an
// engine. bf_emma needs another lexicon, which is part of the engine's configuration, and so a
// second engine.
TEST_F(Synthesis, OneEngineForOneKindOfOneFolder) {
    ASSERT_TRUE(say(kokoro, "af_heart", "one"));
    ASSERT_TRUE(say(kokoro, "am_adam", "two"));
    EXPECT_EQ(tts->created(), 1);
    EXPECT_EQ(tts->last_generation().speaker, 11);
    ASSERT_TRUE(say(kokoro, "bf_emma", "three"));
    EXPECT_EQ(tts->created(), 2);
}

// English Kokoro voices get normalized text, while Chinese Kokoro and Piper get the digits as
// written. Piper's text goes to the phonemizer, and the engine receives phonemes with an empty
// text.
TEST_F(Synthesis, TheTextEachKindReceives) {
    ASSERT_TRUE(say(kokoro, "af_heart", "I have 3 apples"));
    EXPECT_EQ(tts->last_generation().text, "I have three apples");
    ASSERT_TRUE(say(kokoro, "bm_george", "I have 3 apples"));
    EXPECT_EQ(tts->last_generation().text, "I have three apples");
    ASSERT_TRUE(say(kokoro, "zf_xiaoxiao", "I have 3 apples"));
    EXPECT_EQ(tts->last_generation().text, "I have 3 apples");
    EXPECT_TRUE(tts->last_generation().phonemes.empty());
    // The explicit length is needed because a string built from a plain literal would end at the
    // zero byte. The byte becomes a space.
    ASSERT_TRUE(say(kokoro, "af_heart", std::string("a\0b", 3)));
    EXPECT_EQ(tts->last_generation().text, "a b");

    tts->language = "en-us";
    // The length 21 is the 20 visible characters plus the zero byte, which turns into the space
    // after "Yes".
    ASSERT_TRUE(say(piper, kPiper, std::string("I have 3 apples. Yes\0", 21)));
    EXPECT_EQ(phonemizer->texts.back(), "I have 3 apples. Yes ");
    EXPECT_EQ(phonemizer->languages.back(), "en-us");
    EXPECT_EQ(phonemizer->initialized, std::vector<fs::path>{dir.path() / "espeak-ng-data"});
    const Generation piper_generation = tts->last_generation();
    EXPECT_EQ(piper_generation.text, "");
    EXPECT_EQ(piper_generation.phonemes, (std::vector<std::u32string>{U"I have 3 apples.", U" Yes "}));
    // Without a language from the engine, the voice's own in lower case.
    tts->language.reset();
    ASSERT_TRUE(say(piper, kPiper, "hi"));
    EXPECT_EQ(phonemizer->languages.back(), "en-us");
    // The second Piper call reuses the phonemizer already initialized.
    EXPECT_EQ(phonemizer->initialized.size(), 1u);
}

TEST_F(Synthesis, LengthsSpeedsAndSamples) {
    std::string longest;
    for (int i = 0; i < 2000; ++i) longest += "\u00E9";
    EXPECT_TRUE(say(kokoro, "af_heart", longest));
    EXPECT_EQ(say(piper, kPiper, longest + "\u00E9").error(), "The text is too long to say at once.");
    EXPECT_EQ(say(kokoro, "af_heart", longest + "a").error(), "The text is too long to say at once.");

    // Text with nothing to pronounce succeeds with no samples at 24000 Hz, and the unchanged count
    // shows that no engine was loaded for it.
    const int before = tts->created();
    auto quiet = say(kokoro, "zf_xiaoxiao", " ,.!? ");
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->samples.empty());
    EXPECT_EQ(quiet->sample_rate, 24000);
    EXPECT_EQ(tts->created(), before);

    // Speeds are limited to the range 0.5 to 2, and NaN, which no comparison would catch, falls
    // back to 1.
    const std::vector<std::pair<float, float>> speeds = {
        {5.0f, 2.0f}, {0.1f, 0.5f}, {1.25f, 1.25f}, {NAN, 1.0f}};
    for (const auto& [asked, used] : speeds) {
        ASSERT_TRUE(say(kokoro, "af_heart", "hi", asked));
        EXPECT_EQ(tts->last_generation().speed, used) << asked;
    }
    // Samples are limited to -1 to 1, multiplied by 32767 and cut towards zero: 0.99999 gives
    // 32766.67 and so 32766, and -0.00001 gives 0. The lowest result is therefore -32767, not
    // -32768.
    EXPECT_EQ(pcm_sample(1.5f), 32767);
    EXPECT_EQ(pcm_sample(-1.0f), -32767);
    EXPECT_EQ(pcm_sample(-2.0f), -32767);
    EXPECT_EQ(pcm_sample(0.99999f), 32766);
    EXPECT_EQ(pcm_sample(-0.00001f), 0);
    EXPECT_EQ(pcm_sample(NAN), 0);
    tts->samples = {0.5f, -0.5f};
    tts->rate = 16000;
    auto spoken = say(kokoro, "af_heart", "hi");
    ASSERT_TRUE(spoken);
    EXPECT_EQ(spoken->samples, (std::vector<std::int16_t>{16383, -16383}));
    EXPECT_EQ(spoken->sample_rate, 16000);
}

TEST_F(Synthesis, EveryFailureText) {
    EXPECT_EQ(say(kokoro, "nobody", "hi").error(), "There is no such voice.");
    EXPECT_EQ(say(kokoro, "af_heart", "\u00E9" + std::string(2000, 'a')).error(),
              "The text is too long to say at once.");
    fs::remove(kokoro / "model.int8.onnx");
    fs::remove(kokoro / "model.onnx");
    EXPECT_EQ(say(kokoro, "af_heart", "hi").error(), "No voice model is installed. Download one in /speech.");
    fs::remove(piper / "en_US-ljspeech-medium.onnx");
    EXPECT_EQ(say(piper, kPiper, "hi").error(), "No voice model is installed. Download one in /speech.");
    // Any name ending in .onnx will do for a Piper model, as the successful call at the end of
    // this test shows.
    write_text(piper / "v.onnx", "m");
    write_text(kokoro / "model.onnx", "m");

    // A failed load leaves nothing in the cache, whereas a failed generation keeps the engine
    // loaded for the next call.
    tts->refuse_load = true;
    EXPECT_EQ(say(kokoro, "af_heart", "hi").error(), "Could not load the voice model.");
    EXPECT_FALSE(cache.loaded());
    tts->refuse_load = false;
    tts->refuse_generation = true;
    EXPECT_EQ(say(kokoro, "af_heart", "hi").error(), "Could not say that.");
    EXPECT_TRUE(cache.loaded());
    tts->refuse_generation = false;

    fs::rename(dir.path() / "espeak-ng-data" / "phontab", dir.path() / "phontab");
    EXPECT_EQ(say(piper, kPiper, "hi").error(), "Could not load the voice model.");
    EXPECT_TRUE(phonemizer->initialized.empty());  // nothing tried without the data
    // Missing data is not remembered as a failure: once the file is back, the next call gets as
    // far as the phonemizer, whose own failure has a different text.
    fs::rename(dir.path() / "phontab", dir.path() / "espeak-ng-data" / "phontab");
    phonemizer->fail = true;
    EXPECT_EQ(say(piper, kPiper, "hi").error(), "Could not say that.");
    phonemizer->fail = false;
    EXPECT_TRUE(say(piper, kPiper, "hi"));
}

// The first initialization decides for good: the second call fails without another attempt,
// although the fake is ready by then. Kokoro does not use the phonemizer and still speaks.
TEST_F(Synthesis, APhonemizerThatIsNotReadyStaysSo) {
    phonemizer->ready = false;
    EXPECT_EQ(say(piper, kPiper, "hi").error(), "Could not load the voice model.");
    phonemizer->ready = true;
    EXPECT_EQ(say(piper, kPiper, "hi").error(), "Could not load the voice model.");
    EXPECT_EQ(phonemizer->initialized.size(), 1u);
    EXPECT_TRUE(say(kokoro, "af_heart", "hi"));
}

TEST_F(Synthesis, AnIdleEngineIsUnloaded) {
    ASSERT_TRUE(say(kokoro, "af_heart", "hi"));
    clock.set(299);
    const std::uint64_t passes = cache.idle_passes();
    // A pass already under way when the clock was set may have seen the old time. Waiting for
    // three more ensures that a whole pass ran at 299 and left the engine alone.
    ASSERT_TRUE(eventually([&] { return cache.idle_passes() >= passes + 3; }));
    EXPECT_TRUE(cache.loaded());
    clock.set(320);
    EXPECT_TRUE(eventually([&] { return !cache.loaded(); }));
    ASSERT_TRUE(say(kokoro, "af_heart", "hi"));
    EXPECT_EQ(tts->created(), 2);
    cache.clear();
    EXPECT_FALSE(cache.loaded());
}

TEST_F(Synthesis, ThePhonemeDataGoesWithTheLastPiperVoice) {
    fs::create_directories(dir.path() / "kokoro");
    fs::create_directories(dir.path() / "piper-de-de-thorsten.unpacking");
    write_text(dir.path() / "notes.txt", "a file is no voice");
    prune_espeak_data(dir.path());
    EXPECT_TRUE(fs::exists(dir.path() / "espeak-ng-data" / "phontab"));  // the Piper voice is still there
    fs::remove_all(piper);
    fs::create_directories(dir.path() / "added-0123456789ab");
    prune_espeak_data(dir.path());
    EXPECT_TRUE(fs::exists(dir.path() / "espeak-ng-data"));  // an added voice counts as Piper
    fs::remove_all(dir.path() / "added-0123456789ab");
    // What remains now is the Kokoro folders, a plain file and a Piper folder still named
    // .unpacking. None of these keeps the data alive, so it is removed.
    prune_espeak_data(dir.path());
    EXPECT_FALSE(fs::exists(dir.path() / "espeak-ng-data"));
    EXPECT_TRUE(fs::exists(kokoro));
    prune_espeak_data(dir.path() / "missing");  // nothing to list, nothing to fail
}

}  // namespace
}  // namespace brelin::voices
