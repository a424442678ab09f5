/*
 * Checks how settings travel between a Config record, its TOML text and config.toml on disk, and
 * what is left behind when a step fails. Text-only tests go through config_from_toml and
 * config_to_toml, which report errors; the others go through load_config, which turns a failure
 * into defaults plus a line on stderr, and save_config. Order matters in the tests of unreadable
 * files: the bad file is written, loading leaves it alone, and the next save moves it aside before
 * writing a good one. The last tests need no file and cover how the place of the library is
 * chosen.
 */
#include "core/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "core/paths.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// The exact bytes a default Config is saved as. Settings without a value are left out, own_login
// is left out while false, and the empty provider map still gets its bare header. A changed
// default or key order must be changed here and in DefaultsMatchTheDocumentedValues, since one
// checks the text and the other the record.
constexpr std::string_view kFreshFile =
    "effort = \"high\"\n"
    "multitask = true\n"
    "auto_fix = true\n"
    "coach = true\n"
    "coach_ask = false\n"
    "coach_clarifier = false\n"
    "stub_app_images = false\n"
    "error_reports = true\n"
    "window_columns = 4\n"
    "inbox_check_minutes = 10\n"
    "web_image_kb = 75\n"
    "\n"
    "[providers]\n";

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so a comparison with expected text fails instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Replaces what the file held and follows a symlink to its target. The parent folder must exist,
// because a failed open is not reported here. The stream closes on return, so a load right after
// it sees the full text.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// Points the data folder at a fresh temporary folder.
class SettingsFile : public ::testing::Test {
  protected:
    // Only the variable is set; the folder "home" is not made. Tests that write the file by hand
    // must therefore create it first, while the others rely on save_config to do so.
    SettingsFile() { env_.set("MOXALT_HOME", (dir_.path() / "home").string()); }
    fs::path file() const { return dir_.path() / "home" / "config.toml"; }
    fs::path bad_file() const { return dir_.path() / "home" / "config.toml.bad"; }

    // Declared before env_, so it is destroyed after it: the folder outlives the object that holds
    // the setting pointing into it.
    TempDir dir_;
    ScopedEnv env_;
};

TEST_F(SettingsFile, MissingFileGivesDefaultsAndIsNotCreated) {
    EXPECT_EQ(load_config(), Config{});
    EXPECT_FALSE(fs::exists(dir_.path() / "home"));
}

TEST_F(SettingsFile, FirstSaveWritesTheElevenKeysAndProviders) {
    // The save starts with no data folder at all, so it has to make the folder as well as the
    // file.
    ASSERT_TRUE(save_config(load_config()));
    EXPECT_EQ(read_text(file()), kFreshFile);
    EXPECT_EQ(load_config(), Config{});
    // The temporary file is gone and nothing else is left beside the settings.
    std::vector<fs::path> entries(fs::directory_iterator(dir_.path() / "home"), fs::directory_iterator());
    EXPECT_EQ(entries, std::vector<fs::path>{file()});
}

TEST_F(SettingsFile, DefaultsMatchTheDocumentedValues) {
    const Config config;
    EXPECT_EQ(default_effort(), "high");
    EXPECT_EQ(config.effort, "high");
    EXPECT_TRUE(config.multitask && config.auto_fix && config.coach && config.error_reports);
    EXPECT_FALSE(config.own_login || config.own_login_any_role || config.coach_ask ||
                 config.coach_clarifier || config.stub_app_images);
    EXPECT_EQ(config.window_columns, 4u);
    EXPECT_EQ(config.inbox_check_minutes, 10u);
    EXPECT_EQ(config.web_image_kb, 75u);
    EXPECT_TRUE(config.providers.empty());
    // These settings have no value by default, which differs from an empty one: a setting without
    // a value gets no line in the file.
    EXPECT_FALSE(config.provider || config.language || config.soundfont || config.speech_model ||
                 config.voice_model || config.clarifier || config.storage);
}

TEST_F(SettingsFile, FullRecordIsWrittenInKeyOrderAndReadsBack) {
    Config config;
    config.provider = "custom:My Lab";
    config.own_login = true;
    config.own_login_any_role = true;
    config.effort = "weird";  // only set_effort checks the value
    config.window_columns = 0;
    config.language = "de";
    config.soundfont = "fluid";
    config.speech_model = "base.en";
    config.voice_model = "amy";
    // The providers and context windows are filled in out of order on purpose. The expected text
    // has them sorted by key, so "a_b" comes before "claude-3.5" and "openai" comes last.
    config.providers["openai"].model = "gpt-5";
    config.providers["anthropic"].name = "Claude \"the\" model\\";
    config.providers["anthropic"].base_url = "https://example.test/v1";
    config.providers["anthropic"].max_steps = 40;
    config.providers["anthropic"].context_windows = {{"claude-3.5", 200000}, {"a_b", 1}};
    // This provider has nothing but context windows, so no header of its own is expected: the
    // nested header already implies the parent table. Its id has a colon and a space, which TOML
    // allows only in a quoted key.
    config.providers["custom:My Lab"].context_windows = {{"m", 8192}};
    // Indexing alone inserts an empty entry, which must show up as a bare [providers.local]
    // header.
    config.providers["local"];
    config.clarifier = ClarifierSettings{"Router", "https://clarify.test", "small"};
    config.storage = Storage{StorageMode::local, "http://127.0.0.1:8080"};

    const std::string expected =
        "provider = \"custom:My Lab\"\n"
        "own_login = true\n"
        "own_login_any_role = true\n"
        "effort = \"weird\"\n"
        "multitask = true\n"
        "auto_fix = true\n"
        "coach = true\n"
        "coach_ask = false\n"
        "coach_clarifier = false\n"
        "stub_app_images = false\n"
        "error_reports = true\n"
        "window_columns = 0\n"
        "inbox_check_minutes = 10\n"
        "web_image_kb = 75\n"
        "language = \"de\"\n"
        "soundfont = \"fluid\"\n"
        "speech_model = \"base.en\"\n"
        "voice_model = \"amy\"\n"
        "\n"
        "[providers.anthropic]\n"
        "name = \"Claude \\\"the\\\" model\\\\\"\n"
        "base_url = \"https://example.test/v1\"\n"
        "max_steps = 40\n"
        "\n"
        "[providers.anthropic.context_windows]\n"
        "a_b = 1\n"
        "\"claude-3.5\" = 200000\n"
        "\n"
        "[providers.\"custom:My Lab\".context_windows]\n"
        "m = 8192\n"
        "\n"
        "[providers.local]\n"
        "\n"
        "[providers.openai]\n"
        "model = \"gpt-5\"\n"
        "\n"
        "[clarifier]\n"
        "name = \"Router\"\n"
        "endpoint = \"https://clarify.test\"\n"
        "model = \"small\"\n"
        "\n"
        "[storage]\n"
        "mode = \"local\"\n"
        "api_url = \"http://127.0.0.1:8080\"\n";
    // The text is compared before it is read back. A round trip alone would miss a writer and a
    // reader that share the same mistake.
    auto text = config_to_toml(config);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected);
    auto back = config_from_toml(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
}

TEST_F(SettingsFile, OwnLoginFalseIsDroppedOnSave) {
    // The comma expression makes the folder first and then yields file() as the path, so the
    // folder exists by the time write_text opens the file.
    write_text((fs::create_directories(file().parent_path()), file()),
               "own_login = false\neffort = \"low\"\n");
    Config config = load_config();
    EXPECT_FALSE(config.own_login);
    EXPECT_EQ(config.effort, "low");
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(read_text(file()).find("own_login"), std::string::npos);
}

TEST_F(SettingsFile, ProvidersAreWrittenInByteOrder) {
    // By byte value "Z" (0x5A) sorts before "a" (0x61) and "o" (0x6F), so Zed must come first
    // although it is last in the input. A writer that kept the input order or ignored case would
    // fail here.
    auto config = config_from_toml(
        "[providers.openai]\nmodel = \"o\"\n[providers.anthropic]\nmodel = \"a\"\n"
        "[providers.Zed]\n");
    ASSERT_TRUE(config) << config.error();
    const std::string text = config_to_toml(*config).value();
    const auto zed = text.find("[providers.Zed]");
    const auto anthropic = text.find("[providers.anthropic]");
    const auto openai = text.find("[providers.openai]");
    // Checking openai is enough. npos is the largest value, so if either of the other headers were
    // missing, one of the two comparisons below would fail.
    ASSERT_NE(openai, std::string::npos);
    EXPECT_LT(zed, anthropic);
    EXPECT_LT(anthropic, openai);
}

TEST_F(SettingsFile, TableFormsReadAlike) {
    const Config header = config_from_toml("[providers.openai]\nmodel = \"m\"\nmax_steps = 5\n").value();
    const Config inline_table =
        config_from_toml("providers = { openai = { model = \"m\", max_steps = 5 } }\n").value();
    const Config dotted =
        config_from_toml("providers.openai.model = \"m\"\nproviders.openai.max_steps = 5\n").value();
    // Pins the real values first; the comparisons below would also hold if all three forms were
    // read as empty.
    EXPECT_EQ(header.providers.at("openai").model, "m");
    EXPECT_EQ(header.providers.at("openai").max_steps, 5u);
    EXPECT_EQ(header, inline_table);
    EXPECT_EQ(header, dotted);
}

TEST_F(SettingsFile, UnknownKeysAreIgnoredAndGoneAfterSave) {
    // Puts an unknown key at the top level and in a provider, the storage table and the clarifier.
    // Saving writes from the record alone, so whatever the record has no place for is lost.
    const Config config =
        config_from_toml(
            "future = 1\n[providers.openai]\nmodel = \"m\"\ncolour = \"red\"\n[storage]\nmode = "
            "\"local\"\nextra = [1, 2]\n[clarifier]\nname = \"n\"\nendpoint = \"e\"\nmodel = \"m\"\n"
            "x = 1\n")
            .value();
    EXPECT_EQ(config.providers.at("openai").model, "m");
    EXPECT_EQ(config.storage->mode, StorageMode::local);
    const std::string text = config_to_toml(config).value();
    EXPECT_EQ(text.find("future"), std::string::npos);
    EXPECT_EQ(text.find("colour"), std::string::npos);
    EXPECT_EQ(text.find("extra"), std::string::npos);
}

// A provider without settings is still an entry in the map. Without its header in the file, the id
// would vanish on the next load.
TEST_F(SettingsFile, EmptyProviderTableIsWrittenAsBareHeader) {
    const Config config = config_from_toml("[providers.local]\n").value();
    ASSERT_EQ(config.providers.size(), 1u);
    EXPECT_EQ(config.providers.at("local"), ProviderSettings{});
    const std::string text = config_to_toml(config).value();
    EXPECT_TRUE(text.ends_with("web_image_kb = 75\n\n[providers.local]\n")) << text;
}

TEST_F(SettingsFile, ValuesAreKeptAsFoundWithoutRanges) {
    // 4294967295 is the largest 32-bit number and is accepted here, while 4294967296 is among the
    // refused values of the next test. The last key only shares its beginning with a real one, so
    // it is ignored as unknown and its negative value does no harm.
    const Config config =
        config_from_toml(
            "window_columns = 0\ninbox_check_minutes = 0\nweb_image_kb = 4294967295\neffort = \"x\"\n"
            "window_columns_extra = -1\n")
            .value();
    EXPECT_EQ(config.window_columns, 0u);
    EXPECT_EQ(config.inbox_check_minutes, 0u);
    EXPECT_EQ(config.web_image_kb, 4294967295u);
    EXPECT_EQ(config.effort, "x");
}

// Each text fails as a whole: the defaults apply to every setting, the good ones included.
TEST_F(SettingsFile, OneBadValueDropsTheWholeFile) {
    const std::vector<std::string> cases = {
        "window_columns = -1",
        "inbox_check_minutes = 4294967296",
        "web_image_kb = -5",
        "multitask = \"yes\"",
        "window_columns = 4.0",
        "effort = 5",
        "provider = true",
        "language = [\"de\"]",
        "providers = 1",
        "providers.openai = \"x\"",
        "providers.openai.max_steps = -1",
        "providers.openai.context_windows = 5",
        "providers.openai.context_windows.m = 1.5",
        "[clarifier]\nname = \"n\"\nendpoint = \"e\"",
        "clarifier = 1",
        "[storage]\nmode = \"Local\"",
        "[storage]\nmode = 1",
        "[storage]\napi_url = 5",
        "window_columns = 99999999999999999999",  // beyond what TOML holds: a syntax error
        "coach = true\ncoach = false",            // duplicate key
        "coach = ",                               // syntax error
    };
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    for (const std::string& bad : cases) {
        SCOPED_TRACE(bad);
        // The good setting stands before the bad text because several cases open a table, and a
        // key after a table header would belong to that table.
        EXPECT_FALSE(config_from_toml("effort = \"low\"\n" + bad + "\n"));
        // auto_fix is true by default, so a load that kept the good line and dropped only the bad
        // one would differ from Config{}.
        write_text(file(), "auto_fix = false\n" + bad + "\n");
        EXPECT_EQ(load_config(), Config{});
    }
}

TEST_F(SettingsFile, InvalidUtf8GivesDefaults) {
    // The byte 0xFF never occurs in UTF-8, and C0 AF is an overlong form of "/", which is invalid
    // too. The second case sits in a comment, so the whole text is checked and not just the
    // values. C3 A9 is a valid two-byte character and must pass.
    EXPECT_FALSE(config_from_toml("language = \"\xff\"\n"));
    EXPECT_FALSE(config_from_toml("# \xc0\xaf\n"));
    EXPECT_TRUE(config_from_toml("language = \"\xc3\xa9\"\n"));
}

TEST_F(SettingsFile, FailedReadIsKeptAsBadBeforeTheFirstSave) {
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    const std::string original = "auto_fix = false\nmultitask = \"yes\"\n";
    write_text(file(), original);
    // Loading hides the error from the caller. The person's text stays in place until a save would
    // overwrite it, and that is when the copy is made.
    Config config = load_config();
    EXPECT_EQ(config, Config{});
    EXPECT_EQ(read_text(file()), original) << "reading never writes";
    EXPECT_FALSE(fs::exists(bad_file()));

    config.coach = false;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_config(config));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_text(bad_file()), original);
    EXPECT_TRUE(log.starts_with("moxalt: config.toml could not be read (`multitask` must be true or false)"))
        << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_EQ(load_config().coach, false);

    // Only the first save after the failed read keeps a copy.
    config.coach_ask = true;
    ::testing::internal::CaptureStderr();
    // The file on disk is now the good one from the save before, so there is nothing to set aside
    // and nothing to report. The first copy must stay as it was.
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(read_text(bad_file()), original);
}

TEST_F(SettingsFile, GoodOrMissingFileKeepsNoBadCopy) {
    ASSERT_TRUE(save_config(Config{}));
    EXPECT_EQ(load_config(), Config{});
    ASSERT_TRUE(save_config(Config{}));
    EXPECT_FALSE(fs::exists(bad_file()));
}

// TOML integers are signed 64-bit, while these fields can hold more. 9223372036854775808 is 2^63,
// one above the largest that fits, and 18446744073709551615 is 2^64 - 1. The save must fail before
// it touches the file, so the earlier contents are still there after each round.
TEST_F(SettingsFile, NumbersAboveTheSignedRangeFailTheSaveAndWriteNothing) {
    ASSERT_TRUE(save_config(Config{}));
    for (int which = 0; which < 3; ++which) {
        Config config;
        if (which == 0) config.window_columns = 9223372036854775808ULL;
        if (which == 1) config.providers["openai"].max_steps = 18446744073709551615ULL;
        if (which == 2) config.providers["openai"].context_windows["m"] = 9223372036854775808ULL;
        auto saved = save_config(config);
        ASSERT_FALSE(saved);
        EXPECT_TRUE(saved.error().starts_with("Could not save settings: ")) << saved.error();
        EXPECT_EQ(read_text(file()), kFreshFile);
    }
    // 2^63 - 1 is the largest number that can be written, and it must come back unchanged.
    Config largest;
    largest.window_columns = 9223372036854775807ULL;
    ASSERT_TRUE(save_config(largest));
    EXPECT_EQ(load_config().window_columns, 9223372036854775807ULL);
}

TEST_F(SettingsFile, SaveKeepsTheFilePermissions) {
    ASSERT_TRUE(save_config(Config{}));
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(save_config(Config{}));
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SettingsFile, SaveFailureNamesTheReason) {
    // The data folder's place is taken by a file: no folder can be made there.
    write_text(dir_.path() / "home", "not a folder");
    auto saved = save_config(Config{});
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("Could not save settings: ")) << saved.error();
    // Something must follow the prefix, so that the message gives a reason.
    EXPECT_GT(saved.error().size(), std::string_view("Could not save settings: ").size());
}

TEST_F(SettingsFile, AwkwardStringsRoundTrip) {
    Config config;
    config.language = std::string("tab\there\nnew \x01 \x7f quote\" back\\ \xc3\xa9 \xf0\x9f\x98\x80", 33);
    // Unquoted, this id would be read as three nested tables. It and the empty id below survive
    // only if the writer quotes them.
    config.providers["model.with.dots"].model = "";
    config.providers[""].name = "empty id";
    const std::string text = config_to_toml(config).value();
    auto back = config_from_toml(text);
    ASSERT_TRUE(back) << back.error() << "\n" << text;
    EXPECT_EQ(*back, config);
}

TEST_F(SettingsFile, InvalidUtf8InARecordIsReplacedNotWrittenRaw) {
    Config config;
    // The literal is split because "\xffb" would be read as one longer hex escape. Written raw,
    // the byte would make the next load refuse the whole file, so it becomes U+FFFD (EF BF BD) and
    // the other settings are kept.
    config.language =
        "a\xff"
        "b";
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(load_config().language,
              "a\xef\xbf\xbd"
              "b");
}

// Uses lstat, so for a symlink it gives the mode of the link and not of its target; pass the
// target's path to learn that. The mask drops the file type and keeps the permission, setuid,
// setgid and sticky bits.
unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(SettingsFile, NewFilesArePrivate) {
    // Under this umask, files and folders made with the usual modes would come out as 0644 and
    // 0755. The private modes below must therefore come from the save itself and not from the
    // tester's environment.
    const mode_t old_umask = ::umask(022);
    ASSERT_TRUE(save_config(Config{}));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(dir_.path() / "home"), 0700u);
    EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(SettingsFile, AFileThePersonMadeKeepsItsMode) {
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    write_text(file(), "coach = false\n");
    fs::permissions(file(), static_cast<fs::perms>(0644));
    Config config = load_config();
    config.coach_ask = true;
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(mode_of(file()), 0644u);
    // Both the setting made by hand and the one changed in the program must be in the file.
    EXPECT_EQ(load_config(), config);
}

// Nothing but a regular file is read: a FIFO would block the start until someone wrote to it, a device
// could be endless.
TEST_F(SettingsFile, AFifoOrDeviceGivesTheDefaultsAndOneLine) {
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Config{});
    EXPECT_EQ(load_config(), Config{});  // read afresh: no second line for the same reason
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: config.toml could not be read (not a regular file); the default settings are used\n");

    // The first save keeps the FIFO aside and writes a real file.
    Config config;
    config.coach = false;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_config(config));
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        "moxalt: config.toml could not be read (not a regular file); the defaults were used and the old "
        "file is kept as config.toml.bad\n");
    // symlink_status looks at the entry without opening it; opening the FIFO to read would block.
    EXPECT_EQ(fs::symlink_status(bad_file()).type(), fs::file_type::fifo);
    EXPECT_TRUE(fs::is_regular_file(file()));
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(load_config(), config);

    fs::remove(file());
    // The link leads to a character device that never ends, so the type has to be checked on the
    // target and not on the link. The line is expected again although its reason is the same as
    // before, since a good file was saved and loaded in between.
    fs::create_symlink("/dev/zero", file());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Config{});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "moxalt: config.toml could not be read (not a regular file); the default settings are used\n");
}

TEST_F(SettingsFile, EachFailedReadKeepsItsOwnBadCopy) {
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    const std::vector<std::string> originals = {"coach = \"first\"\n", "coach = \"second\"\n",
                                                "coach = \"third\"\n"};
    for (const std::string& original : originals) {
        // Replaces the good file left by the previous round with a new bad one, so every round has
        // its own failure to preserve.
        write_text(file(), original);
        Config config = load_config();
        EXPECT_EQ(config, Config{});
        config.coach = false;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(save_config(config));
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(load_config().coach, false);
    }
    // The first copy keeps the plain name and later ones get .1 and .2. Existing copies are never
    // overwritten, so the oldest text is the one without a number.
    EXPECT_EQ(read_text(bad_file()), originals[0]);
    EXPECT_EQ(read_text(fs::path(bad_file().string() + ".1")), originals[1]);
    EXPECT_EQ(read_text(fs::path(bad_file().string() + ".2")), originals[2]);
}

TEST_F(SettingsFile, ASymlinkedFileIsWrittenThroughAndKeepsTheTargetsMode) {
    const fs::path dotfiles = dir_.path() / "dotfiles";
    ASSERT_TRUE(fs::create_directories(dotfiles));
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    write_text(dotfiles / "brelin.toml", "coach = false\n");
    fs::permissions(dotfiles / "brelin.toml", static_cast<fs::perms>(0644));
    // A relative target is resolved from the folder that holds the link, so this leads from home
    // to dotfiles whatever the working directory is.
    fs::create_symlink("../dotfiles/brelin.toml", file());

    Config config = load_config();
    EXPECT_FALSE(config.coach);
    config.multitask = false;
    ASSERT_TRUE(save_config(config));
    // Renaming a new file over the link would replace it with a regular file and leave the target
    // stale. The save must write to the target and keep its 0644 instead of the 0600 a new file
    // gets.
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(mode_of(dotfiles / "brelin.toml"), 0644u);
    EXPECT_EQ(load_config(), config);
    EXPECT_NE(read_text(dotfiles / "brelin.toml").find("multitask = false\n"), std::string::npos);

    // A target that fails to read is kept beside the target, and the link still leads to the settings.
    write_text(dotfiles / "brelin.toml", "coach = 1\n");
    EXPECT_EQ(load_config(), Config{});
    ::testing::internal::CaptureStderr();
    // config still holds the settings from before the file was damaged, which is why the load at
    // the end is compared with it and not with the defaults.
    ASSERT_TRUE(save_config(config));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("kept as brelin.toml.bad"), std::string::npos);
    EXPECT_EQ(read_text(dotfiles / "brelin.toml.bad"), "coach = 1\n");
    EXPECT_TRUE(fs::is_symlink(file()));
    EXPECT_EQ(mode_of(dotfiles / "brelin.toml"), 0644u);
    EXPECT_EQ(load_config(), config);
}

// Text nested `depth` levels deep in each way TOML nests.
std::vector<std::pair<std::string, std::string>> deep_texts(int depth) {
    // For depth 3 the texts are "[a.a.a]", "a.a.a = 1", "x = {a = {a = 1}}" and "x = [[1]]". The
    // key x counts as one level, so there are depth - 1 brackets. The last form puts a quoted part
    // in front and is one level deeper than asked. The depth must be at least 1, since the bracket
    // strings are built with depth - 1 as their length.
    std::string header = "[a";
    std::string dotted = "a";
    std::string tables = "x = ";
    for (int i = 1; i < depth; ++i) {
        header += ".a";
        dotted += ".a";
        tables += "{a = ";
    }
    tables += "1" + std::string(depth - 1, '}');
    const std::string arrays = "x = " + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']');
    return {{"header", header + "]\nb = 1\n"},
            {"dotted key", dotted + " = 1\n"},
            {"inline tables", tables + "\n"},
            {"arrays", arrays + "\n"},
            {"quoted part and dotted key", "\"a.b\"." + dotted + " = 1\n"}};
}

TEST_F(SettingsFile, DeepNestingIsRefusedBeforeTheReaderRecurses) {
    // 50,000 levels overflow the reader's stack; the file must give the defaults, never a crash.
    for (const auto& [what, text] : deep_texts(50000)) {
        SCOPED_TRACE(what);
        auto read = config_from_toml(text);
        ASSERT_FALSE(read);
        // The same message is expected for all five forms, so the bound applies to every way of
        // nesting and not only to brackets.
        EXPECT_EQ(read.error(), "the settings are nested more than 100 levels deep");
    }
    ASSERT_TRUE(fs::create_directories(file().parent_path()));
    const std::string deep = deep_texts(50000)[0].second;
    write_text(file(), deep);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(load_config(), Config{});
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("nested more than 100 levels deep"),
              std::string::npos);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(save_config(Config{}));
    ::testing::internal::GetCapturedStderr();
    // The refused text is still kept byte for byte, although it was never parsed.
    EXPECT_EQ(read_text(bad_file()), deep);
    EXPECT_EQ(read_text(file()), kFreshFile);
}

TEST_F(SettingsFile, NestingWithinTheBoundStillReads) {
    for (const auto& [what, text] : deep_texts(20)) {
        SCOPED_TRACE(what);
        EXPECT_TRUE(config_from_toml(text));
    }
    // Dots and brackets in strings, comments and numbers are no nesting.
    const std::string brackets(300, '[');
    // 300 is well above the bound of 100, so counting even one of these runs as nesting would
    // refuse the text.
    const std::string dots(300, '.');
    std::string text = "language = \"" + brackets + dots + "{{\"\n";
    text += "# " + brackets + dots + "\n";
    // The array holds 151 numbers with a decimal point each, again more than the bound, but it is
    // only one level deep.
    text += "x = [1.5";
    for (int i = 0; i < 150; ++i) text += ", 2.5";
    text += "]\n";
    text += "y = '''" + brackets + dots + "'''\n";
    // The text has an escaped quote followed by two plain ones, which do not end the string. A
    // scan that overlooked the backslash would see three quotes, leave the string early and count
    // the 300 brackets after it.
    text += "z = \"\"\"\n" + dots + "\\\"\"\"" + brackets + "\"\"\"\n";
    // The quoted id is one part however many dots it has, so this header is three levels deep. The
    // quoted key below it is likewise a single name.
    text += "[providers.\"custom:" + dots + "\".context_windows]\n\"m.o.d.e.l\" = 5\n";
    auto read = config_from_toml(text);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->language, brackets + dots + "{{");
    EXPECT_EQ(read->providers.at("custom:" + dots).context_windows.at("m.o.d.e.l"), 5u);
}

TEST(StorageLocation, CommandLineOverride) {
    using Args = std::vector<std::string>;
    EXPECT_EQ(storage_override_from(Args{}), std::nullopt);
    EXPECT_EQ(storage_override_from(Args{"--autostart"}), std::nullopt);
    EXPECT_EQ(storage_override_from(Args{"--host-api"}), StorageMode::api);
    EXPECT_EQ(storage_override_from(Args{"--host-local"}), StorageMode::local);
    // Local wins whichever option comes first; it is not a matter of the last one given.
    EXPECT_EQ(storage_override_from(Args{"--host-api", "--host-local"}), StorageMode::local);
    EXPECT_EQ(storage_override_from(Args{"--host-local", "--host-api"}), StorageMode::local);
    // Options must match exactly: another case or a trailing "=" makes them unknown, and unknown
    // arguments are ignored.
    EXPECT_EQ(storage_override_from(Args{"--HOST-LOCAL", "--host-api="}), std::nullopt);
    // The test program itself is started with no such option.
    EXPECT_EQ(storage_override(), std::nullopt);
}

TEST(StorageLocation, StorageOrDefault) {
    Config config;
    // No [storage] and no server address anywhere: the library is local.
    EXPECT_EQ(storage_or_default(config, ""), (Storage{StorageMode::local, std::nullopt}));
    // A build that names its server keeps the library there.
    EXPECT_EQ(storage_or_default(config, "https://server.test"), (Storage{StorageMode::api, std::nullopt}));
    // Compared with the build's own address and not with a fixed mode, so the test holds whether
    // or not the build names a server.
    EXPECT_EQ(storage_or_default(config), storage_or_default(config, DEFAULT_SERVER_URL));
    EXPECT_EQ(effective_storage_mode(config), storage_or_default(config).mode);

    // A [storage] table with only an address: a server library at that address.
    config = config_from_toml("[storage]\napi_url = \"https://mine.test\"\n").value();
    EXPECT_EQ(storage_or_default(config, ""), (Storage{StorageMode::api, "https://mine.test"}));
    EXPECT_EQ(effective_storage_mode(config), StorageMode::api);

    // A mode written in the file outranks the server address of the build, which would otherwise
    // lead to api.
    config = config_from_toml("[storage]\nmode = \"local\"\n").value();
    EXPECT_EQ(storage_or_default(config, "https://server.test").mode, StorageMode::local);
    // These are the same words the file uses for mode, so changing them would make saved files
    // unreadable.
    EXPECT_EQ(storage_mode_text(StorageMode::local), "local");
    EXPECT_EQ(storage_mode_text(StorageMode::api), "api");
}

}  // namespace
}  // namespace brelin
