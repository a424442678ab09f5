/*
 * Runs install_model against real archives built in a temporary folder and checks what is on disk
 * afterwards. The fixture writes an archive as the id's part file, installs it and hands back the
 * result, so a test mostly states the members and the files expected. Members are given as a
 * Python expression: tuples of path, type, content or link target, mode and modification time.
 */
#include "core/voices/voice_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/speech/catalog.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/temp_env.hpp"
#include "core/voices/tests/python_fixture.hpp"

namespace brelin::voices {
namespace {

namespace fs = std::filesystem;
using speech::Entry;
using speech::ModelDir;
using speech::ModelKind;
using speech::testing::read_text;
using speech::testing::write_text;

// Uses lstat, so a link would report its own mode. The mask drops the file type and keeps the
// permission, setuid, setgid and sticky bits; a missing path gives 0, which matches no expected
// mode.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

class VoiceInstall : public ::testing::Test {
  protected:
    // Makes the archive as the id's part file and installs it.
    std::expected<void, std::string> install_archive(const std::string& id, const std::string& members) {
        const fs::path part = speech::part_path(voices, id);
        fs::create_directories(voices.path);
        EXPECT_TRUE(testing::make_archive(temp.path(), part, members));
        return install_model(voices, Entry{id, id, "", 0, "", "", "", ""}, part);
    }
    // Checks the places named after the id: staging folder, part file, settings file and finished
    // model.
    void expect_nothing_left(const std::string& id) {
        EXPECT_FALSE(fs::exists(voices.path / (id + ".unpacking")));
        EXPECT_FALSE(fs::exists(speech::part_path(voices, id)));
        EXPECT_FALSE(fs::exists(speech::onnx_json_path(voices, id)));
        EXPECT_FALSE(fs::exists(speech::model_path(voices, id)));
    }

    // Declared before voices, whose path is built from it; members are initialised in declaration
    // order.
    brelin::testing::TempDir temp;
    ModelDir voices{temp.path() / "voices", ModelKind::voice};
};

TEST_F(VoiceInstall, APiperArchiveInstallsBelowItsTopFolderAndPassesOverUnsafeMembers) {
    // Longer than the 100-byte name field of a plain tar header, so the path must come through one
    // of the format's extensions.
    const std::string long_name(200, 'n');
    auto installed = install_archive("added-00000000000a", R"([
        ("top", "dir", "", 0o700, 0),
        ("top/en_US-x-medium.onnx", "file", "model sample_rate language", 0o600, 1500000000),
        ("top/tokens.txt", "file", "a 1\n", 0o777, 0),
        ("top/espeak-ng-data/phontab", "file", "phon", 0o644, 0),
        ("top/sub/)" + long_name + R"(", "file", "long", 0o644, 0),
        ("top/../../escaped", "file", "x", 0o644, 0),
        ("/abs/olute", "file", "x", 0o644, 0),
        ("top/C:x", "file", "x", 0o644, 0),
        ("C:/drive/file", "file", "x", 0o644, 0),
        ("top/link", "symlink", "/etc/passwd", 0o777, 0),
        ("top/hard", "hardlink", "top/tokens.txt", 0o644, 0),
        ("top/./dot/file", "file", "dot", 0o644, 0),
    ])");
    ASSERT_TRUE(installed) << installed.error();
    const fs::path folder = voices.path / "added-00000000000a";
    EXPECT_EQ(read_text(folder / "en_US-x-medium.onnx"), "model sample_rate language");
    EXPECT_EQ(read_text(folder / "sub" / long_name), "long");
    EXPECT_EQ(read_text(folder / "dot" / "file"), "dot");
    // symlink_status does not follow links, so a link would be found even with its target missing.
    // "/abs/olute" is looked for under both names: "abs" if only the slash were dropped, "olute"
    // if "abs" were taken as the top folder.
    for (const char* passed_over : {"link", "hard", "C:x", "abs", "olute", "drive", "file"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / passed_over))) << passed_over;
    // Below the staging folder, "../../escaped" would land in the temporary folder; with "top"
    // kept in front it would land in the voices folder.
    EXPECT_FALSE(fs::exists(temp.path() / "escaped"));
    EXPECT_FALSE(fs::exists(voices.path / "escaped"));
    EXPECT_FALSE(fs::exists(folder / "espeak-ng-data"));
    EXPECT_EQ(read_text(voices.path / "espeak-ng-data" / "phontab"), "phon");
    // Modes are ours, modification times the archive's.
    EXPECT_EQ(mode_of(folder / "tokens.txt"), 0644u);
    EXPECT_EQ(mode_of(folder / "en_US-x-medium.onnx"), 0644u);
    // No member declares "sub"; it is created on the way to the long-named file.
    EXPECT_EQ(mode_of(folder / "sub"), 0755u);
    struct stat info {};
    ::stat((folder / "en_US-x-medium.onnx").c_str(), &info);
    EXPECT_EQ(info.st_mtime, 1500000000);
    EXPECT_FALSE(fs::exists(speech::part_path(voices, "added-00000000000a")));
    EXPECT_FALSE(fs::exists(voices.path / "added-00000000000a.unpacking"));

    // A second Piper archive's phoneme data is discarded; the shared folder stays as it was.
    ASSERT_TRUE(install_archive("added-00000000000b", R"([
        ("top/v.onnx", "file", "m", 0o644, 0),
        ("top/espeak-ng-data/phontab", "file", "other", 0o644, 0),
    ])"));
    EXPECT_EQ(read_text(voices.path / "espeak-ng-data" / "phontab"), "phon");
    EXPECT_FALSE(fs::exists(voices.path / "added-00000000000b" / "espeak-ng-data"));
}

TEST_F(VoiceInstall, ASharedFolderWithoutPhontabIsReplaced) {
    // Without a phontab the shared folder does not count as usable, so it is removed whole, this
    // file included, before the archive's copy is renamed there.
    write_text(voices.path / "espeak-ng-data" / "leftover", "x");
    ASSERT_TRUE(install_archive("piper-de-de-thorsten",
                                R"([("top/espeak-ng-data/phontab", "file", "new", 0o644, 0)])"));
    EXPECT_EQ(read_text(voices.path / "espeak-ng-data" / "phontab"), "new");
    EXPECT_FALSE(fs::exists(voices.path / "espeak-ng-data" / "leftover"));
}

TEST_F(VoiceInstall, AKokoroArchiveLeavesItsPhonemeDataOut) {
    // One id for each outcome: a catalogue voice without the "piper-" prefix, one with it, and an
    // id the catalogue lacks.
    ASSERT_TRUE(is_kokoro_id("kokoro-int8"));
    ASSERT_FALSE(is_kokoro_id("piper-de-de-thorsten"));
    ASSERT_FALSE(is_kokoro_id("added-00000000000c"));
    ASSERT_TRUE(install_archive("kokoro-int8", R"([
        ("kokoro-int8-multi-lang-v1_0/model.int8.onnx", "file", "m", 0o644, 0),
        ("kokoro-int8-multi-lang-v1_0/voices.bin", "file", "v", 0o644, 0),
        ("kokoro-int8-multi-lang-v1_0/espeak-ng-data/phontab", "file", "k", 0o644, 0),
    ])"));
    EXPECT_TRUE(fs::exists(voices.path / "kokoro-int8" / "voices.bin"));
    EXPECT_FALSE(fs::exists(voices.path / "kokoro-int8" / "espeak-ng-data"));
    EXPECT_FALSE(fs::exists(voices.path / "espeak-ng-data"));
}

// The lone member "top" has nothing below the top folder and is passed over, but the staging
// folder is created before any member is read, so an empty folder is renamed into place.
TEST_F(VoiceInstall, AnEmptyArchiveInstallsAnEmptyFolder) {
    ASSERT_TRUE(install_archive("added-00000000000d", R"([("top", "dir", "", 0o755, 0)])"));
    EXPECT_TRUE(fs::is_empty(voices.path / "added-00000000000d"));
}

TEST_F(VoiceInstall, FailuresLeaveNothingBehind) {
    const std::string id = "added-00000000000e";
    // A truncated bzip2 stream.
    fs::create_directories(voices.path);
    ASSERT_TRUE(testing::make_archive(
        temp.path(), temp.path() / "whole.tar.bz2",
        R"([("top/a", "file", "x" * 300000, 0o644, 0), ("top/b", "file", "y" * 9, 0o644, 0)])"));
    const std::string whole = read_text(temp.path() / "whole.tar.bz2");
    write_text(speech::part_path(voices, id), whole.substr(0, whole.size() / 2));
    auto truncated =
        install_model(voices, Entry{id, id, "", 0, "", "", "", ""}, speech::part_path(voices, id));
    ASSERT_FALSE(truncated);
    EXPECT_TRUE(truncated.error().starts_with("Could not save: ")) << truncated.error();
    expect_nothing_left(id);

    // Past the unpacked-bytes cap, and past the members cap.
    speech::ScopedSpeechSeam seam(
        "", "", speech::SpeechLimits{.max_unpacked_bytes = 1000000, .max_archive_members = 5});
    // With the caps at 1000000 bytes and 5 members, one file of 2000000 is refused by itself, two
    // of 600000 fail at the second because 1200000 is over, and ten small files fail at the sixth.
    // The second case has already written a file to staging, which must go too.
    for (
        const std::string& members :
        {std::string(R"([("top/zeros", "file", "\0" * 2000000, 0o644, 0)])"),
         std::string(
             R"([("top/part1", "file", "\0" * 600000, 0o644, 0), ("top/part2", "file", "\0" * 600000, 0o644, 0)])"),
         std::string(R"([("top/f%d" % i, "file", "x", 0o644, 0) for i in range(10)])")}) {
        SCOPED_TRACE(members);
        auto bomb = install_archive(id, members);
        ASSERT_FALSE(bomb);
        EXPECT_TRUE(bomb.error().starts_with("Could not save: ")) << bomb.error();
        expect_nothing_left(id);
    }
}

// An empty folder is the case that a plain rename(2) would replace without complaint. The install
// fails only at its last step, so a fully unpacked staging folder has to be cleaned up as well.
TEST_F(VoiceInstall, AnExistingVoiceFolderIsNeverReplaced) {
    const std::string id = "added-00000000000f";
    fs::create_directories(voices.path / id);
    auto installed = install_archive(id, R"([("top/a.onnx", "file", "m", 0o644, 0)])");
    EXPECT_EQ(installed, std::unexpected(std::string("Could not save: File exists")));
    EXPECT_TRUE(fs::is_empty(voices.path / id));
    EXPECT_FALSE(fs::exists(voices.path / (id + ".unpacking")));
    EXPECT_FALSE(fs::exists(speech::part_path(voices, id)));
}

// The speech kind takes the other branch of install_model: no staging folder, just the part file
// renamed to "m.bin".
TEST_F(VoiceInstall, ASpeechModelIsRenamedIntoPlace) {
    const ModelDir speech_folder{temp.path() / "speech", ModelKind::speech};
    write_text(speech::part_path(speech_folder, "m"), "ggml");
    ASSERT_TRUE(install_model(speech_folder, Entry{"m", "M", "", 4, "", "", "", ""},
                              speech::part_path(speech_folder, "m")));
    EXPECT_EQ(read_text(speech_folder.path / "m.bin"), "ggml");
}

}  // namespace
}  // namespace brelin::voices
