// The espeak-ng shim on this system's libespeak-ng and its data.

#include "core/voices/espeak_phonemizer.hpp"

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode.hpp"
#include "core/speech/naming.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"
#include "core/voices/synthesis.hpp"
#include "core/voices/voice_catalog.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;
using brelin::testing::TempDir;

const fs::path kSystemData = "/usr/lib/x86_64-linux-gnu/espeak-ng-data";

void expect_two_sentences(Phonemizer& phonemizer) {
    auto sentences = phonemizer.phonemize("Hello world. How are you?", "en-us");
    ASSERT_TRUE(sentences);
    ASSERT_EQ(sentences->size(), 2u);
    EXPECT_EQ((*sentences)[0].back(), U'.');
    EXPECT_EQ((*sentences)[1].back(), U'?');
    // IPA, not espeak's own letters: "hello" has a stress mark.
    EXPECT_NE((*sentences)[0].find(U'\u02C8'), std::u32string::npos);
    auto clauses = phonemizer.phonemize("One, two; three", "en-us");
    ASSERT_TRUE(clauses);
    ASSERT_EQ(clauses->size(), 1u);
    EXPECT_NE((*clauses)[0].find(U", "), std::u32string::npos);
    EXPECT_NE((*clauses)[0].find(U"; "), std::u32string::npos);
    EXPECT_FALSE(phonemizer.phonemize("hi", "zz-no-such-voice"));
    EXPECT_FALSE(phonemizer.phonemize("hi", ""));
}

TEST(EspeakPhonemizer, DataThisEspeakRefusesFallsBackToTheSystems) {
    TempDir dir;
    speech::testing::write_text(dir.path() / "espeak-ng-data" / "phontab", "not phoneme data of any version");
    auto phonemizer = espeak_phonemizer();
    ASSERT_TRUE(phonemizer->initialize(dir.path() / "espeak-ng-data"));
    expect_two_sentences(*phonemizer);
}

// Starts the phonemizer on this system's espeak-ng data, linked into `dir` as a voices folder holds its own.
void start_on_system_data(Phonemizer& phonemizer, const TempDir& dir) {
    ASSERT_TRUE(fs::exists(kSystemData / "phontab"));
    fs::create_directory_symlink(kSystemData, dir.path() / "espeak-ng-data");
    ASSERT_TRUE(phonemizer.initialize(dir.path() / "espeak-ng-data"));
}

TEST(EspeakPhonemizer, SentencesAndClausesFromTheSharedData) {
    TempDir dir;
    auto phonemizer = espeak_phonemizer();
    ASSERT_NO_FATAL_FAILURE(start_on_system_data(*phonemizer, dir));
    expect_two_sentences(*phonemizer);
}

// What espeak itself says for a whole sentence: its clauses' phonemes joined by spaces.
std::u32string espeak_reading(const std::string& sentence) {
    std::u32string out;
    const void* at = sentence.c_str();
    while (at != nullptr) {
        const char* phonemes = espeak_TextToPhonemes(&at, espeakCHARS_UTF8, espeakPHONEMES_IPA);
        if (phonemes == nullptr || *phonemes == '\0') continue;
        if (!out.empty()) out.push_back(U' ');
        out += utf8_decode(phonemes);
    }
    return out;
}

std::string utf8(const std::u32string& text) {
    std::string out;
    for (char32_t c : text) utf8_append(out, c);
    return out;
}

// A reading without clause marks, its spaces made single (espeak itself sometimes doubles one).
std::u32string without_marks(std::u32string sentence) {
    std::u32string out;
    for (char32_t c : sentence) {
        if (c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?') continue;
        if (c == U' ' && (out.empty() || out.back() == U' ')) continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == U' ') out.pop_back();
    return out;
}

struct LanguageSentences {
    std::string espeak_voice;  // the espeak voice the catalogue's Piper voice of that language names
    std::vector<std::string> sentences;  // decimals, thousands with currency, a date, a negative
};

// By the language of each of the catalogue's Piper voices.
const std::map<std::string, LanguageSentences>& by_language() {
    static const std::map<std::string, LanguageSentences> table = {
        {"en-US",
         {"en-us",
          {"Pi is 3.14 today.", "It costs $1,234.56 now.", "It was 12/25/2024, then 2024-01-15.",
           "It was -5.5 degrees.", "Only .5 of it, 0.25 and 1,000,000 left."}}},
        {"en-GB",
         {"en-gb-x-rp",
          {"Pi is 3.14 today.", "It costs £1,234.56 now.", "It was 15.01.2024 then.", "It was -5.5 degrees.",
           "That is 1,000,000 and 0.25 more."}}},
        {"de-DE",
         {"de",
          {"Pi ist 3,14 genau.", "Es kostet 1.234,56 € heute.", "Es war der 15.01.2024 morgens.",
           "Es war -5,5 Grad.", "Es sind 1.000.000 Menschen."}}},
        {"es-ES",
         {"es",
          {"Pi es 3,14 exacto.", "Cuesta 1.234,56 € hoy.", "Fue el 15/01/2024 por la tarde.",
           "Hacía -5,5 grados.", "Son 1.000.000 de personas."}}},
        {"fr-FR",
         {"fr",
          {"Pi vaut 3,14 environ.", "Il coûte 3,50 € ou 1.234,56 €.", "C'était le 15/01/2024 au matin.",
           "Il faisait -5,5 degrés.", "Il y a 1.000.000 de personnes."}}},
        {"nl-BE",
         {"nl",
          {"Pi is 3,14 precies.", "Het kost € 1.234,56 vandaag.", "Het was 15-01-2024 toen.",
           "Het was -5,5 graden.", "Er zijn 1.000.000 mensen."}}},
        {"pt-BR",
         {"pt-br",
          {"Pi é 3,14 exato.", "Custa R$ 1.234,56 hoje.", "Foi em 15/01/2024 de manhã.", "Fazia -5,5 graus.",
           "São 1.000.000 de pessoas."}}},
        {"pt-PT",
         {"pt",
          {"Pi é 3,14 exato.", "Custa 1.234,56 € hoje.", "Foi a 15.01.2024 de manhã.", "Estavam -5,5 graus.",
           "São 1.000.000 de pessoas."}}},
    };
    return table;
}

// Numbers with points and commas, in every language of the catalogue's Piper voices, are one sentence read
// exactly as espeak reads the sentence whole: no cut at a decimal point or a thousands separator.
TEST(EspeakPhonemizer, NumbersInEveryVoiceLanguageAreReadAsEspeakReadsTheWholeSentence) {
    TempDir dir;
    auto phonemizer = espeak_phonemizer();
    ASSERT_NO_FATAL_FAILURE(start_on_system_data(*phonemizer, dir));
    size_t piper_voices = 0;
    for (const auto& entry : load_voice_catalog()) {
        if (!entry.id.starts_with("piper-")) continue;
        ++piper_voices;
        const auto found = by_language().find(entry.languages);
        ASSERT_NE(found, by_language().end()) << entry.id << " speaks " << entry.languages;
        for (const std::string& sentence : found->second.sentences) {
            SCOPED_TRACE(entry.languages + ": " + sentence);
            const auto read = phonemizer->phonemize(sentence, found->second.espeak_voice);
            ASSERT_TRUE(read);
            ASSERT_EQ(read->size(), 1u);
            EXPECT_EQ((*read)[0].back(), U'.');
            EXPECT_EQ(utf8(without_marks((*read)[0])), utf8(without_marks(espeak_reading(sentence))));
        }
    }
    EXPECT_EQ(piper_voices, 8u);
}

// Every name the program can give espeak for a Piper voice finds a voice of that language in this system's
// espeak-ng: the espeak voice each catalogue voice's model names, the voice's language as the catalogue gives
// it (what is used when a model names none, in the spellings it reaches espeak in), and the language read
// from the name of the voice's archive (as for a voice added by link). "en-gb", "fr-fr" and "de-de" are
// languages of voices whose names differ, and are found as languages.
TEST(EspeakPhonemizer, EveryVoiceNameTheProgramGivesFindsAVoiceOfItsLanguage) {
    TempDir dir;
    auto phonemizer = espeak_phonemizer();
    ASSERT_NO_FATAL_FAILURE(start_on_system_data(*phonemizer, dir));
    const auto lower = [](std::string text) {
        for (char& c : text) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return text;
    };
    std::vector<std::pair<std::string, std::string>> names;  // (where it comes from, the name)
    for (const auto& entry : load_voice_catalog()) {
        if (!entry.id.starts_with("piper-")) continue;
        const auto found = by_language().find(entry.languages);
        ASSERT_NE(found, by_language().end()) << entry.id;
        names.emplace_back(entry.id + "'s model", found->second.espeak_voice);
        for (const Voice& voice : model_voices(dir.path(), entry.id)) {
            names.emplace_back(entry.id + "'s language", voice.lang);
            names.emplace_back(entry.id + "'s language", lower(voice.lang));
        }
        const std::string archive = entry.url.substr(entry.url.rfind('/') + 1);
        const auto naming = speech::piper_voice_naming(archive.substr(0, archive.find(".tar")));
        ASSERT_TRUE(naming) << archive;
        names.emplace_back(entry.id + "'s archive", lower(naming->language));
    }
    EXPECT_EQ(names.size(), 8u * 4u);
    for (const auto& [source, name] : names) {
        SCOPED_TRACE(source + ": " + name);
        const auto read = phonemizer->phonemize("It is 3.14 now.", name);
        ASSERT_TRUE(read);
        ASSERT_EQ(read->size(), 1u);
        const espeak_VOICE* chosen = espeak_GetCurrentVoice();
        ASSERT_NE(chosen, nullptr);
        // `languages` starts with a priority byte.
        const std::string spoken = chosen->languages + 1;
        const std::string tag = lower(name);
        EXPECT_TRUE(spoken == tag || tag.starts_with(spoken + "-") || spoken.starts_with(tag + "-"))
            << "espeak chose " << chosen->name << " (" << spoken << ")";
    }
}

}  // namespace
}  // namespace brelin::voices
