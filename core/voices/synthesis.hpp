#pragma once
// Voice synthesis on this computer: the voices of a voice model, the process's one loaded text-to-speech
// engine (`VoiceCache`), kept between syntheses and unloaded after five idle minutes by its "voices-idle"
// thread, and the upkeep after a voice model is deleted. The engine library and the phonemizer sit behind
// small interfaces, so tests can put fakes in their place.
//
// Thread-safe. The cache's lock is held from loading to the last sample, so syntheses run one at a time;
// the phonemizer is called only under it (espeak-ng is not thread-safe).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/speech/engine_cache.hpp"
#include "core/voices/voice.hpp"

namespace brelin::voices {

inline constexpr std::string_view kNoSuchVoice = "There is no such voice.";
inline constexpr std::string_view kTextTooLong = "The text is too long to say at once.";
inline constexpr std::string_view kNoVoiceModel = "No voice model is installed. Download one in /speech.";
inline constexpr std::string_view kVoiceLoadFailed = "Could not load the voice model.";
inline constexpr std::string_view kCouldNotSay = "Could not say that.";
inline constexpr std::size_t kMaxSpokenChars = 2000;
inline constexpr std::int32_t kSilentRate = 24000;

struct SpokenAudio {
    std::vector<std::int16_t> samples;
    std::int32_t sample_rate = kSilentRate;
};

// How an engine is made: full paths of its files, empty where unset.
struct EngineConfig {
    std::string vits_model;
    std::string vits_tokens;
    std::string kokoro_model;
    std::string kokoro_voices;
    std::string kokoro_tokens;
    std::string kokoro_dict;
    std::string kokoro_lexicon;  // the English lexicon, a comma, the Mandarin one
    std::string rule_fsts;       // Mandarin dates, telephone numbers, numbers
    int threads = 4;

    bool operator==(const EngineConfig&) const = default;
};

// One generation: the text (empty for Piper voices, whose words come as phonemes), its pace and speaker.
struct Generation {
    std::string text;
    float speed = 1.0f;
    std::int32_t speaker = 0;
    std::vector<std::u32string> phonemes;  // one entry per sentence, none for Kokoro voices
};

struct GeneratedAudio {
    std::vector<float> samples;
    std::int32_t sample_rate = 0;
};

class TtsEngine {
  public:
    virtual ~TtsEngine() = default;
    // The language the loaded model declares, as the library's bytes; none when it says nothing.
    virtual std::optional<std::string> language() = 0;
    // None when the engine makes no audio.
    virtual std::optional<GeneratedAudio> generate(const Generation& generation) = 0;
};

class TtsLibrary {
  public:
    virtual ~TtsLibrary() = default;
    // None when the model cannot be loaded.
    virtual std::unique_ptr<TtsEngine> create(const EngineConfig& config) = 0;
};

// Text to phonemes for Piper voices, over the shared "espeak-ng-data".
class Phonemizer {
  public:
    virtual ~Phonemizer() = default;
    // Once per process, with the data folder; false when it cannot be used.
    virtual bool initialize(const std::filesystem::path& data_dir) = 0;
    // The phonemes of each sentence of the text, or none on failure. `language` is an espeak voice's name
    // ("en-gb-x-rp") or a language tag ("en-GB", "fr-fr"), as a Piper model or the voice's language gives it.
    virtual std::optional<std::vector<std::u32string>> phonemize(const std::string& text,
                                                                 const std::string& language) = 0;
};

// The voices of a model: one for a Piper model, the 35 Kokoro voices for a Kokoro model, the voice read from
// the folder of a model the person added (none when it holds none).
std::vector<Voice> model_voices(const std::filesystem::path& folder, std::string_view model_id);

// A sample of the engine as a 16-bit sample: limited to -1..1, scaled by 32767, fraction dropped.
std::int16_t pcm_sample(float value);

// Removes the voices folder's shared "espeak-ng-data" when no Piper voice folder is left in it.
void prune_espeak_data(const std::filesystem::path& voices_folder);

class VoiceCache {
  public:
    VoiceCache(std::shared_ptr<TtsLibrary> library, std::shared_ptr<Phonemizer> phonemizer,
               speech::IdleOptions options = {});
    ~VoiceCache();
    VoiceCache(const VoiceCache&) = delete;
    VoiceCache& operator=(const VoiceCache&) = delete;

    // The text said by a voice of the model in `folder`; the speed is limited to 0.5..2.
    std::expected<SpokenAudio, std::string> synthesize(const std::filesystem::path& folder,
                                                       std::string_view model_id, std::string_view voice_id,
                                                       std::string_view text, float speed);
    // Destroys the loaded engine, waiting for a running synthesis.
    void clear();
    bool loaded();
    std::uint64_t idle_passes();

  private:
    std::expected<void, std::string> load(const std::filesystem::path& folder, VoiceKind kind);
    std::expected<std::vector<std::u32string>, std::string> piper_phonemes(
        const std::filesystem::path& folder, const Voice& voice, std::string_view text);
    void start_idle_thread();
    void unload_if_idle();

    std::shared_ptr<TtsLibrary> library_;
    std::shared_ptr<Phonemizer> phonemizer_;
    speech::IdleOptions options_;
    std::mutex mutex_;
    std::unique_ptr<TtsEngine> engine_;
    std::filesystem::path folder_;
    VoiceKind kind_ = VoiceKind::Piper;
    std::chrono::steady_clock::time_point last_used_;
    std::once_flag phonemizer_once_;
    bool phonemizer_ready_ = false;
    std::once_flag idle_started_;
    std::unique_ptr<speech::IdleUnloader> idle_;  // last: joined before the rest goes
};

}  // namespace brelin::voices
