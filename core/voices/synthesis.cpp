/*
 * Turns a piece of text into 16-bit audio samples in one of a model's voices. A request first
 * passes checks that need no engine: the voice must exist, the text must fit the limit, and
 * something must be left to say. Then, under the cache's mutex, the engine is reused or replaced,
 * the text goes to it as plain text or as phonemes, and its float samples are converted. The
 * loaded engine, its folder and its kind are shared state that belongs together, and an idle pass
 * under the same mutex drops the engine once it has gone unused long enough.
 */
#include "core/voices/synthesis.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <system_error>

#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/speech/catalog.hpp"
#include "core/voices/piper.hpp"
#include "core/voices/speech_text.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

// A run of consecutive speaker indexes: a voice's index is `first_speaker` plus its position in
// `names`, so reordering or inserting a name changes who speaks.
struct KokoroGroup {
    std::string_view prefix;
    std::string_view lang;
    VoiceKind kind;
    std::int32_t first_speaker;
    std::vector<std::string_view> names;
    // An index on the same scale as `first_speaker`, not a position in `names`: 21 in the group
    // starting at 20 is its second name, "emma".
    std::int32_t default_speaker;  // -1: none in this group
};

// The speakers of the Kokoro 1.0 model by index, grouped by language and gender.
const std::array<KokoroGroup, 6>& kokoro_groups() {
    static const std::array<KokoroGroup, 6> groups = {{
        {"af_",
         "en-US",
         VoiceKind::KokoroEnUs,
         0,
         {"alloy", "aoede", "bella", "heart", "jessica", "kore", "nicole", "nova", "river", "sarah", "sky"},
         3},
        {"am_",
         "en-US",
         VoiceKind::KokoroEnUs,
         11,
         {"adam", "echo", "eric", "fenrir", "liam", "michael", "onyx", "puck"},
         -1},
        {"bf_", "en-GB", VoiceKind::KokoroEnGb, 20, {"alice", "emma", "isabella", "lily"}, 21},
        {"bm_", "en-GB", VoiceKind::KokoroEnGb, 24, {"daniel", "fable", "george", "lewis"}, -1},
        {"zf_", "zh-CN", VoiceKind::KokoroZh, 45, {"xiaobei", "xiaoni", "xiaoxiao", "xiaoyi"}, 47},
        {"zm_", "zh-CN", VoiceKind::KokoroZh, 49, {"yunjian", "yunxi", "yunxia", "yunyang"}, -1},
    }};
    return groups;
}

// Flattens the groups into voices. "emma", at position 1 of the "bf_" group, becomes id "bf_emma",
// name "Kokoro Emma" and speaker 20 + 1 = 21, which is that group's default.
std::vector<Voice> kokoro_voices() {
    std::vector<Voice> voices;
    for (const KokoroGroup& group : kokoro_groups()) {
        for (std::size_t i = 0; i < group.names.size(); ++i) {
            std::string name(group.names[i]);
            Voice voice;
            voice.id = std::string(group.prefix) + name;
            // Plain ASCII arithmetic, so each name in the table must be non-empty and start with a
            // lowercase letter.
            name[0] = static_cast<char>(name[0] - 'a' + 'A');
            voice.name = "Kokoro " + name;
            voice.lang = group.lang;
            voice.engine = "kokoro";
            voice.speaker = group.first_speaker + static_cast<std::int32_t>(i);
            voice.is_default = voice.speaker == group.default_speaker;
            voice.kind = group.kind;
            voices.push_back(std::move(voice));
        }
    }
    // Within a language the default voice comes first; the others keep their order.
    auto language_end = voices.begin();
    // Each pass handles one run of voices with equal `lang`, so groups of the same language must
    // stay adjacent in the table. In the en-US run "heart" moves ahead of "alloy", "aoede" and
    // "bella", and the speaker indexes stay with their voices.
    while (language_end != voices.end()) {
        auto language_begin = language_end;
        language_end = std::find_if(language_begin, voices.end(),
                                    [&](const Voice& v) { return v.lang != language_begin->lang; });
        std::stable_partition(language_begin, language_end, [](const Voice& v) { return v.is_default; });
    }
    return voices;
}

bool is_piper_row(const speech::Entry& entry) {
    return entry.id.starts_with("piper-");
}

// Null means the id is not in the catalogue, which callers take as a model the person added.
const speech::Entry* catalogue_row(std::string_view model_id) {
    for (const speech::Entry& entry : speech::catalog_for(speech::ModelKind::voice))
        if (entry.id == model_id) return &entry;
    return nullptr;
}

// The first entry of the folder, in listing order, whose extension is exactly "onnx".
std::optional<fs::path> onnx_entry_path(const fs::path& folder) {
    // The error-code forms keep a missing or unreadable folder from throwing; it counts as holding
    // no model.
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        if (it->path().extension() == ".onnx") return it->path();
    }
    return std::nullopt;
}

bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string in_folder(const fs::path& folder, std::string_view name) {
    return (folder / name).string();
}

// Counts code points rather than bytes, so "é" is one character although it takes two bytes in
// UTF-8.
std::size_t scalar_count(std::string_view text) {
    return utf8_decode(text).size();
}

bool has_alphanumeric(std::string_view text) {
    const std::u32string chars = utf8_decode(text);
    return std::any_of(chars.begin(), chars.end(), [](char32_t c) { return is_alphanumeric(c); });
}

// A NUL would end the text early wherever it is read as a C string; a space keeps the words after
// it.
std::string nul_to_space(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\0', ' ');
    return out;
}

// Touches only A to Z, whatever the locale: "en-GB" becomes "en-gb", and bytes of non-ASCII
// characters pass through.
std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

// The catalogue decides first, and for its models the folder is not read at all. Only an unknown
// id makes the folder itself describe the voice.
std::vector<Voice> model_voices(const fs::path& folder, std::string_view model_id) {
    if (const speech::Entry* row = catalogue_row(model_id)) {
        if (!is_piper_row(*row)) return kokoro_voices();
        return {Voice{row->id, row->name, row->languages, "piper", 0, true, VoiceKind::Piper}};
    }
    if (auto voice = piper_voice_in_folder(folder)) return {std::move(*voice)};
    return {};
}

// For example 0.5 gives 16383.5 and then 16383, while -1 and anything below it give -32767, so the
// range is symmetric.
std::int16_t pcm_sample(float value) {
    // A sample that is not a number is silence, never an undefined conversion.
    if (std::isnan(value)) return 0;
    const float scaled = std::clamp(value, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::trunc(std::clamp(scaled, -32768.0f, 32767.0f)));
}

// To be called once the deleted model's folder is gone, since a Piper folder still present keeps
// the data. A folder whose name is not in the catalogue also keeps it, because it may hold a Piper
// voice the person added.
void prune_espeak_data(const fs::path& voices_folder) {
    std::error_code ec;
    fs::directory_iterator it(voices_folder, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code entry_error;
            if (!it->is_directory(entry_error) || entry_error) continue;
            const std::string name = it->path().filename().string();
            // Neither of these is an installed voice. Without this line the data folder would
            // itself count as an unknown model and would never be removed.
            if (name == "espeak-ng-data" || name.ends_with(".unpacking")) continue;
            const speech::Entry* row = catalogue_row(name);
            if (row == nullptr || is_piper_row(*row)) return;  // a Piper voice still needs the data
        }
    }
    fs::remove_all(voices_folder / "espeak-ng-data", ec);
}

// `last_used_` reads the clock from the member `options_`, as the parameter has been moved from by
// then; this relies on `options_` being declared before `last_used_`.
VoiceCache::VoiceCache(std::shared_ptr<TtsLibrary> library, std::shared_ptr<Phonemizer> phonemizer,
                       speech::IdleOptions options)
    : library_(std::move(library)),
      phonemizer_(std::move(phonemizer)),
      options_(std::move(options)),
      last_used_(options_.now()) {}

VoiceCache::~VoiceCache() = default;

// Called before the mutex is taken; the once flag lets concurrent first callers create just one
// thread.
void VoiceCache::start_idle_thread() {
    std::call_once(idle_started_, [this] {
        idle_ = std::make_unique<speech::IdleUnloader>("voices-idle", options_.period,
                                                       [this] { unload_if_idle(); });
    });
}

// Only tries the lock: a synthesis holds it for its whole run, and a busy engine is not idle, so
// this pass gives up instead of waiting.
void VoiceCache::unload_if_idle() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || !engine_) return;
    if (options_.now() - last_used_ < options_.idle_limit) return;
    engine_.reset();
}

// `folder_` and `kind_` keep their old values, which does no harm because the next synthesis tests
// for a missing engine first.
void VoiceCache::clear() {
    start_idle_thread();
    std::lock_guard lock(mutex_);
    engine_.reset();
}

// Waits for a running synthesis, as that holds the same lock.
bool VoiceCache::loaded() {
    std::lock_guard lock(mutex_);
    return engine_ != nullptr;
}

std::uint64_t VoiceCache::idle_passes() {
    return idle_ ? idle_->passes() : 0;
}

// Expects `mutex_` to be held. The three members change together and only after the engine exists,
// so `folder_` and `kind_` never describe a model that failed to load.
std::expected<void, std::string> VoiceCache::load(const fs::path& folder, VoiceKind kind) {
    EngineConfig config;
    config.threads = speech::engine_threads();
    if (kind == VoiceKind::Piper) {
        auto model = onnx_entry_path(folder);
        if (!model) return std::unexpected(std::string(kNoVoiceModel));
        config.vits_model = model->string();
        config.vits_tokens = in_folder(folder, "tokens.txt");
    } else {
        // The int8 model wins when both files are present.
        if (is_file(folder / "model.int8.onnx"))
            config.kokoro_model = in_folder(folder, "model.int8.onnx");
        else if (is_file(folder / "model.onnx"))
            config.kokoro_model = in_folder(folder, "model.onnx");
        else
            return std::unexpected(std::string(kNoVoiceModel));
        config.kokoro_voices = in_folder(folder, "voices.bin");
        config.kokoro_tokens = in_folder(folder, "tokens.txt");
        config.kokoro_dict = in_folder(folder, "dict");
        // Mandarin voices also get the US lexicon, so the list given to the engine has an English
        // part for every kind.
        const std::string_view english =
            kind == VoiceKind::KokoroEnGb ? "lexicon-gb-en.txt" : "lexicon-us-en.txt";
        config.kokoro_lexicon = in_folder(folder, english) + "," + in_folder(folder, "lexicon-zh.txt");
        // Only Mandarin needs number rules in the engine; English text arrives with its numbers
        // already written out.
        if (kind == VoiceKind::KokoroZh)
            config.rule_fsts = in_folder(folder, "date-zh.fst") + "," + in_folder(folder, "phone-zh.fst") +
                               "," + in_folder(folder, "number-zh.fst");
    }
    std::unique_ptr<TtsEngine> engine = library_->create(config);
    if (!engine) return std::unexpected(std::string(kVoiceLoadFailed));
    engine_ = std::move(engine);
    folder_ = folder;
    kind_ = kind;
    return {};
}

// Needs the engine loaded and `mutex_` held, since it asks the engine for its language and uses
// the phonemizer.
std::expected<std::vector<std::u32string>, std::string> VoiceCache::piper_phonemes(const fs::path& folder,
                                                                                   const Voice& voice,
                                                                                   std::string_view text) {
    std::string language = utf8_lossy(engine_->language().value_or(""));
    if (language.empty()) language = lower_ascii(voice.lang);
    // The data is shared between voices and sits beside their folders: for "voices/a" it is
    // "voices/espeak-ng-data".
    const fs::path parent = folder.has_parent_path() ? folder.parent_path() : folder;
    const fs::path data = parent / "espeak-ng-data";
    std::error_code ec;
    // Checked before the once-only step, so data that is missing now does not use up the single
    // attempt and a later call can still succeed.
    if (!fs::exists(data / "phontab", ec)) return std::unexpected(std::string(kVoiceLoadFailed));
    // The first outcome stands for the life of this cache: after a failure later calls fail too,
    // and after a success the phonemizer keeps the data folder it was first given.
    std::call_once(phonemizer_once_, [&] {
        const std::string path = data.string();
        phonemizer_ready_ = path.find('\0') == std::string::npos && phonemizer_->initialize(data);
    });
    if (!phonemizer_ready_) return std::unexpected(std::string(kVoiceLoadFailed));
    auto sentences = phonemizer_->phonemize(nul_to_space(text), language);
    if (!sentences) return std::unexpected(std::string(kCouldNotSay));
    std::erase_if(*sentences, [](const std::u32string& s) { return s.empty(); });
    return std::move(*sentences);
}

std::expected<SpokenAudio, std::string> VoiceCache::synthesize(const fs::path& folder,
                                                               std::string_view model_id,
                                                               std::string_view voice_id,
                                                               std::string_view text, float speed) {
    const std::vector<Voice> voices = model_voices(folder, model_id);
    auto voice = std::find_if(voices.begin(), voices.end(), [&](const Voice& v) { return v.id == voice_id; });
    if (voice == voices.end()) return std::unexpected(std::string(kNoSuchVoice));
    // Measured on the text as given, before writing out numbers makes it longer.
    if (scalar_count(text) > kMaxSpokenChars) return std::unexpected(std::string(kTextTooLong));
    const bool english = voice->kind == VoiceKind::KokoroEnUs || voice->kind == VoiceKind::KokoroEnGb;
    const std::string prepared = english ? normalize_for_speech(text) : std::string(text);
    // Text such as "..." succeeds with no samples at the default rate, without loading a model or
    // taking the lock.
    if (!has_alphanumeric(prepared)) return SpokenAudio{};

    start_idle_thread();
    std::lock_guard lock(mutex_);
    // The kind matters as well as the folder because it selects the lexicon and rules: going from
    // "af_" to "am_" keeps the engine, going to "bf_" reloads it.
    if (!engine_ || folder_ != folder || kind_ != voice->kind) {
        // Dropping the old engine first avoids holding two models in memory, and leaves none if
        // loading fails, so the next call tries again.
        engine_.reset();
        TRY(load(folder, voice->kind));
    }
    Generation generation;
    // NaN is tested separately because `std::clamp` would pass it through.
    generation.speed = std::isnan(speed) ? 1.0f : std::clamp(speed, 0.5f, 2.0f);
    generation.speaker = voice->speaker;
    if (voice->kind == VoiceKind::Piper) {
        auto phonemes = TRY(piper_phonemes(folder, *voice, prepared));
        generation.phonemes = std::move(phonemes);
    } else {
        generation.text = nul_to_space(prepared);
    }
    std::optional<GeneratedAudio> audio = engine_->generate(generation);
    if (!audio) return std::unexpected(std::string(kCouldNotSay));
    SpokenAudio spoken;
    spoken.sample_rate = audio->sample_rate;
    spoken.samples.reserve(audio->samples.size());
    for (float x : audio->samples) spoken.samples.push_back(pcm_sample(x));
    // Taken after generation, so the idle time counts from the end of a synthesis, however long it
    // ran.
    last_used_ = options_.now();
    return spoken;
}

}  // namespace brelin::voices
