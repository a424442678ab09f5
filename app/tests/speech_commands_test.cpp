// speech_transcribe, voices_status and voices_say through the IPC entry, with fake engines in the caches.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "app/speech/speech_calls.hpp"
#include "app/tests/test_app.hpp"
#include "base/sealed.hpp"
#include "core/speech/model_dirs.hpp"
#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/tests/test_files.hpp"

namespace brelin::testing {
namespace {

namespace fs = std::filesystem;
using speech::testing::eventually;
using speech::testing::FakePhonemizer;
using speech::testing::FakeRecognition;
using speech::testing::FakeTts;
using speech::testing::ManualClock;
using speech::testing::write_text;

// These texts are compared in full, so they have to match the answers of the commands character
// for character.
constexpr std::string_view kNoModel = "No speech model is installed. Download one in /speech.";
constexpr std::string_view kNotPcm = "The audio must be 16-bit mono samples at 16 kHz.";
constexpr std::string_view kTooLong = "The audio is longer than 30 seconds.";

// Makes silence of the given size in bytes, not samples. A sample takes two bytes, so an odd size
// gives valid base64 that ends in half a sample.
std::string pcm_of(std::size_t bytes) {
    return base64_encode(std::vector<std::uint8_t>(bytes, 0));
}

// Replaces the speech caches of a test app with ones that run fake engines on a hand-driven clock,
// while the commands still take their normal way through the dispatcher. The engine pointers are
// kept here so that a test can set what an engine returns and look at what it was asked. The
// constructor body may use the members declared further down, because all of them are initialised
// before it runs.
class SpeechCommands : public ::testing::Test {
  protected:
    SpeechCommands() {
        app.state->services.speech_recognition =
            std::make_shared<speech::SttCache>(recognition, clock.options());
        app.state->services.voice_cache =
            std::make_shared<voices::VoiceCache>(tts, phonemizer, clock.options());
    }

    fs::path home() const { return app.dir.path() / "home"; }
    // Installs a recognition model of the catalogue with these bytes and makes it the current one.
    void use_speech_model(const std::string& id, std::string_view bytes) {
        // The bytes choose how the fake engine behaves: the tests write `multi`, `english only` or
        // `broken`.
        write_text(home() / "speech" / (id + ".bin"), bytes);
        app.state->config.lock()->speech_model = id;
    }
    // An existing folder is enough for the model to count as installed, so no model file is
    // written here.
    void use_voice_model(const std::string& id) {
        fs::create_directories(home() / "voices" / id);
        app.state->config.lock()->voice_model = id;
    }
    Answer transcribe(OrderedJson args) { return app.call_with_token("speech_transcribe", std::move(args)); }
    Answer say(OrderedJson args) { return app.call_with_token("voices_say", std::move(args)); }

    TestApp app;
    ManualClock clock;
    std::shared_ptr<FakeRecognition> recognition = std::make_shared<FakeRecognition>();
    std::shared_ptr<FakeTts> tts = std::make_shared<FakeTts>();
    std::shared_ptr<FakePhonemizer> phonemizer = std::make_shared<FakePhonemizer>();
};

TEST_F(SpeechCommands, TheAudioIsCheckedBeforeItIsHeard) {
    // The audio is fine here, so the error shows that a missing model is reported even then.
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).error(), kNoModel);
    use_speech_model("whisper-tiny", "multi");
    struct Case {
        std::string pcm;
        std::string error;  // empty: heard
        std::size_t samples = 0;
    };
    // The limit is 30 s * 16,000 samples * 2 bytes = 960,000 bytes, or 1,280,000 base64
    // characters. The first case is not valid base64 either, since its length is no multiple of 4,
    // yet it is reported as too long: size comes before decoding. 960,002 bytes is one sample over
    // the limit, and 960,000 is just accepted. In `AAB=` the last letter carries bits that belong
    // to no byte, which a strict decoder refuses.
    const Case cases[] = {
        {std::string(1'280'009, 'A'), std::string(kTooLong)},
        {pcm_of(960'002), std::string(kTooLong)},
        {pcm_of(960'000), "", 480'000},
        {pcm_of(3), std::string(kNotPcm)},
        {"", "There is no audio to transcribe."},
        {"   ", "There is no audio to transcribe."},
        {"AAA", std::string(kNotPcm)},          // no padding
        {"AAAA\nAAAA", std::string(kNotPcm)},   // a line break inside
        {"AAB=", std::string(kNotPcm)},         // a non-canonical end
        {"AA-_", std::string(kNotPcm)},         // the URL alphabet
        {"  \n" + pcm_of(4) + " \r\n", "", 2},  // white space outside is fine
        {pcm_of(640'000), "", 320'000},
    };
    for (const Case& c : cases) {
        // Comparing the number of runs proves that refused audio never reached the engine.
        const int runs_before = static_cast<int>(recognition->runs.size());
        Answer answer = transcribe({{"pcm", c.pcm}});
        if (c.error.empty()) {
            ASSERT_TRUE(answer.ok()) << answer.error();
            EXPECT_EQ(answer.json().dump(), R"({"text":"hello","lang":"de"})");
            // Audio shorter than one second reaches the engine filled up to 16,000 samples, so the
            // case with 2 samples arrives as 16,000, while 320,000 stays as it is.
            EXPECT_EQ(recognition->last_run().samples.size(), std::max<std::size_t>(c.samples, 16'000));
        } else {
            EXPECT_EQ(answer.error(), c.error) << c.pcm.substr(0, 20);
            EXPECT_EQ(static_cast<int>(recognition->runs.size()), runs_before);
        }
    }
    // All accepted cases share one loaded model.
    EXPECT_EQ(recognition->load_count(), 1);
}

TEST_F(SpeechCommands, HalfASecondIsHeardAsASecondWithSilenceAfterIt) {
    use_speech_model("whisper-tiny", "multi");
    // 16,000 bytes are 8,000 samples, half a second at 16 kHz. The first two samples and the last
    // one are set, so that the scale, the sign, the byte order and the place where the padding
    // starts can all be checked.
    std::vector<std::uint8_t> bytes(16'000, 0);
    bytes[0] = 0x00, bytes[1] = 0x40;            // 16384
    bytes[2] = 0x00, bytes[3] = 0x80;            // -32768
    bytes[15'998] = 0xFF, bytes[15'999] = 0x7F;  // 32767
    ASSERT_TRUE(transcribe({{"pcm", base64_encode(bytes)}}).ok());
    const auto run = recognition->last_run();
    ASSERT_EQ(run.samples.size(), 16'000u);
    // Samples are divided by 32768: 16384 gives 0.5 and -32768 gives exactly -1, while the largest
    // value, 32767, stays just below 1.
    EXPECT_FLOAT_EQ(run.samples[0], 0.5f);
    EXPECT_FLOAT_EQ(run.samples[1], -1.0f);
    EXPECT_FLOAT_EQ(run.samples[7'999], 32767.0f / 32768.0f);
    for (std::size_t i = 8'000; i < 16'000; ++i) ASSERT_EQ(run.samples[i], 0.0f) << i;
    EXPECT_GE(run.threads, 1);
    EXPECT_LE(run.threads, 8);
}

TEST_F(SpeechCommands, LanguagesAndPrompts) {
    use_speech_model("whisper-tiny", "multi");
    struct Case {
        OrderedJson lang;
        std::string asked;   // what the model was asked for
        std::string answer;  // the answer's lang, or the error
    };
    // Codes are trimmed, put in lower case and cut at the region, so `pt-BR` asks for `pt`. An
    // empty, null or `AUTO` language lets the model detect it, and the answer then names the
    // detected one, `de` from the fake. `xx` has the form of a code but is not a known language,
    // so it gets a different error from `e1`.
    const Case cases[] = {
        {"pt-BR", "pt", "pt"},
        {"en_US", "en", "en"},
        {" De ", "de", "de"},
        {"AUTO", "auto", "de"},
        {"", "auto", "de"},
        {nullptr, "auto", "de"},
        {"english", "", "Not a language code: english"},
        {"e1", "", "Not a language code: e1"},
        {"  x ", "", "Not a language code: x"},
        {"xx", "", "Not a language Whisper knows: xx"},
    };
    for (const Case& c : cases) {
        // The record is emptied for each case so that a refused language can be shown to have
        // started no run.
        recognition->runs.clear();
        Answer answer = transcribe({{"pcm", pcm_of(2)}, {"lang", c.lang}});
        // An empty `asked` marks a case that must be refused; `answer` then holds the error.
        if (c.asked.empty()) {
            EXPECT_EQ(answer.error(), c.answer) << c.lang;
            EXPECT_TRUE(recognition->runs.empty());
            continue;
        }
        ASSERT_TRUE(answer.ok()) << answer.error();
        EXPECT_EQ(answer.json()["lang"], c.answer) << c.lang;
        EXPECT_EQ(recognition->last_run().language, c.asked) << c.lang;
    }
    // A detected language the library does not name is English.
    recognition->detected = "";
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).json()["lang"], "en");

    // An English-only model hears English, whatever was asked.
    use_speech_model("whisper-base", "english only");
    Answer french = transcribe({{"pcm", pcm_of(2)}, {"lang", "fr"}});
    EXPECT_EQ(french.json()["lang"], "en");
    EXPECT_EQ(recognition->last_run().language, "en");

    // Prompts: trimmed, at most 400 characters, none when empty.
    const std::string long_prompt = "  " + std::string(399, 'a') + "\u00E9\u00E9 ";
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}, {"prompt", long_prompt}}).ok());
    // Trimming comes before the cut: 399 letters and two accented ones make 401 characters, so one
    // accented letter is dropped. The kept one takes two bytes in UTF-8, which shows that the
    // limit counts characters and that the cut does not split one.
    EXPECT_EQ(recognition->last_run().prompt, std::string(399, 'a') + "\u00E9");
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}, {"prompt", "  "}}).ok());
    EXPECT_EQ(recognition->last_run().prompt, std::nullopt);
    EXPECT_EQ(
        transcribe({{"pcm", 5}}).error(),
        "invalid args `pcm` for command `speech_transcribe`: invalid type: integer `5`, expected a string");
}

TEST_F(SpeechCommands, TheTextIsOneLineWithoutBlankAudio) {
    use_speech_model("whisper-tiny", "multi");
    struct Case {
        std::vector<std::string> segments;
        std::string text;
    };
    // Segments are joined with a space, and runs of white space become a single one. The
    // blank-audio mark is removed whatever its case or inner spaces, but other bracketed text
    // stays, even when the bracket spans two segments or is never closed. A byte that is not valid
    // UTF-8 becomes the replacement character, so the text can go into JSON.
    const Case cases[] = {
        {{"[BLANK_AUDIO]", "  Hello   there. "}, "Hello there."},
        {{"[ blank_audio ]"}, ""},
        {{" [Music] plays", "[BLANK_AUDIO] on"}, "[Music] plays on"},
        {{"a [b", "c] d"}, "a [b c] d"},
        {{"open [ only"}, "open [ only"},
        {{"bad \xFF byte"}, "bad \uFFFD byte"},
        {{"line\nbreak\t tab"}, "line break tab"},
    };
    for (const Case& c : cases) {
        recognition->segments = c.segments;
        EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).json()["text"], c.text) << c.segments.front();
    }
}

TEST_F(SpeechCommands, FailuresOfTheLibrary) {
    use_speech_model("whisper-tiny", "broken");
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).error(), "Could not load the speech model: not a model");
    // A failed load leaves nothing in the cache, so the next call can load the file afresh once it
    // is good.
    EXPECT_EQ(app.state->services.speech_recognition->loaded_file(), std::nullopt);
    use_speech_model("whisper-tiny", "multi");
    recognition->run_error = "out of memory";
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).error(), "Could not transcribe: out of memory");
    // A failed run keeps the model.
    EXPECT_TRUE(app.state->services.speech_recognition->loaded_file().has_value());
    fs::remove(home() / "speech" / "whisper-tiny.bin");
    // The model was still loaded a moment ago, yet deleting its file is enough for the call to
    // report none installed.
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).error(), kNoModel);
}

TEST_F(SpeechCommands, OneLoadPerModelAndASixthCallIsBusy) {
    use_speech_model("whisper-tiny", "multi");
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
    EXPECT_EQ(recognition->load_count(), 1);
    use_speech_model("whisper-base", "multi");
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
    // Changing the configured model causes a second load on the next call.
    ASSERT_EQ(recognition->load_count(), 2);
    EXPECT_EQ(recognition->loads.back().filename(), "whisper-base.bin");

    // Five admitted calls (one running, four waiting for it); the sixth is turned away at once.
    recognition->gated = true;
    auto cache = app.state->services.speech_recognition;
    const fs::path model = home() / "speech" / "whisper-base.bin";
    std::vector<std::thread> callers;
    // The threads share these samples by reference; they are joined before the vector goes away.
    std::vector<std::int16_t> samples(2, 0);
    for (int i = 0; i < 5; ++i)
        callers.emplace_back(
            [&] { EXPECT_TRUE(cache->transcribe(model, samples, std::nullopt, std::nullopt)); });
    // Both waits are needed before the sixth call. The first shows that one run is held inside the
    // engine, the second that all five calls were admitted. Without them the sixth could arrive
    // early and be let in.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(recognition->mutex);
        return recognition->waiting == 1;
    }));
    ASSERT_TRUE(eventually([&] { return cache->in_flight() == 5; }));
    EXPECT_EQ(transcribe({{"pcm", pcm_of(2)}}).error(), "Busy");
    // The gate has to open before the joins, since the held run, and the calls queued behind it,
    // cannot finish until then.
    recognition->open_gate();
    for (auto& caller : callers) caller.join();
    // Once the five are done there is room again, so the same call succeeds.
    EXPECT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
}

TEST_F(SpeechCommands, AnIdleModelIsUnloadedAfterFiveMinutes) {
    use_speech_model("whisper-tiny", "multi");
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
    auto cache = app.state->services.speech_recognition;
    // One second short of the 300 s limit the model has to stay.
    clock.set(299);
    const std::uint64_t passes = cache->idle_passes();
    // Waiting for three more passes gives the idle check a real chance to unload at this time;
    // otherwise a model that is still loaded would prove nothing.
    ASSERT_TRUE(eventually([&] { return cache->idle_passes() >= passes + 3; }));
    EXPECT_TRUE(cache->loaded_file().has_value());
    clock.set(320);
    // Unloading happens in a later pass of the idle check, so the test waits for it and does not
    // look just once.
    EXPECT_TRUE(eventually([&] { return !cache->loaded_file().has_value(); }));
    ASSERT_TRUE(transcribe({{"pcm", pcm_of(2)}}).ok());
    // The second load shows that the model really was dropped and that a later call brings it
    // back.
    EXPECT_EQ(recognition->load_count(), 2);
}

// ---- voices ----

const std::string kPiper = "piper-en-us-ljspeech";

TEST_F(SpeechCommands, VoiceStatus) {
    EXPECT_EQ(app.call_with_token("voices_status").json().dump(), R"({"ready":false,"voices":[]})");
    app.state->config.lock()->voice_model = "kokoro-int8";  // its folder is not there
    EXPECT_EQ(app.call_with_token("voices_status").json().dump(), R"({"ready":false,"voices":[]})");
    // Creating the folder is the step that turns the status to ready; the same configured id gave
    // an empty list just before.
    use_voice_model("kokoro-int8");
    OrderedJson status = app.call_with_token("voices_status").json();
    EXPECT_EQ(status["ready"], true);
    ASSERT_EQ(status["voices"].size(), 35u);
    EXPECT_EQ(status["voices"][0].dump(),
              R"({"id":"af_heart","name":"Kokoro Heart","lang":"en-US","engine":"kokoro","default":true})");
    int defaults = 0;
    for (const auto& voice : status["voices"]) defaults += voice["default"].get<bool>() ? 1 : 0;
    EXPECT_EQ(defaults, 3);
    // The list follows the configured model, so changing to this one replaces all the earlier
    // voices.
    use_voice_model(kPiper);
    status = app.call_with_token("voices_status").json();
    ASSERT_EQ(status["voices"].size(), 1u);
    EXPECT_EQ(status["voices"][0]["engine"], "piper");
    EXPECT_EQ(status["voices"][0]["default"], true);
    EXPECT_EQ(app.call("voices_status", R"({"token":"wrong"})").error(), "unauthorized");
}

TEST_F(SpeechCommands, SayingAText) {
    // The voice is empty as well, but the missing model is reported first.
    EXPECT_EQ(say({{"voice", ""}, {"text", "hi"}}).error(),
              "No voice model is installed. Download one in /speech.");
    use_voice_model("kokoro-int8");
    write_text(home() / "voices" / "kokoro-int8" / "model.int8.onnx", "m");
    EXPECT_EQ(say({{"voice", ""}, {"text", "hi"}}).error(), "There is no such voice.");
    // Punctuation alone leaves nothing to speak. The answer is empty audio at 24000, a successful
    // one, and the engine is not even created for it.
    EXPECT_EQ(say({{"voice", "af_heart"}, {"text", "?! ..."}}).json().dump(), R"({"pcm":"","rate":24000})");
    EXPECT_EQ(tts->created(), 0);

    // Values are limited to the range -1 to 1 and multiplied by 32767, and the fraction is
    // dropped: 1.5 becomes 32767, and 0.99999 gives 32766.67 and so 32766.
    tts->samples = {1.5f, -1.0f, 0.99999f};
    Answer spoken = say({{"voice", "af_heart"}, {"text", "I have 3 apples"}, {"speed", nullptr}});
    ASSERT_TRUE(spoken.ok()) << spoken.error();
    // 32767, -32767, 32766 as little-endian bytes.
    EXPECT_EQ(spoken.json().dump(),
              R"({"pcm":")" + base64_encode(std::vector<std::uint8_t>{0xFF, 0x7F, 0x01, 0x80, 0xFE, 0x7F}) +
                  R"(","rate":22050})");
    // The number is spelled out before the text reaches the engine, and a null speed means 1.0.
    EXPECT_EQ(tts->last_generation().text, "I have three apples");
    EXPECT_EQ(tts->last_generation().speed, 1.0f);
    EXPECT_EQ(tts->last_generation().speaker, 3);

    EXPECT_EQ(say({{"voice", "af_heart"}, {"text", "hi"}, {"speed", "1"}}).error(),
              "invalid args `speed` for command `voices_say`: invalid type: string \"1\", expected f64");
    ASSERT_TRUE(say({{"voice", "af_heart"}, {"text", "hi"}, {"speed", 5}}).ok());
    // Speed is limited to 0.5 to 2, so 5 and 0.1 land on the bounds without an error. A speed of
    // the wrong type, as above, is refused.
    EXPECT_EQ(tts->last_generation().speed, 2.0f);
    ASSERT_TRUE(say({{"voice", "af_heart"}, {"text", "hi"}, {"speed", 0.1}}).ok());
    EXPECT_EQ(tts->last_generation().speed, 0.5f);
    EXPECT_EQ(say({{"voice", "af_heart"}}).error(), "command voices_say missing required key text");
    // The spoken requests share one engine, even with different speeds.
    EXPECT_EQ(tts->created(), 1);
}

TEST_F(SpeechCommands, DesktopWidgetArgumentsAndTheirAnswers) {
    // Widget arguments are read leniently: a missing value or one of the wrong type counts as not
    // given, where the command itself would answer with an error. Even an array in place of the
    // record gives empty defaults.
    const WidgetSayArgs none = widget_say_args(Json::parse(R"({"voice": 3, "speed": "1"})"));
    EXPECT_EQ(none.voice, "");
    EXPECT_EQ(none.text, "");
    EXPECT_EQ(none.speed, std::nullopt);
    // A whole number is accepted as a speed as well as a fraction.
    EXPECT_EQ(widget_say_args(Json::parse(R"({"speed": 2})")).speed, 2.0);
    EXPECT_EQ(widget_say_args(Json::parse(R"({"speed": 1.25})")).speed, 1.25);
    EXPECT_EQ(widget_say_args(Json::parse("[]")).text, "");
    const WidgetTranscribeArgs heard =
        widget_transcribe_args(Json::parse(R"({"lang": null, "prompt": "p"})"));
    EXPECT_EQ(heard.pcm, "");
    EXPECT_EQ(heard.lang, std::nullopt);
    EXPECT_EQ(heard.prompt, "p");

    // The empty text of a widget that sent none is nothing to say.
    use_voice_model("kokoro-int8");
    OrderedJson said;
    asio::io_context io;
    asio::co_spawn(io, say_text(*app.state, "af_heart", widget_say_args(Json::object()).text, std::nullopt),
                   [&](std::exception_ptr, SpeechAnswer answer) { said = answer.value(); });
    // run() returns once the coroutine has finished and its handler has filled `said`, so the
    // check below can read it without further waiting.
    io.run();
    EXPECT_EQ(said.dump(), R"({"pcm":"","rate":24000})");
    // -2 is 0xFFFE in 16 bits and is written low byte first, as FE FF.
    EXPECT_EQ(pcm_base64(std::vector<std::int16_t>{1, -2}),
              base64_encode(std::vector<std::uint8_t>{1, 0, 0xFE, 0xFF}));
}

}  // namespace
}  // namespace brelin::testing
