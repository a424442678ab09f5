/*
 * Recognition and synthesis go in two phases. A plain function checks the configuration and
 * services on the caller's thread and returns either an error or a job that owns all its inputs;
 * run_job then runs that job on the blocking pool and hands back its answer. The voice status is
 * built directly on the calling thread. The widget helpers turn loosely typed JSON into the
 * arguments these calls take.
 */
#include "app/speech/speech_calls.hpp"

#include <fmt/format.h>

#include <bit>
#include <functional>
#include <nlohmann/json.hpp>

#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "core/speech/model_dirs.hpp"
#include "core/speech/recognition.hpp"
#include "core/voices/synthesis.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

std::string not_started(std::string_view what) {
    return fmt::format("Command {} cannot run before Brelin has started", what);
}

// The current voice model and its folder, when one is set and installed.
std::optional<std::pair<std::string, fs::path>> current_voice_model(AppState& state) {
    // The configuration is locked for this statement alone. The pair returned below holds the id
    // first and the model's path second.
    std::optional<std::string> configured = state.config.lock()->voice_model;
    const speech::ModelDir dir = speech::voices_dir();
    auto entry = speech::current_model(dir, configured);
    if (!entry) return std::nullopt;
    return std::pair{entry->id, speech::model_path(dir, entry->id)};
}

// What is answered at once, or else the blocking work that makes the answer. The coroutine that runs it
// holds nothing but the job: the checks live in plain functions.
using SpeechJob = std::function<SpeechAnswer()>;

// The model is checked before the samples are decoded, so with no model in use even malformed
// samples give the "no model" error. The view is read during this call only; the job keeps the
// decoded samples.
std::expected<SpeechJob, std::string> transcription_job(AppState& state, std::string_view pcm,
                                                        std::optional<std::string> lang,
                                                        std::optional<std::string> prompt) {
    std::optional<std::string> configured = state.config.lock()->speech_model;
    const speech::ModelDir dir = speech::speech_dir();
    auto entry = speech::current_model(dir, configured);
    if (!entry) return std::unexpected(std::string(speech::kNoSpeechModel));
    auto samples = TRY(speech::decode_pcm(pcm));
    // A shared copy keeps the cache alive while the job runs, even if the state's own pointer is
    // dropped meanwhile.
    std::shared_ptr<speech::SttCache> cache = state.services.speech_recognition;
    if (!cache) return std::unexpected(not_started("speech_transcribe"));
    return [cache, model = speech::model_path(dir, entry->id), samples = std::move(samples),
            lang = std::move(lang), prompt = std::move(prompt)]() -> SpeechAnswer {
        // Runs on a pool thread; a failure here becomes the job's answer.
        auto heard = TRY(cache->transcribe(model, samples, lang, prompt));
        OrderedJson answer;
        answer["text"] = heard.text;
        answer["lang"] = heard.lang;
        return answer;
    };
}

std::expected<SpeechJob, std::string> saying_job(AppState& state, std::string voice, std::string text,
                                                 std::optional<double> speed) {
    auto current = current_voice_model(state);
    if (!current) return std::unexpected(std::string(voices::kNoVoiceModel));
    std::shared_ptr<voices::VoiceCache> cache = state.services.voice_cache;
    if (!cache) return std::unexpected(not_started("voices_say"));
    // A missing speed becomes 1.0. All captures are values, so the job needs neither the state nor
    // the caller's arguments.
    return [cache, current = std::move(*current), voice = std::move(voice), text = std::move(text),
            pace = static_cast<float>(speed.value_or(1.0))]() -> SpeechAnswer {
        auto spoken = TRY(cache->synthesize(current.second, current.first, voice, text, pace));
        OrderedJson answer;
        answer["pcm"] = pcm_base64(spoken.samples);
        answer["rate"] = spoken.sample_rate;
        return answer;
    };
}

// An error from the checks is returned without using the pool. The job is taken by value so that
// it lives in the coroutine's frame; a reference could dangle once the caller has returned.
asio::awaitable<SpeechAnswer> run_job(AppState& state, std::expected<SpeechJob, std::string> job) {
    if (!job) co_return std::unexpected(std::move(job.error()));
    SpeechJob work = std::move(*job);
    SpeechAnswer answer = co_await run_blocking_work(state.services, std::move(work));
    co_return answer;
}

}  // namespace

// Not a coroutine itself: the checks and the decoding happen during the call, while the arguments
// are still alive, and the awaitable returned holds just the finished job.
asio::awaitable<SpeechAnswer> transcribe_pcm(AppState& state, std::string pcm,
                                             std::optional<std::string> lang,
                                             std::optional<std::string> prompt) {
    return run_job(state, transcription_job(state, pcm, std::move(lang), std::move(prompt)));
}

OrderedJson voices_status_impl(AppState& state) {
    OrderedJson answer;
    auto current = current_voice_model(state);
    answer["ready"] = current.has_value();
    // Set before the early return, so the page finds an array, possibly empty, in either case.
    answer["voices"] = OrderedJson::array();
    if (!current) return answer;
    for (const voices::Voice& voice : voices::model_voices(current->second, current->first)) {
        OrderedJson item;
        item["id"] = voice.id;
        item["name"] = voice.name;
        item["lang"] = voice.lang;
        item["engine"] = voice.engine;
        item["default"] = voice.is_default;
        answer["voices"].push_back(std::move(item));
    }
    return answer;
}

asio::awaitable<SpeechAnswer> say_text(AppState& state, std::string voice, std::string text,
                                       std::optional<double> speed) {
    return run_job(state, saying_job(state, std::move(voice), std::move(text), speed));
}

// Each sample is two bytes: 3 samples make 6 bytes and 8 Base64 characters. The value 258 (0x0102)
// goes out as the bytes 02 01.
std::string pcm_base64(std::span<const std::int16_t> samples) {
    // The samples' own bytes are the little-endian form on this platform: no copy is made.
    static_assert(std::endian::native == std::endian::little);
    return base64_encode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                       samples.size() * 2));
}

// Arguments that are not an object read like an object without the key. With {"lang": 5}, "lang"
// gives none, since numbers are not converted to text.
std::optional<std::string> widget_text(const Json& args, std::string_view key) {
    if (!args.is_object()) return std::nullopt;
    auto found = args.find(std::string(key));
    if (found == args.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

WidgetSayArgs widget_say_args(const Json& args) {
    WidgetSayArgs read;
    read.voice = widget_text(args, "voice").value_or("");
    read.text = widget_text(args, "text").value_or("");
    if (args.is_object()) {
        auto speed = args.find("speed");
        // Whole numbers count too, so 2 reads as 2.0, while the string "2" leaves the speed unset.
        if (speed != args.end() && speed->is_number()) read.speed = speed->get<double>();
    }
    return read;
}

WidgetTranscribeArgs widget_transcribe_args(const Json& args) {
    // Language and prompt stay optional, so an empty string given by the widget remains distinct
    // from a missing key.
    return {widget_text(args, "pcm").value_or(""), widget_text(args, "lang"), widget_text(args, "prompt")};
}

}  // namespace brelin
