/*
 * Runs prepare_voice_files against a local server and checks what it returns, what it leaves on
 * disk and which requests it sent. The fixture serves an espeak-ng archive and swaps the built-in
 * phoneme data entry for one that points at it, so request counts tell whether something was
 * fetched again. Where settings files are tested, a "phontab" is written first to keep the archive
 * out of play. The cancel test runs its preparations on other threads and uses the server's counts
 * to know how far they got.
 */
#include "core/speech/voice_files.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>

#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/speech/model_install.hpp"
#include "core/speech/tests/espeak_archive.hpp"
#include "core/speech/tests/fake_engines.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/speech/tests/path_server.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/speech/transfer.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;
using testing::HangUpResponder;
using testing::PathServer;
using testing::read_text;
using testing::write_text;

constexpr std::string_view kArchivePath = "/espeak-ng-data.tar.bz2";

class VoiceFiles : public ::testing::Test {
  protected:
    // The archive is built once and its bytes are kept in a string, so they outlast the temporary
    // folder it was made in.
    static void SetUpTestSuite() {
        brelin::testing::TempDir folder;
        archive_ = new std::string(testing::espeak_archive(folder.path()));
    }
    static void TearDownTestSuite() { delete archive_; }

    VoiceFiles() { server.serve(std::string(kArchivePath), *archive_); }

    std::expected<void, std::string> prepare(std::optional<Entry> entry, CancelFlag cancel = nullptr) {
        return llm::testing::run_awaitable(
            prepare_voice_files(client, nullptr, voices, std::move(entry), cancel));
    }
    // Runs a preparation on a thread of its own.
    std::future<std::expected<void, std::string>> prepare_later(std::optional<Entry> entry,
                                                                CancelFlag cancel) {
        // The future from std::async waits for its thread when destroyed, so a test that returns
        // early does not pull the fixture away from a running preparation.
        return std::async(std::launch::async,
                          [this, entry = std::move(entry), cancel] { return prepare(entry, cancel); });
    }
    // Size 0 and an empty digest: nothing is known about the file beforehand. The id is fixed, so
    // all entries made here share one settings file path.
    static Entry linked(std::string url) {
        return Entry{"added-0123456789ab", "Voice", "", 0, std::move(url), "", "", ""};
    }
    fs::path espeak() const { return voices.path / "espeak-ng-data"; }
    // The presence of "phontab" marks the data as installed and is enough to keep the archive from
    // being fetched.
    void have_phoneme_data() const { write_text(espeak() / "phontab", "p"); }
    static CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }

    static std::string* archive_;
    brelin::testing::TempDir temp;
    ModelDir voices{temp.path() / "voices", ModelKind::voice};
    std::shared_ptr<http::Client> client = *http::Client::open({.user_agent = "Brelin-test"});
    PathServer server;
    // Declared after the server because its initialiser needs the server's address.
    ScopedEspeakDataSeam seam{testing::espeak_entry(*archive_, server.url(kArchivePath))};
};
std::string* VoiceFiles::archive_ = nullptr;

// No fixture here: its seam would put the local server's entry in place of the built-in one.
TEST(EspeakData, TheBuiltInEntryNamesOneFixedRelease) {
    const Entry entry = espeak_data_entry();
    EXPECT_EQ(entry.id, "espeak-ng-data");
    EXPECT_EQ(entry.size, 7'252'012u);
    EXPECT_EQ(entry.url,
              "https://github.com/k2-fsa/sherpa-onnx/releases/download/tts-models/espeak-ng-data.tar.bz2");
    EXPECT_EQ(entry.sha256.size(), 64u);
    EXPECT_EQ(entry.license, "GPL-3.0");
}

TEST_F(VoiceFiles, ThePhonemeDataIsFetchedOnceAndUnpacked) {
    ASSERT_FALSE(archive_->empty());
    ASSERT_TRUE(prepare(std::nullopt)) << "first";
    EXPECT_TRUE(fs::is_regular_file(espeak() / "phontab"));
    EXPECT_TRUE(fs::is_regular_file(espeak() / "en_dict"));
    EXPECT_FALSE(fs::exists(part_path(voices, "espeak-ng-data")));
    EXPECT_FALSE(fs::exists(voices.path / "espeak-ng-data.unpacking"));
    ASSERT_TRUE(prepare(std::nullopt));
    EXPECT_EQ(server.count(std::string(kArchivePath)), 1u);

    // A folder without "phontab" (an installation cut short) is replaced by a fresh one.
    fs::remove(espeak() / "phontab");
    // A file the archive does not hold: it would survive if the new data were merely unpacked over
    // the old folder.
    write_text(espeak() / "stale", "x");
    ASSERT_TRUE(prepare(std::nullopt));
    EXPECT_TRUE(fs::is_regular_file(espeak() / "phontab"));
    EXPECT_FALSE(fs::exists(espeak() / "stale"));
    EXPECT_EQ(server.count(std::string(kArchivePath)), 2u);
}

TEST_F(VoiceFiles, AnArchiveWithTheWrongDigestIsNotKept) {
    // The size is the archive's own, so the digest is the one thing that does not match.
    ScopedEspeakDataSeam wrong{Entry{"espeak-ng-data", "espeak-ng data", "", archive_->size(),
                                     server.url(kArchivePath), std::string(64, 'a'), "GPL-3.0", ""}};
    EXPECT_EQ(prepare(std::nullopt).error(), kNotExpectedFile);
    EXPECT_FALSE(fs::exists(espeak()));
    EXPECT_FALSE(fs::exists(part_path(voices, "espeak-ng-data")));
}

TEST_F(VoiceFiles, ALinkedModelFileBringsItsSettingsFile) {
    have_phoneme_data();
    struct Case {
        std::string link;                  // path and query on the server
        std::optional<std::string> asked;  // what is fetched for the settings file
        int status = 200;
        std::string body = "{\"settings\": 1}";
        std::string error;  // empty: success
    };
    // The largest body still accepted, to the byte; the 5'000'000-byte case lies beyond it.
    const std::string limit(kMaxVoiceSettingsBytes, 's');
    // The settings address is the link's path plus ".json", with the query kept behind it. The
    // path must end in ".onnx", in upper or lower case: ".onnx.bin" and ".tar.bz2" lead to no
    // request. A missing or too large settings file fails the preparation.
    const Case cases[] = {
        {"/v/voice.onnx?download=true", "/v/voice.onnx.json?download=true"},
        {"/v/Voice.ONNX", "/v/Voice.ONNX.json"},
        {"/v/voice.onnx#part", "/v/voice.onnx.json"},  // the fragment is never sent
        {"/v/voice.tar.bz2", std::nullopt},
        {"/v/voice.onnx.bin", std::nullopt},
        {"/v/missing.onnx", "/v/missing.onnx.json", 404, "", std::string(kSettingsFileMissing)},
        {"/v/large.onnx", "/v/large.onnx.json", 200, std::string(5'000'000, 's'),
         std::string(kSettingsFileMissing)},
        {"/v/limit.onnx", "/v/limit.onnx.json", 200, limit},
    };
    for (const Case& c : cases) {
        const Entry entry = linked(server.url(c.link));
        // The cases share one id, so a settings file left by the case before would count as
        // already there.
        fs::remove(onnx_json_path(voices, entry.id));
        // The server is set up by path alone, while requests() keeps the query: the first case
        // serves "/v/voice.onnx.json" and records "/v/voice.onnx.json?download=true".
        if (c.asked) server.serve(c.asked->substr(0, c.asked->find('?')), c.body, c.status);
        const std::size_t before = server.requests().size();
        auto prepared = prepare(entry);
        const auto seen = server.requests();
        if (c.error.empty()) {
            EXPECT_TRUE(prepared) << c.link << ": " << prepared.error();
        } else {
            EXPECT_EQ(prepared.error(), c.error) << c.link;
        }
        if (!c.asked) {
            EXPECT_EQ(seen.size(), before) << c.link;
            EXPECT_FALSE(fs::exists(onnx_json_path(voices, entry.id))) << c.link;
            continue;
        }
        // An ASSERT, because back() below needs at least one request.
        ASSERT_EQ(seen.size(), before + 1) << c.link;
        EXPECT_EQ(seen.back(), *c.asked) << c.link;
        if (c.error.empty())
            EXPECT_EQ(read_text(onnx_json_path(voices, entry.id)), c.body) << c.link;
        else
            EXPECT_FALSE(fs::exists(onnx_json_path(voices, entry.id))) << c.link;
    }
    EXPECT_EQ(server.count(std::string(kArchivePath)), 0u);

    // A settings file already there stays and is not fetched again.
    const Entry entry = linked(server.url("/v/voice.onnx?download=true"));
    // Differs from the body served for this link above, so an overwrite would show.
    write_text(onnx_json_path(voices, entry.id), "mine");
    const std::size_t before = server.requests().size();
    ASSERT_TRUE(prepare(entry));
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_EQ(read_text(onnx_json_path(voices, entry.id)), "mine");
}

TEST_F(VoiceFiles, TwoPreparationsAtOnceFetchThePhonemeDataOnce) {
    // Both coroutines run on this one thread and take turns at their waits, so the second starts
    // before the first has finished fetching.
    asio::io_context io;
    std::vector<std::expected<void, std::string>> results;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(
            io, prepare_voice_files(client, nullptr, voices, std::nullopt, nullptr),
            [&](std::exception_ptr, std::expected<void, std::string> result) { results.push_back(result); });
    io.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_TRUE(results[0]) << results[0].error();
    EXPECT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(server.count(std::string(kArchivePath)), 1u);
    EXPECT_TRUE(fs::is_regular_file(espeak() / "phontab"));
}

TEST_F(VoiceFiles, ACancelEndsEveryWait) {
    // The phoneme data's transfer stalls after its head: cancelling ends it and keeps the part file; a second
    // preparation waiting for the lock meanwhile ends on its own cancel too.
    server.stall(std::string(kArchivePath), *archive_);
    CancelFlag first = flag();
    auto stalled = prepare_later(std::nullopt, first);
    // Once the request has arrived, the first preparation is in the middle of its transfer and the
    // second has to wait behind it.
    ASSERT_TRUE(eventually([&] { return server.count(std::string(kArchivePath)) == 1; }));
    CancelFlag second = flag();
    auto waiting = prepare_later(std::nullopt, second);
    // The first flag is still false, so it is the second's own flag that ends its wait.
    second->store(true);
    // The bounded wait comes first because get() alone would hang the test if a cancel went
    // unnoticed.
    ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(waiting.get().error(), kDownloadCancelled);
    first->store(true);
    ASSERT_EQ(stalled.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(stalled.get().error(), kDownloadCancelled);
    EXPECT_TRUE(fs::exists(part_path(voices, "espeak-ng-data")));
    EXPECT_EQ(server.count(std::string(kArchivePath)), 1u);

    // The settings file's answer never comes; its body stops after a few bytes.
    have_phoneme_data();
    HangUpResponder silent{HangUpResponder::Silent{}};
    std::string silent_link = silent.url();
    // The link must end in ".onnx" for a settings file to be asked for; 5 is the length of
    // "/file".
    silent_link.replace(silent_link.rfind("/file"), 5, "/x.onnx");
    server.stall("/s/x.onnx.json", std::string(100'000, 's'));
    for (const std::string& link : {silent_link, server.url("/s/x.onnx")}) {
        CancelFlag cancel = flag();
        auto fetching = prepare_later(linked(link), cancel);
        // No count is awaited for the silent responder, so its cancel may come before or during
        // the request. For the other link the request is known to have arrived.
        if (link != silent_link) ASSERT_TRUE(eventually([&] { return server.count("/s/x.onnx.json") == 1; }));
        cancel->store(true);
        ASSERT_EQ(fetching.wait_for(3s), std::future_status::ready) << link;
        EXPECT_EQ(fetching.get().error(), kDownloadCancelled) << link;
        EXPECT_FALSE(fs::exists(onnx_json_path(voices, "added-0123456789ab"))) << link;
    }
}

}  // namespace
}  // namespace brelin::speech
