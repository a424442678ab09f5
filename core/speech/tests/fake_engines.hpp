/*
 * Each fake library keeps its script and its records in public fields, and the models or engines
 * it makes hold only a reference back to it, so the library must outlive them. A test sets the
 * fields, lets a cache work through the fake, then reads the records. The recognition fake can
 * also hold a run at a gate, which lets a test look at the cache in the middle of a transcription;
 * the manual clock drives the idle rules without real waiting.
 */
#pragma once
// Fake speech engines for the tests of the two caches and the speech commands: they record what the caches
// hand them and answer what the test scripted, so the caches' rules can be checked without the libraries.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/speech/engine_cache.hpp"
#include "core/speech/recognition.hpp"
#include "core/voices/synthesis.hpp"

namespace brelin::speech::testing {

// A clock the test moves by hand; the idle threads check every millisecond.
struct ManualClock {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // Shared, so that copies of the clock and the function given to the cache all read one
    // counter, and that function stays valid after the clock itself is gone.
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(0);

    IdleOptions options() const {
        IdleOptions options;
        options.now = [start = start, seconds = seconds] {
            return start + std::chrono::seconds(seconds->load());
        };
        // The period is real time, unlike `now`: after set() moves the clock, an idle thread
        // notices within about a millisecond.
        options.period = std::chrono::milliseconds(1);
        return options;
    }
    void set(std::int64_t s) const { *seconds = s; }
};

// Waits, at most ten seconds, until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
    // Uses the real clock, so the limit holds even while a manual clock stands still.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The recognition model's file says what it is: "multi" in it makes it multilingual, "broken" makes it fail
// to load.
class FakeRecognition : public RecognitionEngine {
  public:
    struct Seen {
        std::string language;
        std::optional<std::string> prompt;
        std::vector<float> samples;
        int threads = 0;
    };

    std::expected<std::shared_ptr<RecognitionModel>, std::string> load(
        const std::filesystem::path& file) override;

    std::mutex mutex;
    std::vector<std::filesystem::path> loads;
    std::vector<Seen> runs;
    std::vector<std::string> segments = {"hello"};
    std::string detected = "de";
    std::optional<std::string> run_error;
    // When set, a run waits until it is opened.
    bool gated = false;
    // Runs now inside transcribe(). A test can wait for this to reach one before it acts on a held
    // run, and must hold the mutex to read it.
    int waiting = 0;
    std::condition_variable changed;

    void open_gate() {
        {
            std::lock_guard lock(mutex);
            gated = false;
        }
        // Notified after the lock is released, so a woken run can take the mutex at once.
        changed.notify_all();
    }
    int load_count() {
        std::lock_guard lock(mutex);
        return static_cast<int>(loads.size());
    }
    Seen last_run() {
        std::lock_guard lock(mutex);
        return runs.empty() ? Seen{} : runs.back();
    }
};

class FakeRecognitionModel : public RecognitionModel {
  public:
    FakeRecognitionModel(FakeRecognition& engine, bool multi) : engine_(engine), multi_(multi) {}
    bool multilingual() const override { return multi_; }
    // "xx" plays the code the library does not know; every other code is accepted.
    bool knows_language(const std::string& code) const override { return code != "xx"; }
    std::expected<Result, std::string> transcribe(const Run& run) override {
        // A unique_lock, because the wait below has to release the mutex; otherwise open_gate()
        // could never get it and a held run would hang.
        std::unique_lock lock(engine_.mutex);
        // Recorded before the gate, so a test can inspect a run that is still held. The samples
        // are copied because the run only has a view of the caller's buffer.
        engine_.runs.push_back(
            {run.language, run.prompt, {run.samples.begin(), run.samples.end()}, run.threads});
        ++engine_.waiting;
        engine_.changed.notify_all();
        // With the gate open the condition holds at once and nothing waits.
        engine_.changed.wait(lock, [this] { return !engine_.gated; });
        --engine_.waiting;
        // Read after the gate, so an error set under the mutex while the run is held still takes
        // effect.
        if (engine_.run_error) return std::unexpected(*engine_.run_error);
        return Result{engine_.segments, engine_.detected};
    }

  private:
    FakeRecognition& engine_;
    bool multi_;
};

// Defined down here because it needs the complete model class. A file that cannot be opened reads
// as empty text and so loads as a model that is not multilingual.
inline std::expected<std::shared_ptr<RecognitionModel>, std::string> FakeRecognition::load(
    const std::filesystem::path& file) {
    std::string text;
    {
        std::ifstream in(file, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::lock_guard lock(mutex);
    // Recorded before the outcome is known, so load_count() includes loads that fail.
    loads.push_back(file);
    // "broken" is looked for first and wins over "multi" in the same file.
    if (text.find("broken") != std::string::npos) return std::unexpected(std::string("not a model"));
    return std::make_shared<FakeRecognitionModel>(*this, text.find("multi") != std::string::npos);
}

// A text-to-speech library that records every engine made and every generation, and answers set samples.
class FakeTts : public voices::TtsLibrary {
  public:
    std::unique_ptr<voices::TtsEngine> create(const voices::EngineConfig& config) override;

    std::mutex mutex;
    std::vector<voices::EngineConfig> configs;
    std::vector<voices::Generation> generations;
    bool refuse_load = false;
    bool refuse_generation = false;
    std::optional<std::string> language;
    std::vector<float> samples = {0.5f};
    std::int32_t rate = 22050;

    int created() {
        std::lock_guard lock(mutex);
        return static_cast<int>(configs.size());
    }
    voices::Generation last_generation() {
        std::lock_guard lock(mutex);
        return generations.empty() ? voices::Generation{} : generations.back();
    }
};

class FakeTtsEngine : public voices::TtsEngine {
  public:
    explicit FakeTtsEngine(FakeTts& library) : library_(library) {}
    std::optional<std::string> language() override { return library_.language; }
    std::optional<voices::GeneratedAudio> generate(const voices::Generation& generation) override {
        std::lock_guard lock(library_.mutex);
        // Refused generations are recorded as well, so a test can see what was asked for.
        library_.generations.push_back(generation);
        if (library_.refuse_generation) return std::nullopt;
        return voices::GeneratedAudio{library_.samples, library_.rate};
    }

  private:
    FakeTts& library_;
};

inline std::unique_ptr<voices::TtsEngine> FakeTts::create(const voices::EngineConfig& config) {
    std::lock_guard lock(mutex);
    // Recorded before a refusal, so created() counts the attempts that returned no engine too.
    configs.push_back(config);
    if (refuse_load) return nullptr;
    return std::make_unique<FakeTtsEngine>(*this);
}

// A phonemizer that gives each sentence's text back as its "phonemes" (split after ". ").
class FakePhonemizer : public voices::Phonemizer {
  public:
    bool initialize(const std::filesystem::path& data_dir) override {
        std::lock_guard lock(mutex);
        initialized.push_back(data_dir);
        return ready;
    }
    std::optional<std::vector<std::u32string>> phonemize(const std::string& text,
                                                         const std::string& lang) override {
        std::lock_guard lock(mutex);
        texts.push_back(text);
        languages.push_back(lang);
        // The text and language are already recorded, so a failing call leaves its trace too.
        if (fail) return std::nullopt;
        std::vector<std::u32string> sentences;
        std::u32string current;
        for (char c : text) {
            // Works byte by byte, so a letter of two UTF-8 bytes becomes two units. Without the
            // cast, a byte such as 0xC3 would turn into a huge value where char is signed.
            current.push_back(static_cast<unsigned char>(c));
            // Each full stop ends a sentence, whatever follows it, and the next one keeps its
            // leading space: "Hi. Yo" gives "Hi." and " Yo".
            if (c == '.') {
                sentences.push_back(current);
                current.clear();
            }
        }
        // The rest is added even when empty: "Hi." gives "Hi." and an empty sentence, and empty
        // text gives one empty sentence.
        sentences.push_back(current);
        return sentences;
    }

    std::mutex mutex;
    std::vector<std::filesystem::path> initialized;
    std::vector<std::string> texts;
    std::vector<std::string> languages;
    bool ready = true;
    bool fail = false;
};

}  // namespace brelin::speech::testing
