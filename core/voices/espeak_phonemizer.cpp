#include "core/voices/espeak_phonemizer.hpp"

#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>

#include "base/log.hpp"
#include "base/unicode.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;

bool start_espeak(const char* parent_of_data) {
    espeak_ng_InitializePath(parent_of_data);
    espeak_ng_ERROR_CONTEXT context = nullptr;
    const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
    espeak_ng_ClearErrorContext(&context);
    return status == ENS_OK;
}

// Chooses the voice for `language`: an espeak voice's name or file ("en-us", "en-gb-x-rp", "de"), else a
// language espeak speaks, matched as espeak matches languages ("en-gb", "fr-fr", "de-de", "nl-be" are
// languages of voices whose files are named otherwise, and no name finds them). Letters in any case, "_" or
// "-" between the parts.
bool choose_voice(const std::string& language) {
    std::string tag;
    for (char c : language)
        tag.push_back(c == '_' ? '-' : (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
    if (tag.empty() || tag.find('\0') != std::string::npos) return false;
    if (espeak_SetVoiceByName(tag.c_str()) == EE_OK) return true;
    espeak_VOICE wanted{};
    wanted.languages = tag.c_str();
    return espeak_SetVoiceByProperties(&wanted) == EE_OK;
}

bool ends_clause(char32_t c) {
    return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?';
}
bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?';
}
bool closes_quote(char32_t c) {
    return c == U'"' || c == U'\'' || c == U')' || c == U']' || c == U'\u201D' || c == U'\u2019' ||
           c == U'\u00BB';
}

// The mark that ended the clause espeak just read from `span`, the text it consumed. espeak reads one
// character past a clause's end (and any spaces before it) unless the text ended, so that character is
// allowed after the mark; a mark with more text after it (a decimal point, "x,y") ended nothing.
std::optional<char32_t> clause_mark(const std::u32string& span, bool text_ended) {
    size_t end = span.size();
    bool lookahead_skipped = text_ended;
    while (end > 0) {
        const char32_t c = span[end - 1];
        if (ends_clause(c)) return c;
        if (c == U' ' || c == U'\t' || c == U'\n' || c == U'\r' || closes_quote(c)) {
            --end;
        } else if (!lookahead_skipped) {
            lookahead_skipped = true;
            --end;
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

class EspeakPhonemizer : public Phonemizer {
  public:
    bool initialize(const fs::path& data_dir) override {
        const fs::path parent = data_dir.parent_path();
        if (start_espeak(parent.c_str())) return true;
        log_background(
            "the voices' espeak-ng-data is not one this espeak-ng reads; the system's own is used");
        return start_espeak(nullptr);
    }

    std::optional<std::vector<std::u32string>> phonemize(const std::string& text,
                                                         const std::string& language) override {
        if (!choose_voice(language)) return std::nullopt;
        // espeak is given the whole text and finds its own clause ends, so it reads "3.14", "1.234,56" and
        // "15.01.2024" as numbers; a sentence ends only where espeak ended a clause at . ! or ?.
        std::vector<std::u32string> sentences;
        std::u32string sentence;
        const void* at = text.c_str();
        while (at != nullptr) {
            const char* from = static_cast<const char*>(at);
            const char* phonemes = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, espeakPHONEMES_IPA);
            const char* to = static_cast<const char*>(at);
            const std::u32string span =
                utf8_decode(utf8_lossy(to != nullptr ? std::string(from, to) : std::string(from)));
            if (phonemes != nullptr && *phonemes != '\0') {
                if (!sentence.empty() && sentence.back() != U' ') sentence.push_back(U' ');
                sentence += utf8_decode(utf8_lossy(phonemes));
            }
            const std::optional<char32_t> mark = clause_mark(span, to == nullptr);
            if (!mark || sentence.empty()) continue;
            sentence.push_back(*mark);
            if (ends_sentence(*mark)) {
                sentences.push_back(std::move(sentence));
                sentence.clear();
            } else {
                sentence.push_back(U' ');
            }
        }
        while (!sentence.empty() && sentence.back() == U' ') sentence.pop_back();
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        return sentences;
    }
};

}  // namespace

std::shared_ptr<Phonemizer> espeak_phonemizer() {
    return std::make_shared<EspeakPhonemizer>();
}

}  // namespace brelin::voices
