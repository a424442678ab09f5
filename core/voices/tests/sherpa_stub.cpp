// A stand-in for libsherpa-onnx-c-api.so: it records the configurations it is given and answers samples
// the test sets, so the program's declarations of the library's structures can be checked field by field.
// It is built from the same layout the real release reads (see the static_asserts of sherpa_tts.cpp).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Keeps a null pointer apart from an empty string in the log, and avoids building a std::string
// from null, which is undefined.
std::string text(const char* p) {
    return p == nullptr ? "(null)" : std::string(p);
}

// What the stub remembers between calls: the log grows until the test takes it, and the other
// fields are the answers for later calls. `has_lang` is separate so that "no language" differs
// from an empty one.
struct Record {
    std::string log;
    std::vector<float> samples = {0.5f};
    std::int32_t rate = 22050;
    std::string lang;
    bool has_lang = false;
};
// One instance for the whole loaded library, made on first use. The binding and the test reach the
// same record as long as both have opened the same copy.
Record& record() {
    static Record r;
    return r;
}

struct Tts {
    int id;
};

}  // namespace

extern "C" {

// Laid out as sherpa-onnx 2.0.3 reads it; only the fields the stub reports are named.
struct StubTtsConfig {
    const char* vits_model;
    const char* vits_lexicon;
    const char* vits_tokens;
    const char* vits_data_dir;
    // Three floats end at offset 44, so with 8-byte pointers the compiler pads to 48 before the
    // next field. Changing a type or the order here shifts everything after it.
    float noise_scale, noise_scale_w, vits_length_scale;
    const char* vits_dict_dir;
    std::int32_t num_threads, debug;
    const char* provider;
    // Covers the bytes from 0x48 to 0x80, putting `kokoro_model` at 0x80. `others` does the same
    // from 0xc0 to 0x1a8 for `rule_fsts`.
    char matcha[0x80 - 0x48];
    const char* kokoro_model;
    const char* kokoro_voices;
    const char* kokoro_tokens;
    const char* kokoro_data_dir;
    float kokoro_length_scale;
    const char* kokoro_dict_dir;
    const char* kokoro_lexicon;
    const char* kokoro_lang;
    char others[0x1a8 - 0xc0];
    const char* rule_fsts;
    std::int32_t max_num_sentences;
    const char* rule_fars;
    float silence_scale;
};
struct StubGeneration {
    float silence_scale, speed;
    std::int32_t sid;
    const float* reference_audio;
    std::int32_t reference_audio_len, reference_sample_rate;
    const char* reference_text;
    std::int32_t num_steps;
    const char* extra;
    // The phonemes of all sentences lie end to end, and `phoneme_lens` has one count per sentence:
    // "ab." and "c" arrive as four values with the lengths 3 and 1.
    const std::int32_t* phonemes;
    const std::int32_t* phoneme_lens;
    std::int32_t sentences;
    const char* const* tokens;
    const std::int32_t* token_lens;
    std::int32_t token_sentences;
};
struct StubAudio {
    const float* samples;
    std::int32_t n;
    std::int32_t sample_rate;
};

// Logs the configuration before deciding on an answer, so a refused one is recorded too.
// std::to_string prints floats with six decimals, which is why tests expect 0.667 as "0.667000".
__attribute__((visibility("default"))) const void* SherpaOnnxCreateOfflineTts(const StubTtsConfig* c) {
    std::string& log = record().log;
    log += "create vits=" + text(c->vits_model) + "," + text(c->vits_lexicon) + "," + text(c->vits_tokens) +
           "," + text(c->vits_data_dir) + "," + text(c->vits_dict_dir) +
           " scales=" + std::to_string(c->noise_scale) + "," + std::to_string(c->noise_scale_w) + "," +
           std::to_string(c->vits_length_scale) + " threads=" + std::to_string(c->num_threads) +
           " debug=" + std::to_string(c->debug) + " provider=" + text(c->provider) +
           " kokoro=" + text(c->kokoro_model) + "," + text(c->kokoro_voices) + "," + text(c->kokoro_tokens) +
           "," + text(c->kokoro_data_dir) + "," + text(c->kokoro_dict_dir) + "," + text(c->kokoro_lexicon) +
           "," + text(c->kokoro_lang) + " length=" + std::to_string(c->kokoro_length_scale) +
           " fsts=" + text(c->rule_fsts) + " sentences=" + std::to_string(c->max_num_sentences) +
           " fars=" + text(c->rule_fars) + " silence=" + std::to_string(c->silence_scale) + "\n";
    // A model path containing "refuse" makes creation fail, which lets a test choose the outcome
    // by file name alone. The Kokoro path is used when both are set.
    const char* model = c->kokoro_model != nullptr ? c->kokoro_model : c->vits_model;
    if (model != nullptr && std::strstr(model, "refuse") != nullptr) return nullptr;
    return new Tts{1};
}

// Frees the handle made by the create call and logs it, so tests can see when the binding lets an
// engine go.
__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTts(const void* tts) {
    record().log += "destroy\n";
    delete static_cast<const Tts*>(tts);
}

__attribute__((visibility("default"))) const char* SherpaOnnxOfflineTtsLang(const void*) {
    if (!record().has_lang) return nullptr;
    // The copy comes from malloc through strdup, so it must be given back to the destroy function
    // below, which uses free.
    return strdup(record().lang.c_str());
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTtsLang(const char* lang) {
    std::free(const_cast<char*>(lang));
}

__attribute__((visibility("default"))) const StubAudio* SherpaOnnxOfflineTtsGenerateWithConfig(
    const void*, const char* spoken, const StubGeneration* g, void* callback, void* arg) {
    std::string phonemes;
    // Runs on across sentences and is not reset, because the phoneme array is flat.
    std::size_t at = 0;
    for (std::int32_t s = 0; s < g->sentences; ++s) {
        phonemes += "[";
        for (std::int32_t i = 0; i < g->phoneme_lens[s]; ++i)
            phonemes += static_cast<char>(g->phonemes[at++]);
        phonemes += "]";
    }
    // For `reference`, `tokens` and `callback` the log holds 1 when the pointer is null, so
    // "callback=1" means that neither a callback nor its argument was passed.
    record().log += "generate text=" + text(spoken) + " silence=" + std::to_string(g->silence_scale) +
                    " speed=" + std::to_string(g->speed) + " sid=" + std::to_string(g->sid) +
                    " reference=" + std::to_string(g->reference_audio == nullptr) + "," +
                    std::to_string(g->reference_audio_len) + "," + std::to_string(g->reference_sample_rate) +
                    "," + text(g->reference_text) + " steps=" + std::to_string(g->num_steps) +
                    " extra=" + text(g->extra) + " phonemes=" + std::to_string(g->sentences) + phonemes +
                    " tokens=" + std::to_string(g->tokens == nullptr) + "," +
                    std::to_string(g->token_sentences) +
                    " callback=" + std::to_string(callback == nullptr && arg == nullptr) + "\n";
    if (std::strstr(spoken, "fail") != nullptr) return nullptr;
    auto* audio = new StubAudio{nullptr, 0, record().rate};
    // With no samples set, the answer is still an object, with a null pointer and a count of 0.
    // That is silence, as opposed to the null returned for a failure.
    if (!record().samples.empty()) {
        // A copy of its own, so a later StubSetSamples cannot change audio already handed out. It
        // is released with delete[] in the destroy function.
        auto* samples = new float[record().samples.size()];
        std::memcpy(samples, record().samples.data(), record().samples.size() * sizeof(float));
        audio->samples = samples;
        audio->n = static_cast<std::int32_t>(record().samples.size());
    }
    return audio;
}

__attribute__((visibility("default"))) void SherpaOnnxDestroyOfflineTtsGeneratedAudio(
    const StubAudio* audio) {
    delete[] audio->samples;
    delete audio;
}

// The test's side: what was recorded (and forget it), and what to answer.
__attribute__((visibility("default"))) const char* StubTakeLog() {
    // Holds the text after the record is cleared; the returned pointer is good until the next
    // call.
    static std::string taken;
    taken = record().log;
    record().log.clear();
    return taken.c_str();
}
__attribute__((visibility("default"))) void StubSetSamples(const float* samples, std::int32_t n,
                                                           std::int32_t rate) {
    // A null pointer with a count of 0 is an empty range and clears the samples.
    record().samples.assign(samples, samples + n);
    record().rate = rate;
}
__attribute__((visibility("default"))) void StubSetLang(const char* lang) {
    record().has_lang = lang != nullptr;
    record().lang = lang == nullptr ? "" : lang;
}
}
