// The release manifest's entry for this machine, and a package downloaded from a loopback server into a
// file with its signature checked.
#include "core/updates/update_feed.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/private_files.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tests/temp_env.hpp"
#include "core/updates/tests/test_signer.hpp"
#include "core/updates/update_download.hpp"

namespace brelin::updates {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;
using llm::testing::run_awaitable;
using testing::TestSigner;

// Every case runs as machine "x86_64" on version 0.9.3, so "linux-x86_64" is the key looked up
// under `platforms`. The entry keeps the version as the manifest spells it: "v0.9.4" comes back
// with its "v", though the comparison reads through it.
TEST(UpdateFeed, PicksThisMachinesEntryElseTheTopLevelOneWhenNewer) {
    const UpdateEntry mine{"0.9.4", "https://dl.example/x86.AppImage", "sig-x86"};
    const UpdateEntry top{"0.9.4", "https://dl.example/any", "sig-any"};
    struct Case {
        const char* manifest;
        std::optional<UpdateEntry> entry;
    };
    // The first three cases differ in where the package comes from: this machine's own entry wins
    // over the top-level one, which serves when there is no `platforms` or it names other
    // machines. An entry without a signature counts as absent, and with no top-level pair to fall
    // back on the answer is none.
    const Case cases[] = {
        {R"({"version":"0.9.4","platforms":{"linux-x86_64":{"url":"https://dl.example/x86.AppImage","signature":"sig-x86"},
             "linux-aarch64":{"url":"a","signature":"b"}},"url":"https://dl.example/any","signature":"sig-any"})",
         mine},
        {R"({"version":"v0.9.4","notes":"n","pub_date":"2026-01-01T00:00:00Z","url":"https://dl.example/any","signature":"sig-any"})",
         UpdateEntry{"v0.9.4", top.url, top.signature}},
        {R"({"version":"0.9.4","platforms":{"linux-aarch64":{"url":"a","signature":"b"}},"url":"https://dl.example/any","signature":"sig-any"})",
         top},
        // Nothing to install: the same version, other platforms only, no version, bad JSON.
        {R"({"version":"0.9.3","url":"u","signature":"s"})", std::nullopt},
        {R"({"version":"0.9.3-beta.1","url":"u","signature":"s"})", std::nullopt},
        {R"({"version":"0.9.4","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})", std::nullopt},
        {R"({"version":"0.9.4","platforms":{"linux-x86_64":{"url":"u"}}})", std::nullopt},
        {R"({"url":"u","signature":"s"})", std::nullopt},
        {R"({"version":"0.9.4","url":"u","signature":"s")", std::nullopt},
        {R"(["0.9.4"])", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(pick_update(c.manifest, "x86_64", "0.9.3"), c.entry) << c.manifest;
}

// The running version is 0.9.3 throughout. The package's bytes play no part, since
// check_signed_version looks at the trusted comment and its signature alone.
TEST(UpdateFeed, TheSignedVersionMustBeTheAnnouncedOneAndNewer) {
    const TestSigner signer;
    const TestSigner other;
    const MinisignKey key = *read_minisign_key(signer.public_key_setting());
    // Signs the same short text each time, so the cases differ in the trusted comment and the key
    // and in nothing else.
    auto signed_as = [](const TestSigner& by, std::string trusted) {
        return *read_minisign_signature(by.signature_file("package", std::move(trusted)));
    };
    struct Case {
        std::string trusted;
        std::string announced;
        std::string error;  // empty: taken
    };
    // Fields may be parted by a tab or a space, and a leading "v" on either side makes no
    // difference. Signed 0.9.2 against announced 0.9.4 is both a mismatch and too old; the
    // mismatch is reported because it is checked first. "fileversion:" must not pass for
    // "version:", and an empty version counts as none.
    const Case cases[] = {
        {"timestamp:1\tfile:b.AppImage\tversion:0.9.4", "0.9.4", ""},
        {"version:v1.0.0 timestamp:1", "1.0.0", ""},
        {"timestamp:1\tversion:0.9.4", "v0.9.4", ""},
        {"timestamp:1\tversion:0.9.2", "0.9.4", std::string(kVersionMismatch)},
        {"timestamp:1\tversion:0.9.4-beta.1", "0.9.4", std::string(kVersionMismatch)},
        {"timestamp:1\tversion:0.9.3", "0.9.3", std::string(kNotNewer)},
        {"timestamp:1\tversion:0.9.2", "0.9.2", std::string(kNotNewer)},
        {"timestamp:1\tfile:update", "0.9.4", std::string(kUnsignedVersion)},
        {"timestamp:1\tfileversion:0.9.4", "0.9.4", std::string(kUnsignedVersion)},
        {"timestamp:1\tversion:", "0.9.4", std::string(kUnsignedVersion)},
    };
    for (const Case& c : cases) {
        auto checked = check_signed_version(key, signed_as(signer, c.trusted), c.announced, "0.9.3");
        // A success is turned into an empty text, so one comparison covers both the accepted and
        // the refused cases.
        EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << c.trusted;
    }
    // A comment changed after signing, or signed by another key, is no proof of anything.
    MinisignSignature changed = signed_as(signer, "timestamp:1\tversion:0.9.2");
    // The new text would pass both version checks, so the refusal can come only from the
    // signature, which still covers the comment naming 0.9.2.
    changed.trusted_comment = "timestamp:1\tversion:0.9.4";
    EXPECT_EQ(check_signed_version(key, changed, "0.9.4", "0.9.3").error(), kSignatureMismatch);
    // The comment is well formed and names the right version; the key alone is wrong.
    EXPECT_EQ(check_signed_version(key, signed_as(other, "version:0.9.4"), "0.9.4", "0.9.3").error(),
              kSignatureMismatch);
}

// What one download left behind: its result, a copy of each progress report in order, and the
// file's content, which is read after a refusal too.
struct Download {
    std::expected<void, std::string> outcome;
    std::vector<DownloadProgress> progress;
    std::string file;
};

// Serves and signs separately: the server answers `path` with whatever the test set up, while the
// signature is made over `signed_bytes`. Passing other bytes than the served ones gives a download
// that arrives whole but fails its check.
Download download(FakeProvider& server, const std::string& path, const TestSigner& signer,
                  const std::string& signed_bytes) {
    brelin::testing::TempDir dir;
    // The descriptor stays owned here; download_verified writes to it and leaves it open.
    auto fd = create_private_file(dir.path() / "update.deb");
    EXPECT_TRUE(fd);
    auto client = *http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    Download out;
    auto key = *read_minisign_key(signer.public_key_setting());
    auto signature = *read_minisign_signature(signer.manifest_signature(signed_bytes));
    // The coroutine has finished when run_awaitable returns its result, so the references it holds
    // to the key, the signature and `out` stay valid for as long as it runs.
    out.outcome =
        run_awaitable(download_verified(*client, server.base_url() + path, fd->get(), key, signature,
                                        [&out](const DownloadProgress& p) { out.progress.push_back(p); }));
    // The bound of 1 MiB is well above the 10000 bytes served. A file that can't be read shows as
    // empty text, the same as an empty file.
    out.file = read_regular_file(dir.path() / "update.deb", 1 << 20).value_or("");
    return out;
}

// The first half checks a good download, the second the same package against a signature made for
// slightly different bytes.
TEST(UpdateDownload, StreamsIntoTheFileReportingEachPieceThenChecksTheSignature) {
    FakeProvider server;
    TestSigner signer;
    const std::string package(10000, 'p');
    // The body goes out in pieces of 4096, 4096 and 1808 bytes. The checks below don't count the
    // reports, only that they rise and end at 10000.
    server.on("GET", "/pkg", Reply::text(200, "application/octet-stream", package).pieces(4096));
    Download got = download(server, "/pkg", signer, package);
    ASSERT_TRUE(got.outcome) << got.outcome.error();
    EXPECT_EQ(got.file, package);
    ASSERT_FALSE(got.progress.empty());
    EXPECT_EQ(got.progress.back().done, package.size());
    for (std::size_t i = 0; i < got.progress.size(); ++i) {
        EXPECT_EQ(got.progress[i].total, std::nullopt);  // a chunked answer has no length
        // `done` is a running sum, so an empty piece or a repeated report would fail here.
        if (i > 0) {
            EXPECT_GT(got.progress[i].done, got.progress[i - 1].done);
        }
    }
    EXPECT_EQ(server.requests().back().header("Accept"), "application/octet-stream");

    std::string changed = package;
    // The last byte alone differs, so a hash that missed the end of the final piece would wrongly
    // match. The server still sends the unchanged package.
    changed[9999] = 'q';
    auto refused = download(server, "/pkg", signer, changed);
    ASSERT_FALSE(refused.outcome);
    EXPECT_EQ(refused.outcome.error(), kSignatureMismatch);
}

// 404 has a standard reason phrase and 599 has none, which covers both branches of status_line.
TEST(UpdateDownload, AnErrorStatusNamesItsCodeAndReason) {
    FakeProvider server;
    TestSigner signer;
    server.on("GET", "/gone", Reply::text(404, "text/plain", "no"));
    server.on("GET", "/odd", Reply::text(599, "text/plain", "no"));
    auto missing = download(server, "/gone", signer, "x");
    ASSERT_FALSE(missing.outcome);
    EXPECT_EQ(missing.outcome.error(), "Download request failed with status: 404 Not Found");
    // The file exists, created before the request, but the status is checked before the body is
    // read, so the "no" of the answer isn't written to it.
    EXPECT_TRUE(missing.file.empty());
    EXPECT_EQ(download(server, "/odd", signer, "x").outcome.error(),
              "Download request failed with status: 599 <unknown status code>");
}

}  // namespace
}  // namespace brelin::updates
