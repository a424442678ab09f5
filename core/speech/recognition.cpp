/*
 * Decodes base64 audio into samples and turns samples into a transcript, keeping one loaded model
 * between calls. transcribe checks its input, claims one of a limited number of places and waits
 * for the mutex; transcribe_locked then loads the model if the path differs, runs it and passes
 * the segments through transcript_text. The mutex guards the model, its path and the time of last
 * use, so one transcription runs at a time. The idle thread needs the same mutex to drop a model
 * that has gone unused past the limit.
 */
#include "core/speech/recognition.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Decrements the admission count once, however the transcription ends.
struct Admission {
    // Made only once a call is admitted; a refused call takes its own count back by hand.
    std::atomic<int>& count;
    ~Admission() { --count; }
};

}  // namespace

std::expected<std::vector<std::int16_t>, std::string> decode_pcm(std::string_view text) {
    // Tested on the text, so an oversized input is refused before memory is spent on decoding it.
    if (text.size() > kMaxPcmTextChars) return std::unexpected(std::string(kAudioTooLong));
    std::optional<std::string> bytes = base64_decode(trim_white(text));
    if (!bytes) return std::unexpected(std::string(kNotPcm));
    if (bytes->empty()) return std::unexpected(std::string(kNoAudio));
    if (bytes->size() > kMaxSamples * 2) return std::unexpected(std::string(kAudioTooLong));
    if (bytes->size() % 2 != 0) return std::unexpected(std::string(kNotPcm));
    std::vector<std::int16_t> samples(bytes->size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto low = static_cast<std::uint8_t>((*bytes)[2 * i]);
        const auto high = static_cast<std::uint8_t>((*bytes)[2 * i + 1]);
        // Low byte first: 34 12 gives 0x1234, or 4660, and FF FF gives 65535, which becomes -1 as
        // a signed sample.
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    }
    return samples;
}

std::expected<std::optional<std::string>, std::string> requested_language(
    const std::optional<std::string>& lang) {
    if (!lang) return std::nullopt;
    const std::string trimmed(trim_white(*lang));
    if (trimmed.empty() || upper_ascii(trimmed) == "AUTO") return std::nullopt;
    // Only the part before a region counts: "en-US" and "EN_us" both end as "en". Without a
    // separator the whole text is the part.
    const std::string part = trimmed.substr(0, trimmed.find_first_of("-_"));
    const bool letters = std::all_of(part.begin(), part.end(),
                                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    if (part.size() < 2 || part.size() > 3 || !letters)
        return std::unexpected("Not a language code: " + trimmed);
    std::string code = part;
    for (char& c : code) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return code;
}

std::string transcript_text(const std::vector<std::string>& segments) {
    std::string joined;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i > 0) joined.push_back(' ');
        joined += utf8_lossy(segments[i]);
    }
    // A bracketed span whose text names blank audio is the model saying it heard nothing.
    std::string kept;
    std::size_t at = 0;
    while (at < joined.size()) {
        const std::size_t open = joined.find('[', at);
        if (open == std::string::npos) break;
        const std::size_t close = joined.find(']', open);
        if (close == std::string::npos) break;
        // Copies the text before the bracket, then the span itself unless it names blank audio:
        // "[music]" stays, "[BLANK_AUDIO]" goes, in any letter case. An opening bracket that is
        // never closed ends the loop, and the rest is kept as it stands.
        kept.append(joined, at, open - at);
        const std::string_view span(joined.data() + open, close + 1 - open);
        if (upper_ascii(span).find("BLANK_AUDIO") == std::string::npos) kept.append(span);
        at = close + 1;
    }
    kept.append(joined, at);
    return collapse_white(kept);
}

// The clock is read through options_, since the parameter has been moved from by then.
SttCache::SttCache(std::shared_ptr<RecognitionEngine> engine, IdleOptions options, int threads)
    : engine_(std::move(engine)),
      options_(std::move(options)),
      threads_(threads),
      last_used_(options_.now()) {}

SttCache::~SttCache() = default;

void SttCache::start_idle_thread() {
    // Concurrent first calls start a single thread. It begins with the first transcribe or clear,
    // not with construction.
    std::call_once(idle_started_, [this] {
        idle_ = std::make_unique<IdleUnloader>("speech-idle", options_.period, [this] { unload_if_idle(); });
    });
}

void SttCache::unload_if_idle() {
    // Does not wait: a held mutex usually means a transcription is running, so the model is in use
    // and the next check can decide. With the default options, an unused model goes at the first
    // such check after 300 seconds.
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !path_) return;
    if (options_.now() - last_used_ < options_.idle_limit) return;
    model_.reset();
    path_.reset();
}

// Waits for a running transcription to finish before it drops the model.
void SttCache::clear() {
    start_idle_thread();
    std::lock_guard lock(mutex_);
    model_.reset();
    path_.reset();
}

std::optional<fs::path> SttCache::loaded_file() {
    std::lock_guard lock(mutex_);
    return path_;
}

std::uint64_t SttCache::idle_passes() {
    return idle_ ? idle_->passes() : 0;
}

std::expected<Transcript, std::string> SttCache::transcribe(const fs::path& model_file,
                                                            std::span<const std::int16_t> samples,
                                                            const std::optional<std::string>& lang,
                                                            const std::optional<std::string>& prompt) {
    if (samples.empty()) return std::unexpected(std::string(kNoAudio));
    if (samples.size() > kMaxSamples) return std::unexpected(std::string(kAudioTooLong));
    // Checked before a place is claimed, so a bad language code is reported even when the cache is
    // busy.
    auto code = TRY(requested_language(lang));
    // fetch_add answers the count before this call. With a limit of 2, the third caller sees 2,
    // undoes its own increment and is refused.
    if (in_flight_.fetch_add(1) >= kMaxTranscriptions) {
        --in_flight_;
        return std::unexpected(std::string("Busy"));
    }
    // Declared before the lock, so it is destroyed after it: the place is given up once the mutex
    // is free. Waiting callers count towards the limit too.
    Admission admitted{in_flight_};
    start_idle_thread();
    std::lock_guard lock(mutex_);
    return transcribe_locked(model_file, samples, code, prompt);
}

std::expected<Transcript, std::string> SttCache::transcribe_locked(const fs::path& model_file,
                                                                   std::span<const std::int16_t> samples,
                                                                   const std::optional<std::string>& code,
                                                                   const std::optional<std::string>& prompt) {
    std::error_code error;
    // A missing file returns before the time of last use is touched and leaves the loaded model as
    // it is.
    if (!fs::exists(model_file, error)) return std::unexpected(std::string(kNoSpeechModel));
    // Any transcription that found its model counts as a use, whatever its outcome.
    struct Touch {
        SttCache& cache;
        ~Touch() { cache.last_used_ = cache.options_.now(); }
    } touch{*this};
    // Only the path is compared, so a file replaced under the same name is not loaded again until
    // clear or the idle check has dropped the old model.
    if (path_ != model_file) {
        // The old model is released first so that two need not be in memory at once. If loading
        // fails, both members stay empty and the next call tries again.
        model_.reset();
        path_.reset();
        const std::string text = model_file.string();
        if (!valid_utf8(text) || text.find('\0') != std::string::npos)
            return std::unexpected(std::string(kLoadFailed) + "the model's path is not a valid text");
        auto loaded = engine_->load(model_file);
        if (!loaded) return std::unexpected(std::string(kLoadFailed) + loaded.error());
        model_ = std::move(*loaded);
        path_ = model_file;
    }
    std::shared_ptr<RecognitionModel> model = model_;
    std::optional<std::string> used_prompt;
    if (prompt) {
        std::string trimmed(trim_white(*prompt));
        // A blank prompt is treated like none, and a long one keeps its beginning.
        if (!trimmed.empty()) used_prompt = first_chars(trimmed, kMaxPromptChars);
    }
    std::optional<std::string> language = code;
    // A model that is not multilingual runs as "en" whatever was asked for, without an error; only
    // a multilingual one can refuse an unknown code.
    if (!model->multilingual())
        language = "en";
    else if (language && !model->knows_language(*language))
        return std::unexpected("Not a language Whisper knows: " + *language);

    // Short audio is padded with silence up to the minimum length. Dividing by 32768 maps -32768
    // to -1.0 and 16384 to 0.5, so 32767 stays just below 1.0.
    std::vector<float> buffer(std::max(samples.size(), kMinBufferSamples), 0.0f);
    std::transform(samples.begin(), samples.end(), buffer.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
    RecognitionModel::Run run{buffer, language.value_or("auto"), std::move(used_prompt), threads_};
    auto result = model->transcribe(run);
    if (!result) return std::unexpected(std::string(kTranscribeFailed) + result.error());
    // The language that was asked for wins over the one the model reports, which is used only
    // after "auto".
    std::string lang = language ? *language : result->language;
    if (lang.empty()) lang = "en";
    return Transcript{transcript_text(result->segments), std::move(lang)};
}

}  // namespace brelin::speech
