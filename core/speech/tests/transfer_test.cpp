/*
 * Checks the download of a model over HTTP, from the first request to the installed file, against
 * local servers that can stall, ignore ranges, answer wrongly or hang up. A transfer writes to a
 * part file, continues one left by an earlier try and reports its progress; install_download then
 * checks the digest and moves the file into place. The tests look at three things together: the
 * result, the requests the server saw, and what is left on disk. The rule behind them is that a
 * broken or cancelled download keeps its bytes for later, while one that turns out to be the wrong
 * file loses them.
 */
#include "core/speech/transfer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/hash.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/speech/model_install.hpp"
#include "core/speech/tests/file_server.hpp"
#include "core/speech/tests/test_files.hpp"
#include "core/tests/loopback_port.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin::speech {
namespace {

namespace fs = std::filesystem;
using testing::FileServer;
using testing::HangUpResponder;
using testing::read_text;
using testing::ServeMode;
using testing::write_text;

// The sequence wraps modulo 2^32 and takes the top byte of each step, so a size and seed give the
// same bytes on every run. Varied data matters here: bytes written at a wrong offset would go
// unnoticed in a uniform body.
std::string pseudo_random(std::size_t size, std::uint32_t seed = 7) {
    std::string data(size, '\0');
    std::uint32_t x = seed;
    for (char& c : data) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return data;
}

// Progress holds the calls in order, each as bytes done and total bytes.
struct Outcome {
    std::expected<void, std::string> result;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
};

class ModelTransfer : public ::testing::Test {
  protected:
    // Runs the transfer to its end before returning. The progress callback writes into the local
    // run by reference, which holds because no call can come after that.
    Outcome transfer(const Entry& entry, CancelFlag cancel = nullptr) {
        Outcome run;
        run.result = llm::testing::run_awaitable(transfer_model(
            client, dir, entry, std::move(cancel),
            [&](std::uint64_t done, std::uint64_t total) { run.progress.emplace_back(done, total); }));
        return run;
    }
    // Size and digest fit the data, so a test changes just the one field it wants to be wrong. The
    // fixed id lets tests plant a part file under "whisper-test" before the transfer.
    Entry entry_for(const std::string& data, const std::string& url) const {
        return Entry{"whisper-test", "Test", "", data.size(), url, sha256_hex(data), "MIT", "en"};
    }

    brelin::testing::TempDir temp;
    ModelDir dir{temp.path() / "speech", ModelKind::speech};
    std::shared_ptr<http::Client> client = *http::Client::open({.user_agent = "Brelin-test"});
};

TEST(RangeAnswerMode, Table) {
    const std::string not_expected(kNotExpectedFile);
    struct Case {
        // Offset is the number of bytes already in the part file, and a size of 0 means the entry
        // does not give one.
        std::uint64_t size, offset;
        int status;
        std::optional<std::string_view> range;
        std::expected<WriteMode, std::string> mode;
    };
    // A 200 carries the whole file, so writing starts over whatever the offset. A 206 is appended
    // when its start equals the offset and its total, if it is a number, equals the size:
    // 100-999/1000 fits, while 101-999/1000 and 100-999/1001 restart. A 416 means complete when
    // offset and size are both 1000, and restart at offset 100 or with no size. An unreadable
    // range on a resumed 206 is an error, and so are other statuses, even a 500 with a fitting
    // range.
    for (const Case& c : {
             Case{1000, 0, 200, std::nullopt, WriteMode::FromStart},
             Case{1000, 100, 200, std::nullopt, WriteMode::FromStart},
             Case{1000, 0, 206, "bytes 5-9/1000", WriteMode::FromStart},
             Case{1000, 100, 206, "bytes 100-999/1000", WriteMode::Append},
             Case{1000, 100, 206, "  bytes   100-999/1000  ", WriteMode::Append},
             Case{1000, 100, 206, "bytes +100-999/1000", WriteMode::Append},
             Case{1000, 100, 206, "bytes 100-999/*", WriteMode::Append},
             Case{1000, 100, 206, "bytes 100-999/x", WriteMode::Append},
             Case{1000, 100, 206, "bytes 101-999/1000", WriteMode::Restart},
             Case{1000, 100, 206, "bytes 100-999/1001", WriteMode::Restart},
             Case{0, 100, 206, "bytes 100-999/1000", WriteMode::Restart},
             Case{1000, 100, 206, "bytes x-999/1000", std::unexpected(not_expected)},
             Case{1000, 100, 206, "bytes -100-999/1000", std::unexpected(not_expected)},
             Case{1000, 100, 206, "bytes 100/1000", std::unexpected(not_expected)},
             Case{1000, 100, 206, "bytes 100-999", std::unexpected(not_expected)},
             Case{1000, 100, 206, "byte", std::unexpected(not_expected)},
             Case{1000, 100, 206, "items 100-999/1000", std::unexpected(not_expected)},
             Case{1000, 100, 206, "bytes 99999999999999999999-1/1000", std::unexpected(not_expected)},
             Case{1000, 100, 206, std::nullopt, std::unexpected(not_expected)},
             Case{1000, 1000, 416, std::nullopt, WriteMode::Complete},
             Case{1000, 100, 416, std::nullopt, WriteMode::Restart},
             Case{0, 0, 416, std::nullopt, WriteMode::Restart},
             Case{1000, 0, 404, std::nullopt,
                  std::unexpected(std::string("Could not download the speech model: HTTP 404"))},
             Case{1000, 100, 500, "bytes 100-999/1000",
                  std::unexpected(std::string("Could not download the speech model: HTTP 500"))},
         }) {
        SCOPED_TRACE(std::string(c.range.value_or("(none)")) + " " + std::to_string(c.status));
        EXPECT_EQ(range_answer_mode(c.size, c.offset, c.status, c.range), c.mode);
    }
}

TEST_F(ModelTransfer, ResumesAfterACancelAtTenMegabytes) {
    const std::string data = pseudo_random(12 * 1024 * 1024);
    FileServer server(data);
    const Entry entry = entry_for(data, server.url());
    // 10485760 is 10 MiB of the 12 MiB body, so the cancel comes at a known point with 2 MiB still
    // to go.
    server.stall_after(10485760);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        // Watching the part file, not the progress calls, makes sure the bytes are on disk before
        // the cancel.
        while (partial_size(dir, entry.id) < 10485760)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        cancel->store(true);
    });
    const Outcome first = transfer(entry, cancel);
    canceller.join();
    EXPECT_EQ(first.result, std::unexpected(std::string("Download cancelled.")));
    // A cancel keeps what was written, and its length is the offset of the next request.
    EXPECT_EQ(partial_size(dir, entry.id), 10485760u);
    // Ends the stall so that the second transfer can get the rest.
    server.release();

    const Outcome second = transfer(entry);
    ASSERT_TRUE(second.result) << second.result.error();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has("Range"));
    EXPECT_EQ(requests[1].headers.at("Range"), "bytes=10485760-");
    // The first event already counts the bytes kept from before. The remaining 2097152 bytes make
    // 8 steps of 262144, so the bound below comes to 2 + 8 + 1 = 11 events.
    ASSERT_FALSE(second.progress.empty());
    EXPECT_EQ(second.progress.front(), std::make_pair(std::uint64_t{10485760}, std::uint64_t{data.size()}));
    EXPECT_EQ(second.progress.back(), std::make_pair(std::uint64_t{data.size()}, std::uint64_t{data.size()}));
    // One event per 262,144 bytes, plus the first and the last.
    EXPECT_LE(second.progress.size(), 2 + (data.size() - 10485760) / 262144 + 1);
    EXPECT_EQ(read_text(part_path(dir, entry.id)), data);

    // Installing moves the part file to its final name, which is why it is gone afterwards.
    ASSERT_TRUE(install_download(dir, entry));
    EXPECT_EQ(read_text(dir.path / "whisper-test.bin"), data);
    EXPECT_FALSE(fs::exists(part_path(dir, entry.id)));
}

TEST_F(ModelTransfer, AServerIgnoringRangeRewritesThePartFile) {
    const std::string data = pseudo_random(300000);
    FileServer server(data);
    server.set_mode(ServeMode::ignore_range);
    // The planted text is 11 bytes long, hence the request for "bytes=11-".
    write_text(part_path(dir, "whisper-test"), "stale bytes");
    const Outcome run = transfer(entry_for(data, server.url()));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(server.requests()[0].headers.at("Range"), "bytes=11-");
    // Progress begins at 0 and not 11: the server sent the whole file, so the stale bytes are
    // overwritten and not continued.
    EXPECT_EQ(run.progress.front().first, 0u);
    EXPECT_EQ(read_text(part_path(dir, "whisper-test")), data);
}

TEST_F(ModelTransfer, AWrongStartRestartsOnceFromTheFirstByte) {
    const std::string data = pseudo_random(5000);
    FileServer server(data);
    server.set_mode(ServeMode::wrong_start);
    write_text(part_path(dir, "whisper-test"), data.substr(0, 100));
    const Outcome run = transfer(entry_for(data, server.url()));
    ASSERT_TRUE(run.result) << run.result.error();
    const auto requests = server.requests();
    // The first answer does not start at byte 100, so nothing of it can be appended. The second
    // request asks without a range and takes the whole file.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].headers.at("Range"), "bytes=100-");
    EXPECT_FALSE(requests[1].has("Range"));
    EXPECT_EQ(read_text(part_path(dir, "whisper-test")), data);
}

TEST_F(ModelTransfer, ASecondUnusableAnswerIsTheMismatchText) {
    const std::string data = pseudo_random(5000);
    FileServer server(data);
    // Both requests get 416. With 100 of 5000 bytes that means a restart, and the restart from 0
    // gets the same answer. A third try is not made, so a server like this cannot keep the
    // transfer going round.
    server.set_mode(ServeMode::status, 416);
    write_text(part_path(dir, "whisper-test"), data.substr(0, 100));
    const Outcome run = transfer(entry_for(data, server.url()));
    EXPECT_EQ(run.result, std::unexpected(std::string(kNotExpectedFile)));
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_FALSE(fs::exists(part_path(dir, "whisper-test")));
}

TEST_F(ModelTransfer, APartFileAsLongAsTheSizeStartsOver) {
    const std::string data = pseudo_random(5000);
    FileServer server(data);
    // At 5001 bytes the part file is past the expected 5000, so there is nothing to continue and
    // no range is asked for. The other seed makes leftover bytes show up in the comparison.
    write_text(part_path(dir, "whisper-test"), pseudo_random(5001, 3));
    const Outcome run = transfer(entry_for(data, server.url()));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_FALSE(server.requests()[0].has("Range"));
    EXPECT_EQ(read_text(part_path(dir, "whisper-test")), data);
}

TEST_F(ModelTransfer, FailuresAndWhatStaysOnDisk) {
    const std::string data = pseudo_random(5000);
    FileServer server(data);
    server.set_mode(ServeMode::status, 404);
    write_text(part_path(dir, "whisper-test"), data.substr(0, 10));
    EXPECT_EQ(transfer(entry_for(data, server.url())).result,
              std::unexpected(std::string("Could not download the speech model: HTTP 404")));
    // An HTTP error says nothing against the bytes already there, so all 10 stay for a later try.
    EXPECT_EQ(partial_size(dir, "whisper-test"), 10u);

    // More bytes than the catalogue size.
    server.set_mode(ServeMode::normal);
    // The server sends 5000 bytes for an entry of 4000. That proves the wrong file, so the part
    // file is removed.
    Entry smaller = entry_for(data, server.url());
    smaller.size = 4000;
    // Clears the 10 bytes kept above, so this transfer asks for the whole file.
    fs::remove(part_path(dir, "whisper-test"));
    EXPECT_EQ(transfer(smaller).result, std::unexpected(std::string(kNotExpectedFile)));
    EXPECT_FALSE(fs::exists(part_path(dir, "whisper-test")));
    // Past the size, then holding the connection open: the transfer ends at the size, not when the server
    // lets go.
    FileServer holding(data);
    holding.set_mode(ServeMode::chunked);
    // The pause at 4500 lies between the entry's 4000 and the body's 5000: the excess has arrived,
    // but the end of the body has not.
    holding.stall_after(4500);
    Entry held = entry_for(data, holding.url());
    held.size = 4000;
    EXPECT_EQ(transfer(held).result, std::unexpected(std::string(kNotExpectedFile)));
    EXPECT_FALSE(fs::exists(part_path(dir, "whisper-test")));

    // No answer at all.
    Entry nowhere = entry_for(data, brelin::testing::closed_loopback_url() + "/file");
    const Outcome refused = transfer(nowhere);
    ASSERT_FALSE(refused.result);
    // Just the start of the message is compared, since the rest describes the connection error.
    EXPECT_TRUE(refused.result.error().starts_with("Could not download the speech model: "))
        << refused.result.error();
}

TEST_F(ModelTransfer, ALinkWithoutSizeAnnouncingFiveGigabytesFailsBeforeAnyWrite) {
    // Announces 5000000000 bytes and sends 10. An entry without a size is held to the general cap,
    // and the announced length alone is enough to refuse it.
    HangUpResponder responder(5000000000ULL, 10);
    const Entry linked{"added-000000000001", "L", "", 0, responder.url(), "", "", ""};
    EXPECT_EQ(transfer(linked).result, std::unexpected(std::string(kModelTooLarge)));
    EXPECT_FALSE(fs::exists(part_path(dir, linked.id)));
    // Not even the model folder exists, so the length is checked before anything is created.
    EXPECT_FALSE(fs::exists(dir.path));
}

TEST_F(ModelTransfer, ALinkGrowingPastTheCapLeavesNoPartFile) {
    ScopedSpeechSeam seam("", "", SpeechLimits{.max_model_bytes = 100000});
    const std::string data = pseudo_random(300000);
    FileServer server(data);
    // A chunked answer announces no length, so the cap of 100000 can be noticed only by counting
    // the bytes as they arrive.
    server.set_mode(ServeMode::chunked);
    const Entry linked{"added-000000000002", "L", "", 0, server.url(), "", "", ""};
    const Outcome run = transfer(linked);
    EXPECT_EQ(run.result, std::unexpected(std::string(kModelTooLarge)));
    EXPECT_FALSE(fs::exists(part_path(dir, linked.id)));
    // Without a length announced, every event has 0 as its total.
    for (const auto& [done, total] : run.progress) EXPECT_EQ(total, 0u);
}

TEST_F(ModelTransfer, ABodyEndingBeforeItsLengthKeepsThePartFile) {
    // One byte short of the announced 1000 is a broken connection, not a wrong file, so the 999
    // bytes are kept.
    HangUpResponder responder(1000, 999);
    const Entry linked{"added-000000000003", "L", "", 0, responder.url(), "", "", ""};
    const Outcome run = transfer(linked);
    EXPECT_EQ(run.result,
              std::unexpected(std::string(
                  "Could not download the speech model: the connection ended after 999 of 1000 bytes.")));
    EXPECT_EQ(partial_size(dir, linked.id), 999u);
}

TEST_F(ModelTransfer, ChecksOfTheFinishedFile) {
    const std::string data = pseudo_random(70000);
    std::string changed = data;
    // Flips one bit and keeps the length, so the transfer succeeds and the digest check in
    // install_download has to catch it.
    changed[12345] ^= 1;
    FileServer server(changed);
    Entry entry = entry_for(data, server.url());
    ASSERT_TRUE(transfer(entry).result);
    EXPECT_EQ(install_download(dir, entry), std::unexpected(std::string(kNotExpectedFile)));
    EXPECT_FALSE(fs::exists(part_path(dir, entry.id)));
    EXPECT_FALSE(fs::exists(model_path(dir, entry.id)));

    // A digest written in upper case matches.
    entry.sha256 = sha256_hex(changed);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first.
    for (char& c : entry.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The file has to be fetched again because the failed install removed the part file.
    ASSERT_TRUE(transfer(entry).result);
    ASSERT_TRUE(install_download(dir, entry));
    EXPECT_EQ(read_text(model_path(dir, entry.id)), changed);
}

TEST_F(ModelTransfer, FollowsARedirect) {
    const std::string data = pseudo_random(5000);
    FileServer server(data);
    // The entry points at an address that redirects, and the body from the final address is what
    // lands in the part file.
    const Outcome run = transfer(entry_for(data, server.url("/moved")));
    ASSERT_TRUE(run.result) << run.result.error();
    EXPECT_EQ(read_text(part_path(dir, "whisper-test")), data);
}

TEST_F(ModelTransfer, TakesTheBodyAsSentFromAGzippingServer) {
    const std::string data(200000, 'a');  // compresses well: a decoded body would be noticed
    FileServer server(data);
    server.set_mode(ServeMode::gzip);
    const Entry entry = entry_for(data, server.url());
    const Outcome run = transfer(entry);
    ASSERT_TRUE(run.result) << run.result.error();
    // The client does not offer to take compressed answers, which keeps the byte count and digest
    // those of the file itself.
    EXPECT_FALSE(server.requests()[0].has("Accept-Encoding"));
    // Passes just when the digest of the stored bytes equals that of the plain data.
    ASSERT_TRUE(install_download(dir, entry));
}

TEST_F(ModelTransfer, ACancelEndsATransferWaitingForItsAnswer) {
    HangUpResponder silent{HangUpResponder::Silent{}};
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::thread canceller([&] {
        // The delay lets the transfer get as far as waiting for an answer before the flag is set.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    const auto started = std::chrono::steady_clock::now();
    const Outcome outcome =
        transfer(Entry{"added-000000000004", "L", "", 0, silent.url(), "", "", ""}, cancel);
    // Taken before the join, so that waiting for the helper thread is not counted.
    const auto took = std::chrono::steady_clock::now() - started;
    canceller.join();
    EXPECT_EQ(outcome.result, std::unexpected(std::string("Download cancelled.")));
    // Without the cancel the silent server is waited on for minutes; seeing it takes a poll or two, however
    // busy the machine.
    EXPECT_LT(took, std::chrono::seconds(5));
    // No answer came, so no part file was opened.
    EXPECT_FALSE(fs::exists(part_path(dir, "added-000000000004")));
}

TEST_F(ModelTransfer, ACancelEndsATransferStalledMidBody) {
    const std::string data = pseudo_random(100000);
    FileServer server(data);
    server.stall_after(1000);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Cancels once the first 1000 bytes are in the part file and the server has gone quiet; without the
    // cancel, the stalled transfer would wait for the 5-minute idle limit.
    std::atomic<std::int64_t> cancelled_at{0};
    std::thread canceller([&] {
        // The limit of 20 seconds makes sure the cancel comes even if the 1000 bytes never arrive;
        // otherwise a failure here would hang the test.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (partial_size(dir, "whisper-test") < 1000u && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The time is stored before the flag is set, so the measured span cannot leave out any of
        // the reaction. It is kept as a plain tick count to fit the atomic integer.
        cancelled_at = std::chrono::steady_clock::now().time_since_epoch().count();
        cancel->store(true);
    });
    const Outcome run = transfer(entry_for(data, server.url()), cancel);
    const auto ended = std::chrono::steady_clock::now();
    // The join has to come before cancelled_at is read below, so that the thread has surely stored
    // it.
    canceller.join();
    EXPECT_EQ(run.result, std::unexpected(std::string("Download cancelled.")));
    const auto after_cancel =
        ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(cancelled_at.load()));
    EXPECT_LT(after_cancel, std::chrono::seconds(3)) << "the cancel is seen within about a second";
    // A cancel in mid-body keeps exactly the bytes received, just as at ten megabytes.
    EXPECT_EQ(partial_size(dir, "whisper-test"), 1000u);
}

}  // namespace
}  // namespace brelin::speech
