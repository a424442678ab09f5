/*
 * Checks the register of running downloads, which admits one download per id and gives it a cancel
 * flag, then the guard that holds such a place for a scope, and last the lookup of built-in and
 * added models under the data folder.
 */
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
    // A second start under a running id gets an empty flag, and the first download keeps its own.
    EXPECT_FALSE(registry.start("whisper-tiny"));
    EXPECT_TRUE(registry.start("kokoro"));
    // The ids come back sorted, not in the order they were started.
    EXPECT_EQ(registry.ids(), (std::vector<std::string>{"kokoro", "whisper-tiny"}));
    EXPECT_TRUE(registry.cancel("whisper-tiny"));
    EXPECT_TRUE(flag->load());
    EXPECT_FALSE(registry.cancel("whisper-base"));
    registry.finish("whisper-tiny");
    EXPECT_FALSE(registry.running("whisper-tiny"));
    auto again = registry.start("whisper-tiny");
    ASSERT_TRUE(again);
    // The restarted download must get a fresh flag; with the cancelled one it would stop at once.
    EXPECT_FALSE(again->load());
}

TEST(DownloadRegistry, ARunningDownloadHoldsItsPlaceUntilItGoesOrLeaves) {
    DownloadRegistry registry;
    {
        auto running = RunningDownload::enter(registry, "sonifont");
        ASSERT_TRUE(running);
        EXPECT_FALSE(RunningDownload::enter(registry, "sonifont"));
        registry.cancel("sonifont");
        EXPECT_TRUE(running->cancel_flag()->load());
        auto moved = std::move(*running);
        running.reset();  // the moved-from place gives nothing back
        EXPECT_TRUE(registry.running("sonifont"));
        moved.leave();
        EXPECT_FALSE(registry.running("sonifont"));
        // The id is free again although `moved` still exists, so from here two guards know the
        // same id and only `next` holds it.
        auto next = RunningDownload::enter(registry, "sonifont");
        ASSERT_TRUE(next);
        EXPECT_FALSE(next->cancel_flag()->load());
        moved.leave();  // once only: the next download keeps its place
        EXPECT_TRUE(registry.running("sonifont"));
    }
    // `next` never left by itself; its destructor at the end of the block gave the place back.
    EXPECT_TRUE(registry.ids().empty());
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
    // The id is in no built-in catalogue, so it counts as a voice only through the list written to
    // the voices folder.
    ASSERT_TRUE(write_added(voices_dir(), {Entry{"added-000000000009", "Mine", "", 0, "u", "", "", ""}}));
    EXPECT_TRUE(is_voice_model("added-000000000009"));
}

}  // namespace
}  // namespace brelin::speech
