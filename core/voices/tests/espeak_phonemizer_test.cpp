// The espeak-ng shim on this system's libespeak-ng and its data.

#include "core/voices/espeak_phonemizer.hpp"

#include <gtest/gtest.h>

#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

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
    EXPECT_FALSE(phonemizer.phonemize("hi", "no-such-voice"));
}

TEST(EspeakPhonemizer, DataThisEspeakRefusesFallsBackToTheSystems) {
    TempDir dir;
    speech::testing::write_text(dir.path() / "espeak-ng-data" / "phontab", "not phoneme data of any version");
    auto phonemizer = espeak_phonemizer();
    ASSERT_TRUE(phonemizer->initialize(dir.path() / "espeak-ng-data"));
    expect_two_sentences(*phonemizer);
}

TEST(EspeakPhonemizer, SentencesAndClausesFromTheSharedData) {
    ASSERT_TRUE(fs::exists(kSystemData / "phontab"));
    TempDir dir;
    fs::create_directory_symlink(kSystemData, dir.path() / "espeak-ng-data");
    auto phonemizer = espeak_phonemizer();
    ASSERT_TRUE(phonemizer->initialize(dir.path() / "espeak-ng-data"));
    expect_two_sentences(*phonemizer);
}

}  // namespace
}  // namespace brelin::voices
