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

bool ends_clause(char32_t c) {
    return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?';
}
bool ends_sentence(char32_t c) {
    return c == U'.' || c == U'!' || c == U'?';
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
        if (espeak_SetVoiceByName(language.c_str()) != EE_OK) return std::nullopt;
        std::vector<std::u32string> sentences;
        std::u32string sentence;
        std::string clause;
        auto finish_clause = [&](std::optional<char32_t> mark) {
            append_phonemes(clause, sentence);
            clause.clear();
            if (!mark) return;
            sentence.push_back(*mark);
            if (ends_sentence(*mark)) {
                sentences.push_back(std::move(sentence));
                sentence.clear();
            } else {
                sentence.push_back(U' ');
            }
        };
        for (char32_t c : utf8_decode(text)) {
            if (ends_clause(c)) {
                finish_clause(c);
            } else {
                utf8_append(clause, c);
            }
        }
        finish_clause(std::nullopt);
        while (!sentence.empty() && sentence.back() == U' ') sentence.pop_back();
        if (!sentence.empty()) sentences.push_back(std::move(sentence));
        return sentences;
    }

  private:
    // espeak answers a text piece by piece; the pieces are joined by spaces.
    static void append_phonemes(const std::string& clause, std::u32string& sentence) {
        const void* at = clause.c_str();
        while (at != nullptr) {
            const char* phonemes = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, espeakPHONEMES_IPA);
            if (phonemes == nullptr || *phonemes == '\0') continue;
            if (!sentence.empty() && sentence.back() != U' ') sentence.push_back(U' ');
            sentence += utf8_decode(utf8_lossy(phonemes));
        }
    }
};

}  // namespace

std::shared_ptr<Phonemizer> espeak_phonemizer() {
    return std::make_shared<EspeakPhonemizer>();
}

}  // namespace brelin::voices
