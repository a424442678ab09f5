/*
 * Loads the sherpa-onnx library at run time and drives its text-to-speech functions through
 * hand-declared C structures. Opening gives a TtsLibrary, whose create makes a TtsEngine, whose
 * generate returns copied samples. Library and engines share one handle, so the code stays mapped
 * until the last of them is gone. Texts and arrays are lent to the library for a call, and what it
 * returns is copied and then handed back to its own release functions.
 */
#include "core/voices/sherpa_tts.hpp"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "base/log.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

// The structures of sherpa-onnx 2.0.3's c-api.h that the engine is made and driven with. No header ships
// with the library, so they are declared here; the offsets are the ones that release reads.
extern "C" {
// Field order and types are the binary contract here, names are not. With 8-byte pointers, four of
// them take 32 bytes and the three floats end at 44; 4 bytes of padding put dict_dir at 48 and the
// size at 56.
struct SherpaVits {
    const char* model;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float noise_scale_w;
    float length_scale;
    const char* dict_dir;
};
// This model family is not filled in here, but its 56 bytes must be present: they carry the next
// member of SherpaModelConfig from 0x48 to 0x80.
struct SherpaMatcha {
    const char* acoustic_model;
    const char* vocoder;
    const char* lexicon;
    const char* tokens;
    const char* data_dir;
    float noise_scale;
    float length_scale;
    const char* dict_dir;
};
// The single float at 0x20 is followed by 4 bytes of padding, so dict_dir lies at 0x28 and lexicon
// at 0x30. The whole takes 64 bytes.
struct SherpaKokoro {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* dict_dir;
    const char* lexicon;
    const char* lang;
};
struct SherpaKitten {
    const char* model;
    const char* voices;
    const char* tokens;
    const char* data_dir;
    float length_scale;
    const char* lexicon;
};
// Six pointers and four floats fill 64 bytes without padding, which leads from 0xf0 to 0x130.
struct SherpaZipvoice {
    const char* tokens;
    const char* encoder;
    const char* decoder;
    const char* vocoder;
    const char* data_dir;
    const char* lexicon;
    float feat_scale;
    float t_shift;
    float target_rms;
    float guidance_scale;
};
// The closing integer is padded to 8 bytes, so this takes 64 bytes and the next member starts at
// 0x170.
struct SherpaPocket {
    const char* lm_flow;
    const char* lm_main;
    const char* encoder;
    const char* decoder;
    const char* text_conditioner;
    const char* vocab_json;
    const char* token_scores_json;
    std::int32_t voice_embedding_cache_capacity;
};
struct SherpaSupertonic {
    const char* duration_predictor;
    const char* text_encoder;
    const char* vector_estimator;
    const char* vocoder;
    const char* tts_json;
    const char* unicode_indexer;
    const char* voice_style;
};
// The model families lie inside by value, not behind pointers. A change in the size of one moves
// every member after it, and SherpaTtsConfig with them.
struct SherpaModelConfig {
    SherpaVits vits;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    SherpaMatcha matcha;
    SherpaKokoro kokoro;
    SherpaKitten kitten;
    SherpaZipvoice zipvoice;
    SherpaPocket pocket;
    SherpaSupertonic supertonic;
};
// The model part fills the first 0x1a8 bytes: supertonic starts at 0x170 and its seven pointers
// take 0x38.
struct SherpaTtsConfig {
    SherpaModelConfig model;
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};
// The phonemes and the tokens each come as one flat array, an array of lengths and a count of
// sentences. Four bytes of padding follow sid, and four more follow each lone integer that
// precedes a pointer.
struct SherpaGenerationConfig {
    float silence_scale;
    float speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len;
    std::int32_t reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
    const std::int32_t* phoneme_codepoints;
    const std::int32_t* phoneme_lens;
    std::int32_t num_phoneme_sentences;
    const char* const* tokens;
    const std::int32_t* token_lens;
    std::int32_t num_token_sentences;
};
struct SherpaGeneratedAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};
// Left incomplete on purpose of use: the engine is handled only through a pointer, and its
// contents belong to the library.
struct SherpaTts;
}

// These checks make a shifted field a build error. Without them the library would read wrong
// memory at run time with no warning. They assume a 64-bit platform.
static_assert(sizeof(SherpaVits) == 56 && offsetof(SherpaVits, dict_dir) == 48);
static_assert(offsetof(SherpaModelConfig, num_threads) == 0x38 &&
              offsetof(SherpaModelConfig, provider) == 0x40);
static_assert(offsetof(SherpaModelConfig, matcha) == 0x48 && offsetof(SherpaModelConfig, kokoro) == 0x80);
static_assert(offsetof(SherpaKokoro, length_scale) == 0x20 && offsetof(SherpaKokoro, lexicon) == 0x30);
static_assert(offsetof(SherpaModelConfig, kitten) == 0xc0 && offsetof(SherpaModelConfig, zipvoice) == 0xf0);
static_assert(offsetof(SherpaModelConfig, pocket) == 0x130 &&
              offsetof(SherpaModelConfig, supertonic) == 0x170);
static_assert(offsetof(SherpaTtsConfig, rule_fsts) == 0x1a8 &&
              offsetof(SherpaTtsConfig, max_num_sentences) == 0x1b0);
static_assert(offsetof(SherpaTtsConfig, rule_fars) == 0x1b8 &&
              offsetof(SherpaTtsConfig, silence_scale) == 0x1c0);
static_assert(offsetof(SherpaGenerationConfig, extra) == 48);
static_assert(offsetof(SherpaGenerationConfig, phoneme_codepoints) == 56 &&
              offsetof(SherpaGenerationConfig, phoneme_lens) == 64 &&
              offsetof(SherpaGenerationConfig, num_phoneme_sentences) == 72);
static_assert(offsetof(SherpaGenerationConfig, tokens) == 80 && sizeof(SherpaGenerationConfig) == 104);
static_assert(offsetof(SherpaGeneratedAudio, n) == 8 && offsetof(SherpaGeneratedAudio, sample_rate) == 12);

using CreateFn = const SherpaTts* (*)(const SherpaTtsConfig*);
using DestroyFn = void (*)(const SherpaTts*);
using LangFn = const char* (*)(const SherpaTts*);
using DestroyLangFn = void (*)(const char*);
using GenerateFn = const SherpaGeneratedAudio* (*)(const SherpaTts*, const char*,
                                                   const SherpaGenerationConfig*, void*, void*);
using DestroyAudioFn = void (*)(const SherpaGeneratedAudio*);

// The table is copied into the library object and into each engine, so a call needs no symbol
// lookup. open_sherpa_library passes it on only when all the pointers are set.
struct Functions {
    CreateFn create = nullptr;
    DestroyFn destroy = nullptr;
    LangFn lang = nullptr;
    DestroyLangFn destroy_lang = nullptr;
    GenerateFn generate = nullptr;
    DestroyAudioFn destroy_audio = nullptr;
};

// An unset text is a null pointer.
const char* text_or_null(const std::string& text) {
    // The pointer is borrowed from `text`, which must stay alive and unchanged while the library
    // uses it.
    return text.empty() ? nullptr : text.c_str();
}

// Owns one engine of the library. Copying is forbidden because two owners would destroy the same
// engine twice.
class SherpaEngine : public TtsEngine {
  public:
    SherpaEngine(std::shared_ptr<void> library, const Functions& functions, const SherpaTts* tts)
        : library_(std::move(library)), functions_(functions), tts_(tts) {}
    // The body runs before the members are released, so the library is still mapped when its
    // destroy function is called.
    ~SherpaEngine() override { functions_.destroy(tts_); }
    SherpaEngine(const SherpaEngine&) = delete;
    SherpaEngine& operator=(const SherpaEngine&) = delete;

    std::optional<std::string> language() override {
        const char* lang = functions_.lang(tts_);
        if (lang == nullptr) return std::nullopt;
        // The text belongs to the library, so it is copied before it is given back.
        std::string copy(lang);
        functions_.destroy_lang(lang);
        return copy;
    }

    std::optional<GeneratedAudio> generate(const Generation& generation) override {
        // The sentences are laid end to end with their lengths beside them: sentences of 3 and 2
        // code points give 5 code points and the lengths 3, 2. Both vectors must live until
        // generate returns, since the config only points into them.
        std::vector<std::int32_t> codepoints;
        std::vector<std::int32_t> lengths;
        for (const std::u32string& sentence : generation.phonemes) {
            for (char32_t c : sentence) codepoints.push_back(static_cast<std::int32_t>(c));
            lengths.push_back(static_cast<std::int32_t>(sentence.size()));
        }
        // Zeroing leaves the reference audio and the token fields unset, as null pointers and zero
        // counts.
        SherpaGenerationConfig config{};
        config.silence_scale = 0.2f;
        config.speed = generation.speed;
        config.sid = generation.speaker;
        config.num_steps = 5;
        config.extra = "{}";
        // Without a single code point the phoneme fields stay null and the count zero, even if
        // empty sentences were listed. The text is passed in both cases.
        if (!codepoints.empty()) {
            config.phoneme_codepoints = codepoints.data();
            config.phoneme_lens = lengths.data();
            config.num_phoneme_sentences = static_cast<std::int32_t>(lengths.size());
        }
        const SherpaGeneratedAudio* audio =
            functions_.generate(tts_, generation.text.c_str(), &config, nullptr, nullptr);
        if (audio == nullptr) return std::nullopt;
        GeneratedAudio copy;
        copy.sample_rate = audio->sample_rate;
        // Audio without samples still gives a result, with an empty list; no result at all means
        // that the library returned null.
        if (audio->samples != nullptr && audio->n > 0)
            copy.samples.assign(audio->samples, audio->samples + audio->n);
        // Must come after the copy, as the samples lie in the library's memory.
        functions_.destroy_audio(audio);
        return copy;
    }

  private:
    std::shared_ptr<void> library_;  // kept open while an engine of it lives
    Functions functions_;
    const SherpaTts* tts_;
};

class SherpaLibrary : public TtsLibrary {
  public:
    SherpaLibrary(std::shared_ptr<void> library, const Functions& functions)
        : library_(std::move(library)), functions_(functions) {}

    std::unique_ptr<TtsEngine> create(const EngineConfig& wanted) override {
        // Whatever is not set below stays null or zero, which includes the other model families.
        // Both the VITS and the Kokoro texts are passed on, and those the caller left empty become
        // null.
        SherpaTtsConfig config{};
        config.model.vits.model = text_or_null(wanted.vits_model);
        config.model.vits.tokens = text_or_null(wanted.vits_tokens);
        config.model.vits.noise_scale = 0.667f;
        config.model.vits.noise_scale_w = 0.8f;
        config.model.vits.length_scale = 1.0f;
        config.model.num_threads = wanted.threads;
        config.model.kokoro.model = text_or_null(wanted.kokoro_model);
        config.model.kokoro.voices = text_or_null(wanted.kokoro_voices);
        config.model.kokoro.tokens = text_or_null(wanted.kokoro_tokens);
        config.model.kokoro.length_scale = 1.0f;
        config.model.kokoro.dict_dir = text_or_null(wanted.kokoro_dict);
        config.model.kokoro.lexicon = text_or_null(wanted.kokoro_lexicon);
        config.rule_fsts = text_or_null(wanted.rule_fsts);
        const SherpaTts* tts = functions_.create(&config);
        if (tts == nullptr) return nullptr;
        // The engine takes its own share of the handle and may therefore outlive this object.
        return std::make_unique<SherpaEngine>(library_, functions_, tts);
    }

  private:
    std::shared_ptr<void> library_;
    Functions functions_;
};

// Takes the library's place after a failed opening, so that a caller meets the same null as for an
// engine that could not be made.
class MissingLibrary : public TtsLibrary {
  public:
    std::unique_ptr<TtsEngine> create(const EngineConfig&) override { return nullptr; }
};

// The function type is deduced from the slot, so a symbol is always cast to the type its table
// entry declares.
template <typename Fn>
bool find(void* library, const char* name, Fn& slot) {
    slot = reinterpret_cast<Fn>(dlsym(library, name));
    return slot != nullptr;
}

}  // namespace

std::expected<std::shared_ptr<TtsLibrary>, std::string> open_sherpa_library(const fs::path& path) {
    // RTLD_NOW resolves the library's functions here, so a missing dependency is reported as an
    // error now and not in the middle of speaking. RTLD_LOCAL keeps its symbols out of the lookup
    // for libraries loaded later.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return std::unexpected(std::string(why != nullptr ? why : "the library cannot be opened"));
    }
    // From here on the handle is closed on each way out, including the error return below; after
    // success it is closed when the last library object or engine lets go.
    std::shared_ptr<void> library(handle, [](void* h) { dlclose(h); });
    Functions functions;
    // Stops at the first function that is missing.
    const bool complete = find(handle, "SherpaOnnxCreateOfflineTts", functions.create) &&
                          find(handle, "SherpaOnnxDestroyOfflineTts", functions.destroy) &&
                          find(handle, "SherpaOnnxOfflineTtsLang", functions.lang) &&
                          find(handle, "SherpaOnnxDestroyOfflineTtsLang", functions.destroy_lang) &&
                          find(handle, "SherpaOnnxOfflineTtsGenerateWithConfig", functions.generate) &&
                          find(handle, "SherpaOnnxDestroyOfflineTtsGeneratedAudio", functions.destroy_audio);
    if (!complete) return std::unexpected(path.filename().string() + " lacks a function the voices need");
    return std::make_shared<SherpaLibrary>(std::move(library), functions);
}

namespace {

// Opens the library beside the program at the first voice: onnxruntime is large, and most runs never speak,
// so start-up neither waits for it nor keeps its pages.
class LibraryBesideProgram : public TtsLibrary {
  public:
    std::unique_ptr<TtsEngine> create(const EngineConfig& config) override {
        // Threads that arrive during the first opening wait for it to finish. A failure is kept as
        // well: it is logged once, and later calls get null without another attempt.
        std::call_once(opened_, [this] {
            std::error_code ec;
            // The link names the running program's own file, so the working folder plays no part
            // in the search.
            const fs::path program = fs::read_symlink("/proc/self/exe", ec);
            auto opened = open_sherpa_library(program.parent_path() / kSherpaLibraryName);
            if (opened) {
                library_ = std::move(*opened);
            } else {
                log_background("voices cannot speak: " + opened.error());
                library_ = std::make_shared<MissingLibrary>();
            }
        });
        // Needs no lock to read library_: it is set inside call_once, on success and on failure
        // alike, and not changed afterwards.
        return library_->create(config);
    }

  private:
    std::once_flag opened_;
    std::shared_ptr<TtsLibrary> library_;
};

}  // namespace

// Returns at once without touching the library file; a problem with it shows only when the first
// engine is asked for.
std::shared_ptr<TtsLibrary> sherpa_library_beside_program() {
    return std::make_shared<LibraryBesideProgram>();
}

}  // namespace brelin::voices
