#pragma once
// Speech recognition on this computer: the checks on the audio an app sends, and the process's one loaded
// recognition model (`SttCache`), kept between transcriptions and unloaded after five idle minutes by its
// "speech-idle" thread. The library itself sits behind `RecognitionEngine`, so tests can put a fake in its
// place.
//
// Thread-safe. One lock is held for a whole transcription, so they run one at a time; at most five are
// admitted at once, the others are answered "Busy" at once.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/speech/engine_cache.hpp"

namespace brelin::speech {

inline constexpr std::string_view kNoSpeechModel = "No speech model is installed. Download one in /speech.";
inline constexpr std::string_view kAudioTooLong = "The audio is longer than 30 seconds.";
inline constexpr std::string_view kNotPcm = "The audio must be 16-bit mono samples at 16 kHz.";
inline constexpr std::string_view kNoAudio = "There is no audio to transcribe.";
inline constexpr std::string_view kLoadFailed = "Could not load the speech model: ";
inline constexpr std::string_view kTranscribeFailed = "Could not transcribe: ";

inline constexpr std::size_t kMaxPcmTextChars = 1'280'008;
inline constexpr std::size_t kMaxSamples = 480'000;  // 30 seconds at 16 kHz
inline constexpr std::size_t kMinBufferSamples = 16'000;
inline constexpr std::size_t kMaxPromptChars = 400;
inline constexpr int kMaxTranscriptions = 5;

// One loaded recognition model of the library.
class RecognitionModel {
  public:
    virtual ~RecognitionModel() = default;

    virtual bool multilingual() const = 0;
    // Whether the library has an id for this language code.
    virtual bool knows_language(const std::string& code) const = 0;

    struct Run {
        std::span<const float> samples;
        std::string language;               // a code, or "auto" to detect it
        std::optional<std::string> prompt;  // at most 400 characters
        int threads = 4;
    };
    struct Result {
        std::vector<std::string> segments;  // each segment's text as the library gave its bytes
        std::string language;               // the code of the language of the run; may be empty
    };
    // A fresh decoding state, one greedy run over all the samples, and its segments; the error is the
    // library's description of what went wrong.
    virtual std::expected<Result, std::string> transcribe(const Run& run) = 0;
};

class RecognitionEngine {
  public:
    virtual ~RecognitionEngine() = default;
    // The model of a file, or the library's description of why it does not load.
    virtual std::expected<std::shared_ptr<RecognitionModel>, std::string> load(
        const std::filesystem::path& file) = 0;
};

struct Transcript {
    std::string text;
    std::string lang;
};

// The page's Base64 text of 16-bit little-endian mono samples, checked and decoded.
std::expected<std::vector<std::int16_t>, std::string> decode_pcm(std::string_view text);

// The language a request asks for: none to detect it, else the lower-case code ("pt-BR" asks for "pt");
// "Not a language code: …" for what cannot be one.
std::expected<std::optional<std::string>, std::string> requested_language(
    const std::optional<std::string>& lang);

// The segments as one line: joined by spaces, bracketed blank-audio markers removed, white space collapsed.
std::string transcript_text(const std::vector<std::string>& segments);

class SttCache {
  public:
    // `threads`: what each recognition runs on (tests of tiny models use one; more only wait on each other).
    explicit SttCache(std::shared_ptr<RecognitionEngine> engine, IdleOptions options = {},
                      int threads = engine_threads());
    ~SttCache();
    SttCache(const SttCache&) = delete;
    SttCache& operator=(const SttCache&) = delete;

    // What was said in the samples, with the model of `model_file`.
    std::expected<Transcript, std::string> transcribe(const std::filesystem::path& model_file,
                                                      std::span<const std::int16_t> samples,
                                                      const std::optional<std::string>& lang,
                                                      const std::optional<std::string>& prompt);

    // Drops the loaded model, waiting for a running transcription.
    void clear();
    // The file of the loaded model, if any.
    std::optional<std::filesystem::path> loaded_file();
    // Transcriptions admitted and not yet finished.
    int in_flight() const { return in_flight_.load(); }
    // Checks of the idle thread so far (0 before it started).
    std::uint64_t idle_passes();

  private:
    std::expected<Transcript, std::string> transcribe_locked(const std::filesystem::path& model_file,
                                                             std::span<const std::int16_t> samples,
                                                             const std::optional<std::string>& code,
                                                             const std::optional<std::string>& prompt);
    void start_idle_thread();
    void unload_if_idle();

    std::shared_ptr<RecognitionEngine> engine_;
    IdleOptions options_;
    int threads_;
    std::atomic<int> in_flight_ = 0;
    std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    std::shared_ptr<RecognitionModel> model_;
    std::chrono::steady_clock::time_point last_used_;
    std::once_flag idle_started_;
    std::unique_ptr<IdleUnloader> idle_;  // last: joined before the rest goes
};

}  // namespace brelin::speech
