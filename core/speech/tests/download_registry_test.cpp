#include "core/speech/download_registry.hpp"

#include <gtest/gtest.h>

#include "core/speech/model_dirs.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::speech {
namespace {

TEST(DownloadRegistry, OneDownloadPerIdAndItsFlag) {
    DownloadRegistry registry;
    CancelFlag flag = registry.start("whisper-tiny");
    ASSERT_TRUE(flag);
    EXPECT_FALSE(registry.start("whisper-tiny"));
    EXPECT_TRUE(registry.start("kokoro"));
    EXPECT_EQ(registry.ids(), (std::vector<std::string>{"kokoro", "whisper-tiny"}));
    EXPECT_TRUE(registry.cancel("whisper-tiny"));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(registry.cancel("whisper-base"));
    registry.finish("whisper-tiny");
    EXPECT_FALSE(registry.running("whisper-tiny"));
    auto again = registry.start("whisper-tiny");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->load());
}

TEST(ModelLookup, ModelsAreFoundInTheDataFolder) {
    brelin::testing::TempDir temp;
    brelin::testing::ScopedEnv env;
    env.set("MOXALT_HOME", temp.path().string());
    EXPECT_EQ(speech_dir().path, temp.path() / "speech");
    EXPECT_EQ(voices_dir().kind, ModelKind::voice);
    EXPECT_EQ(find_model("whisper-base")->name, "Whisper Base");
    EXPECT_EQ(find_model("kokoro")->name, "Kokoro (full)");
    EXPECT_EQ(find_model("nothing").error(), "No speech model by that name.");
    EXPECT_TRUE(is_voice_model("kokoro-int8"));
    EXPECT_FALSE(is_voice_model("whisper-base"));
    ASSERT_TRUE(write_added(voices_dir(), {Entry{"added-000000000009", "Mine", "", 0, "u", "", "", ""}}));
    EXPECT_TRUE(is_voice_model("added-000000000009"));
}

}  // namespace
}  // namespace brelin::speech
