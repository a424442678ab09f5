// The debug log, the shell's debug sink with the request log, and the debug commands through the IPC entry.
#include "app/diagnostics/debug_log.hpp"

#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "app/commands/registrars.hpp"
#include "app/diagnostics/error_reports.hpp"
#include "app/diagnostics/request_log.hpp"
#include "app/diagnostics/shell_debug_sink.hpp"
#include "app/tests/test_app.hpp"
#include "core/llm/model_call.hpp"
#include "core/llm/tests/model_test_support.hpp"

namespace brelin {
namespace {

using testing::kTestToken;
using testing::TempDir;
using testing::TestApp;

// Windows as the debug log sees them: which exist, and every event sent.
class FakeWindows final : public DebugWindows {
  public:
    // Owns copies of the label and event name, since they arrive as views that may not outlive the
    // call.
    struct Sent {
        std::string label;
        std::string event;
        OrderedJson payload;
    };
    // The main window is present throughout, the debug window follows `debug_open`, and any other
    // label counts as absent.
    bool has_window(std::string_view label) override {
        std::lock_guard lock(mutex);
        return label == "debug" ? debug_open : label == "main";
    }
    void emit(std::string_view label, std::string_view event, const OrderedJson& payload) override {
        std::lock_guard lock(mutex);
        sent.push_back({std::string(label), std::string(event), payload});
    }
    // Returns a copy made under the lock, so a test can go through it while other threads still
    // emit.
    std::vector<Sent> events() {
        std::lock_guard lock(mutex);
        return sent;
    }

    std::mutex mutex;
    // Read under `mutex` but set by the tests without it, so set it before starting threads that
    // emit.
    bool debug_open = false;
    std::vector<Sent> sent;
};

// A log already activated with fake windows. Both members are built before the constructor's body
// runs, so `activate` gets a live pointer, and `windows` stays reachable for a test to inspect
// what was sent.
struct ActiveLog {
    explicit ActiveLog(DebugLog::Limits limits = {}) : log(limits) { log.activate(windows); }
    std::shared_ptr<FakeWindows> windows = std::make_shared<FakeWindows>();
    DebugLog log;
};

// Keeps the records' own order, so comparing the result checks order and gaps as well as the
// count.
std::vector<std::uint64_t> seqs(const OrderedJson& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r["seq"].get<std::uint64_t>());
    return out;
}

// Needs records whose data has a string member `n`: kind "sse" with `n` "1" gives "sse:1".
std::vector<std::string> kinds_and_names(const OrderedJson& records) {
    std::vector<std::string> out;
    for (const auto& r : records)
        out.push_back(r["kind"].get<std::string>() + ":" + r["data"]["n"].get<std::string>());
    return out;
}

// Before `activate`, records are dropped, request ids are 0 and a peek finds nothing. The first id
// afterwards is 1, so calls made too early use up no number and 0 stays the mark of a request made
// before set-up.
TEST(DebugLog, InertUntilActivated) {
    DebugLog log;
    log.emit("user", Json{{"text", "hi"}});
    EXPECT_EQ(log.backlog(), OrderedJson::array());
    EXPECT_EQ(log.next_request_id(), 0u);
    EXPECT_EQ(log.peek(true), OrderedJson::array());
    log.activate(std::make_shared<FakeWindows>());
    EXPECT_EQ(log.backlog(), OrderedJson::array()) << "what came before was dropped";
    EXPECT_EQ(log.next_request_id(), 1u);
    EXPECT_EQ(log.next_request_id(), 2u);
}

// Clearing empties the backlog but does not restart the count: two records take 0 and 1, and the
// first one after `clear` takes 2, so a number already read is not used again for another record.
TEST(DebugLog, RecordsAreNumberedFromZeroAndTheNumberingSurvivesClear) {
    ActiveLog a;
    a.log.emit("user", Json{{"text", "hi"}});
    a.log.emit("sse", "plain text data");
    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(seqs(records), (std::vector<std::uint64_t>{0, 1}));
    // Four members in this order, data passed through unchanged.
    std::vector<std::string> keys;
    for (auto it = records[0].begin(); it != records[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "kind", "data"}));
    EXPECT_EQ(records[0]["kind"], "user");
    EXPECT_EQ(records[0]["data"], OrderedJson({{"text", "hi"}}));
    EXPECT_EQ(records[1]["data"], "plain text data");
    // The bound is a moment in late 2023 counted in milliseconds, so a time stamp in seconds would
    // fail here.
    EXPECT_GT(records[0]["ts"].get<std::int64_t>(), 1'700'000'000'000);

    a.log.clear();
    EXPECT_EQ(a.log.backlog(), OrderedJson::array());
    a.log.emit("tool", nullptr);
    EXPECT_EQ(seqs(a.log.backlog()), (std::vector<std::uint64_t>{2}));
}

// Numbers start at 0, so a full log holds 0 to 4999. One more record drops number 0 and leaves 1
// to 5000, still 5000 records.
TEST(DebugLog, The5001stRecordPushesOutTheFirst) {
    ActiveLog a;
    for (int i = 0; i < 5000; ++i) a.log.emit("sse", Json{{"i", i}});
    // The guard is a temporary: it is gone at the end of the statement, before `backlog` is called
    // on the next line.
    EXPECT_EQ(a.log.lock().size(), 5000u);
    EXPECT_EQ(a.log.backlog()[0]["seq"], 0);
    a.log.emit("sse", Json{{"i", 5000}});
    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), 5000u);
    EXPECT_EQ(records.front()["seq"], 1);
    EXPECT_EQ(records.back()["seq"], 5000);
}

// Five bodies of 30,000 bytes come to about 150,000 against a budget of 100,000. Cutting the two
// oldest to about 1,000 each leaves roughly 92,000, so all five records can stay and the newest is
// untouched.
TEST(DebugLog, TheByteBudgetCutsTheOldestBodiesBeforeDroppingRecords) {
    ActiveLog a(DebugLog::Limits{.records = 5000, .bytes = 100'000});
    const std::string body(30'000, 'x');
    for (int i = 0; i < 5; ++i)
        a.log.emit("request",
                   Json{{"id", i + 1}, {"wire", "openai"}, {"model", "m"}, {"body", Json{{"text", body}}}});
    {
        // The guard has a block of its own so that it is released before `backlog` reads the log
        // below.
        auto guard = a.log.lock();
        EXPECT_EQ(guard.size(), 5u);
        EXPECT_LE(guard.bytes(), 100'000u);
    }
    const auto records = a.log.backlog();
    EXPECT_EQ(seqs(records), (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
    const auto& oldest = records.front();
    EXPECT_TRUE(oldest.contains("cut"));
    // `cut` gives the size of the whole data before it was shortened, so it is more than the
    // 30,000 letters of the text alone.
    EXPECT_GT(oldest["cut"].get<std::size_t>(), 30'000u);
    EXPECT_EQ(oldest["data"]["id"], 1) << "the small members stay whole";
    EXPECT_EQ(oldest["data"]["wire"], "openai");
    ASSERT_TRUE(oldest["data"]["body"].is_string());
    EXPECT_LE(oldest["data"]["body"].get<std::string>().size(), 1100u);
    // A cut body is no longer an object: it becomes a string that holds the beginning of the
    // body's JSON text.
    EXPECT_TRUE(oldest["data"]["body"].get<std::string>().starts_with(R"({"text":"xxx)"));
    EXPECT_FALSE(records.back().contains("cut"));
    EXPECT_EQ(records.back()["data"]["body"]["text"], body);

    // A single record over the budget is still kept, alone.
    a.log.emit("request", Json{{"body", std::string(200'000, 'y')}});
    // At 200,000 bytes the newest record exceeds the budget by itself, so records 0 to 4 all go,
    // the ones already cut included.
    EXPECT_EQ(seqs(a.log.backlog()), (std::vector<std::uint64_t>{5}));
    // Once it is no longer the newest, it is cut rather than dropped.
    a.log.emit("sse", "small");
    const auto after = a.log.backlog();
    EXPECT_EQ(seqs(after), (std::vector<std::uint64_t>{5, 6}));
    EXPECT_TRUE(after.front().contains("cut"));
}

// Cut text stays valid UTF-8 and valid JSON whatever the data: an object, an object of many members, an
// array, a long string of multi-byte letters.
TEST(DebugLog, ACutRecordIsValidAndSaysHowLargeItsDataWas) {
    // A hundred members of about 109 bytes of text each, roughly 10,900 together: the size comes
    // from their number, and shortening one member would not be enough.
    Json many = Json::object();
    for (int i = 0; i < 100; ++i) many["k" + std::to_string(i)] = std::string(100, 'm');
    std::string letters;
    // Letters of two and three bytes take turns, so three of every five byte positions lie inside
    // a letter, and a cut that only counted bytes would often leave half of one.
    for (int i = 0; i < 2000; ++i) letters += "\u00e9\u4e2d";
    const std::pair<const char*, Json> cases[] = {
        {"object with a large member", Json{{"id", 1}, {"body", std::string(10'000, 'b')}}},
        {"object of many small members", many},
        {"array", Json(std::vector<int>(6000, 7))},
        {"multi-byte string", letters},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        // The cases take between about 10,000 and 12,000 bytes of text each, so one fits in 15,000
        // and two do not: the second record forces a cut of the first.
        ActiveLog a(DebugLog::Limits{.records = 5000, .bytes = 15'000});
        a.log.emit("response", data);
        a.log.emit("response", data);
        const auto records = a.log.backlog();
        ASSERT_EQ(records.size(), 2u);
        ASSERT_TRUE(records[0].contains("cut"));
        // The size is that of the data's JSON text, not of the bare string: for the letters the
        // two quotes count on top of their 10,000 bytes.
        EXPECT_EQ(records[0]["cut"].get<std::size_t>(), to_json_text(data).size());
        EXPECT_LE(to_json_text(records[0]["data"]).size(), 2048u + 64u);
        EXPECT_EQ(to_json_text(records[1]["data"]), to_json_text(data)) << "the newest is whole";
    }
}

// A streamed event is kept as it came and written out only when read: every road out of the backlog (the
// backlog, its pages, the peek, the windows, and a cut past the budget) reads it as its fields written as a
// tree.
TEST(DebugLog, AStreamedEventReadsAsItsFieldsOnEveryRoadOut) {
    // In a raw literal the backslashes stay as typed, so the event's text has JSON escapes of its
    // own. They must be escaped once more when that text is written as a string member.
    const std::string data =
        R"({"type":"content_block_delta","delta":{"text":"<p class=\"x\">caf\u00e9</p>\n"}})";
    // The quote at the very end needs an escape, so the text as written is longer than the text as
    // held, and the difference lies partly beyond the point where a cut would fall.
    const std::string large = data + std::string(5000, 'z') + "\"";
    // The reference text. `Json` sorts its keys, so the order is data, event, id, whatever the
    // order given here.
    const auto tree = [](std::uint64_t id, const std::string& event, const std::string& text) {
        return to_json_text(Json{{"id", id}, {"event", event}, {"data", text}});
    };
    const std::string expected = tree(7, "content_block_delta", data);
    using Read = std::function<OrderedJson(ActiveLog&)>;
    // Each way of reading is wrapped in the same signature so that one loop can check them all.
    // The peek finds the event because a log without a user record answers every streamed event.
    const std::pair<const char*, Read> roads[] = {
        {"backlog", [](ActiveLog& a) { return a.log.backlog(); }},
        {"backlog page", [](ActiveLog& a) { return a.log.backlog_page(std::nullopt, 500, 1 << 20); }},
        {"backlog under its lock", [](ActiveLog& a) { return a.log.lock().records(); }},
        {"peek", [](ActiveLog& a) { return a.log.peek(true); }},
    };
    for (const auto& [name, read] : roads) {
        SCOPED_TRACE(name);
        ActiveLog a;
        a.log.emit_sse(7, "content_block_delta", data);
        const auto records = read(a);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["kind"], "sse");
        EXPECT_EQ(records[0]["seq"], 0);
        EXPECT_TRUE(records[0]["ts"].is_number_integer());
        EXPECT_EQ(to_json_text(records[0]["data"]), expected);
    }
    {
        SCOPED_TRACE("the windows, as it is emitted");
        ActiveLog a;
        // With the debug window open and peeking on, a single streamed event goes out twice, once
        // to each window, hence the two sends expected below.
        a.windows->debug_open = true;
        (void)a.log.peek(true);
        a.log.emit_sse(7, "content_block_delta", data);
        const auto sent = a.windows->events();
        ASSERT_EQ(sent.size(), 2u);
        for (const auto& s : sent) EXPECT_EQ(to_json_text(s.payload["data"]), expected) << s.label;
    }
    {
        SCOPED_TRACE("cut past the budget");
        // A large event is a little over 5,000 bytes, so one fits within 9,000 and two do not: the
        // second makes the first be cut.
        ActiveLog a(DebugLog::Limits{.records = 5000, .bytes = 9'000});
        a.log.emit_sse(7, "content_block_delta", large);
        a.log.emit_sse(8, "content_block_delta", large);
        const auto records = a.log.backlog();
        ASSERT_EQ(records.size(), 2u);
        ASSERT_TRUE(records[0].contains("cut"));
        // Although the event is held as it came, the size reported is that of its fields written
        // as a tree, escapes included.
        EXPECT_EQ(records[0]["cut"].get<std::size_t>(), tree(7, "content_block_delta", large).size());
        EXPECT_EQ(records[0]["data"]["id"], 7) << "the small members stay whole";
        EXPECT_FALSE(records[1].contains("cut"));
        EXPECT_EQ(to_json_text(records[1]["data"]), tree(8, "content_block_delta", large));
        EXPECT_LE(a.log.lock().bytes(), 9'000u);
    }
    {
        SCOPED_TRACE("the budget counts what an event holds as it came");
        ActiveLog a;
        a.log.emit_sse(7, "content_block_delta", large);
        // The count lies between the raw text and 512 bytes more, which leaves room for the
        // event's name, its id and what the log adds for a record, but not for a second copy of
        // the text.
        EXPECT_GE(a.log.lock().bytes(), large.size());
        EXPECT_LT(a.log.lock().bytes(), large.size() + 512);
    }
}

// A day of turns as the program records them: each a request with a body of tens of KB, its streamed
// events, the turn's own records and its answer.
TEST(DebugLog, FiveThousandRecordsOfADayAreAllKeptWithinTheBudget) {
    // The history grows by 629 bytes a turn and starts again once it passes 80,000, at every 128th
    // turn. Bodies therefore range from about 40 KB to 120 KB, as in conversations that get longer
    // and begin anew.
    ActiveLog a;
    std::size_t emitted = 0;
    std::string history;
    // A full turn makes 23 records: user, request, 20 events and response. 217 turns give 4991 and
    // the last one adds nine, so the loop stops at exactly 5000. One more record would push out
    // number 0, which is expected at the front below.
    for (int turn = 0; emitted < kDebugBacklogRecords; ++turn) {
        history += "{\"role\":\"user\",\"content\":\"" + std::string(600, 'u') + "\"},";
        if (history.size() > 80'000) history.clear();
        // The history ends in a comma, so a last message has to follow it for the JSON to be
        // valid; with an empty history that message stands alone.
        const std::string body = R"({"model":"m","system":")" + std::string(40'000, 's') +
                                 R"(","messages":[)" + history + R"({"role":"user","content":"go"}]})";
        a.log.emit("user", Json{{"prompt", "make a clock " + std::to_string(turn)}});
        a.log.emit("request", Json{{"id", turn + 1},
                                   {"wire", "anthropic"},
                                   {"url", "https://api.example/v1/messages"},
                                   {"model", "m"},
                                   {"body", *parse_json(body)}});
        emitted += 2;
        // `emitted` moves along with `i`, so the limit can end the events in the middle of a turn.
        for (int i = 0; i < 20 && emitted < kDebugBacklogRecords; ++i, ++emitted)
            a.log.emit_text("sse", R"({"id":)" + std::to_string(turn + 1) +
                                       R"(,"event":"content_block_delta","data":")" + std::string(180, 'd') +
                                       R"("})");
        if (emitted < kDebugBacklogRecords) {
            a.log.emit("response", Json{{"id", turn + 1}, {"text", std::string(12'000, 'r')}});
            ++emitted;
        }
    }
    auto guard = a.log.lock();
    EXPECT_EQ(guard.size(), kDebugBacklogRecords);
    EXPECT_LE(guard.bytes(), kDebugBacklogBytes);
    const OrderedJson records = guard.records();
    EXPECT_EQ(records.front()["seq"], 0) << "nothing was dropped";
    std::size_t cut = 0;
    for (const auto& record : records) cut += record.contains("cut") ? 1 : 0;
    // Shows that the run really went past the budget. Without a cut, the checks on size and on the
    // first number would prove little.
    EXPECT_GT(cut, 0u);
    // Searching from the back finds the newest request and searching from the front, further down,
    // the oldest. Whole at one end and cut at the other shows that cutting begins with the old
    // ones.
    const auto newest = std::find_if(records.rbegin(), records.rend(),
                                     [](const OrderedJson& r) { return r["kind"] == "request"; });
    ASSERT_NE(newest, records.rend());
    EXPECT_FALSE(newest->contains("cut"));
    EXPECT_TRUE((*newest)["data"]["body"].is_object()) << "the newest request is whole";
    const auto first_request = std::find_if(records.begin(), records.end(),
                                            [](const OrderedJson& r) { return r["kind"] == "request"; });
    EXPECT_TRUE(first_request->contains("cut"));
    EXPECT_TRUE((*first_request)["data"]["body"].is_string());
}

// The 80 bodies hold 20 MiB of text. Finding all 80 records with the count still within the budget
// means that room was made, where needed, by cutting and not by dropping.
TEST(DebugLog, TheDefaultBudgetKeepsEveryLargeRequestWithinIt) {
    ActiveLog a;
    const std::string body(256 * 1024, 'b');
    for (int i = 0; i < 80; ++i) a.log.emit("request", Json{{"body", body}});
    auto guard = a.log.lock();
    EXPECT_LE(guard.bytes(), kDebugBacklogBytes);
    EXPECT_EQ(guard.size(), 80u);
}

#if defined(__GLIBC__)
// The heap the process has handed out, its large blocks mapped apart included.
std::size_t heap_in_use() {
    // `uordblks` leaves out blocks that the allocator maps on their own, so `hblkhd` is added;
    // without it the 300 KB bodies could go unseen.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Checks the log's count against the heap in both directions, for small events, middling bodies,
// very large bodies and a mix. If the count strayed from what is held, the budget would no longer
// bound the memory in use.
TEST(DebugLog, TheBacklogHoldsInTheHeapWhatItCountsAndNoMoreThanItsBudget) {
    struct Case {
        const char* name;
        std::size_t body;   // a request body's text, 0 for none
        int events;         // streamed events after each request
        std::size_t event;  // an event's text
        int turns;
    };
    const Case cases[] = {
        {"streamed events only", 0, 8000, 150, 1},
        {"request bodies of 40 KB", 40'000, 0, 0, 1000},
        {"request bodies of 300 KB, mapped apart", 300'000, 0, 0, 120},
        {"turns of a 60 KB body and 200 events", 60'000, 200, 150, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Measured before the log and the strings of this case exist, so later differences are due
        // to them alone.
        const std::size_t before = heap_in_use();
        std::size_t counted = 0;
        {
            ActiveLog a;
            const std::string body(c.body, 'b');
            const std::string event = R"({"data":")" + std::string(c.event, 'e') + R"(","event":"","id":1})";
            for (int turn = 0; turn < c.turns; ++turn) {
                if (c.body) a.log.emit("request", Json{{"body", body}});
                for (int i = 0; i < c.events; ++i) a.log.emit_text("sse", event);
            }
            auto guard = a.log.lock();
            counted = guard.bytes();
            EXPECT_LE(counted, kDebugBacklogBytes);
            // `body` belongs to the test and not to the log, so its size is taken off. The much
            // smaller `event` is left to the allowance below.
            const std::size_t held = heap_in_use() - before - c.body;
            // What the records hold beside what they count: the allocator's few bytes a block and the
            // deque's own arrays.
            EXPECT_LE(held, counted + counted / 20 + 64 * 1024);
            // The opposite check: a count far above what is held would cut records too early. The
            // allowance is added on the left because the values are unsigned and a subtraction
            // could wrap round.
            EXPECT_GE(held + 64 * 1024, counted);
        }
        // The inner block has ended by now, which releases the guard first, being declared after
        // the log, and then the strings and the log itself.
        EXPECT_LT(heap_in_use(), before + 64 * 1024) << "a dropped log leaves nothing behind";
    }
}
#endif

// Eight threads with 1000 records each hand out the numbers 0 to 7999, of which 5000 records stay
// in the backlog. The debug window is opened before the threads start, so every one of the 8000
// must also be sent.
TEST(DebugLog, ManyThreadsAtOnceKeepEveryNumberOnceAndTheLimit) {
    ActiveLog a;
    a.windows->debug_open = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&a] {
            for (int i = 0; i < 1000; ++i) a.log.emit("sse", Json{{"i", i}});
        });
    // Reads the backlog over and over while the writers push. It checks nothing itself; a record
    // lost or numbered twice would show in the counts below.
    std::thread reader([&a] {
        for (int i = 0; i < 50; ++i) (void)a.log.backlog();
    });
    for (auto& thread : threads) thread.join();
    reader.join();
    auto numbers = seqs(a.log.backlog());
    ASSERT_EQ(numbers.size(), 5000u);
    // Sorted because `adjacent_find` notices only equal neighbours, and this test does not ask for
    // the backlog to be in number order.
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "no number twice";
    EXPECT_LT(numbers.back(), 8000u);
    // Sends are counted apart from the backlog, so the 3000 records that no longer fit there still
    // have to be among them.
    EXPECT_EQ(a.windows->events().size(), 8000u) << "every record reached the debug window";
}

TEST(DebugLog, TheBudgetCountsTheMemoryReallyHeld) {
    // A request body of many small values: as a parsed tree it held several times its text.
    ActiveLog a(DebugLog::Limits{.records = 5000, .bytes = 1024 * 1024});
    // About 50 KB of text, far below the budget of 1 MiB, so nothing is cut and the count is that
    // of the whole body. The upper limit of 1 KiB over the text leaves no room for a tree of 2000
    // small objects.
    Json body = Json::array();
    for (int i = 0; i < 2000; ++i) body.push_back(Json{{"role", "user"}, {"n", i}});
    const std::size_t text = to_json_text(body).size();
    a.log.emit("request", Json{{"body", body}});
    auto guard = a.log.lock();
    EXPECT_GE(guard.bytes(), text);
    EXPECT_LT(guard.bytes(), text + 1024);
}

TEST(DebugLog, PagesFollowEachOtherWithoutGapsAndHoldToTheirBytes) {
    ActiveLog a;
    for (int i = 0; i < 1203; ++i) a.log.emit("sse", Json{{"i", i}});
    // `after` is the last number already read, or nothing to begin at the start. `first_and_last`
    // holds the numbers expected at the ends of the page and is empty when the page is. The 1203
    // records come as pages of 500, 500 and 203.
    struct Case {
        std::optional<std::uint64_t> after;
        std::size_t records;
        std::size_t bytes;
        std::vector<std::uint64_t> first_and_last;
        std::size_t count;
    };
    const Case cases[] = {
        {std::nullopt, 500, 1 << 20, {0, 499}, 500},
        {499, 500, 1 << 20, {500, 999}, 500},
        {999, 500, 1 << 20, {1000, 1202}, 203},
        {1202, 500, 1 << 20, {}, 0},
        {5000, 500, 1 << 20, {}, 0},
        {std::nullopt, 500, 10, {0, 0}, 1},  // a record over the byte bound still comes, alone
    };
    for (const Case& c : cases) {
        auto page = a.log.backlog_page(c.after, c.records, c.bytes);
        ASSERT_EQ(page.size(), c.count);
        // An empty page has no front or back, and its case has no numbers to compare.
        if (c.count == 0) continue;
        EXPECT_EQ(page.front()["seq"], c.first_and_last[0]);
        EXPECT_EQ(page.back()["seq"], c.first_and_last[1]);
        // Record n was emitted with `i` equal to n, so this ties a record's content to its number.
        EXPECT_EQ(page.back()["data"]["i"], c.first_and_last[1]);
    }
    // Bytes bound a page: records of about 2 KiB each, 64 KiB a page.
    a.log.clear();
    for (int i = 0; i < 100; ++i) a.log.emit("request", Json{{"body", std::string(2000, 'x')}});
    auto page = a.log.backlog_page(std::nullopt, 500, 64 * 1024);
    // 64 KiB is 65,536 bytes. With more than 2000 bytes a record no more than 32 fit, and the
    // lower limit of 26 allows each record up to about 2520 bytes with its other fields.
    EXPECT_GT(page.size(), 25u);
    EXPECT_LT(page.size(), 33u);
}

// The running turn begins at the newest user record. User A and event 1 belong to the turn before,
// and the clarifier is not a kind that a peek shows, which leaves B, 2 and 3. Calling with false
// answers an empty list and ends the peeking.
TEST(DebugLog, PeekAnswersTheRunningTurnsRequestAndStream) {
    ActiveLog a;
    for (auto [kind, n] : {std::pair{"user", "A"},
                           {"sse", "1"},
                           {"user", "B"},
                           {"sse", "2"},
                           {"clarifier", "c"},
                           {"sse", "3"}})
        a.log.emit(kind, Json{{"n", n}});
    EXPECT_EQ(kinds_and_names(a.log.peek(true)), (std::vector<std::string>{"user:B", "sse:2", "sse:3"}));
    EXPECT_EQ(a.log.peek(false), OrderedJson::array());
    EXPECT_FALSE(a.log.peeking());
}

// With no user record to mark where the turn begins, the answer reaches back to the first record;
// the tool record is left out because of its kind.
TEST(DebugLog, PeekWithoutAUserRecordAnswersEveryStreamedEvent) {
    ActiveLog a;
    for (auto [kind, n] : {std::pair{"sse", "1"}, {"tool", "t"}, {"sse", "2"}})
        a.log.emit(kind, Json{{"n", n}});
    EXPECT_EQ(kinds_and_names(a.log.peek(true)), (std::vector<std::string>{"sse:1", "sse:2"}));
}

TEST(DebugLog, EventsGoToTheDebugWindowAndPeekedKindsToTheMainWindow) {
    ActiveLog a;
    a.log.emit("sse", Json{{"n", "hidden"}});
    EXPECT_TRUE(a.windows->events().empty()) << "no debug window, no peek: nothing is sent";

    a.windows->debug_open = true;
    a.log.emit("tool", Json{{"n", "t"}});
    auto sent = a.windows->events();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "debug");
    EXPECT_EQ(sent[0].event, "debug://event");
    // The record that was not sent still took number 0, so the first one sent carries 1.
    EXPECT_EQ(sent[0].payload["seq"], 1);
    EXPECT_EQ(sent[0].payload["data"]["n"], "t");

    a.windows->debug_open = false;
    a.log.peek(true);
    a.log.emit("user", Json{{"n", "u"}});
    a.log.emit("clarifier", Json{{"n", "c"}});
    a.log.emit("sse", Json{{"n", "s"}});
    sent = a.windows->events();
    // The list holds all sends since the start: the tool record at index 0, then the user and the
    // streamed record at 1 and 2. The clarifier was sent to neither window.
    ASSERT_EQ(sent.size(), 3u);
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(sent[i].label, "main");
        EXPECT_EQ(sent[i].event, "debug://peek");
    }
    EXPECT_EQ(sent[1].payload["kind"], "user");
    EXPECT_EQ(sent[2].payload["kind"], "sse");

    a.log.peek(false);
    a.log.emit("sse", Json{{"n", "after"}});
    // The count stays at three because peeking has ended and the debug window is closed; the
    // record itself is only kept in the backlog.
    EXPECT_EQ(a.windows->events().size(), 3u);
}

// Both windows claim to exist and every send throws. The exception must not come out of `emit`,
// where it would fail the test, and the record must be in the backlog all the same.
TEST(DebugLog, AWindowThatThrowsDoesNotLoseTheRecord) {
    struct Throwing final : DebugWindows {
        bool has_window(std::string_view) override { return true; }
        void emit(std::string_view, std::string_view, const OrderedJson&) override {
            throw std::runtime_error("gone");
        }
    };
    DebugLog log;
    log.activate(std::make_shared<Throwing>());
    log.emit("error", "x");
    EXPECT_EQ(log.backlog().size(), 1u);
}

// --- The shell's sink and the request log ---

TEST(RequestLog, FlagIsOnlyTheExactArgument) {
    using Args = std::vector<std::string>;
    EXPECT_TRUE(log_requests_flag_from(Args{"--host-local", "--log-requests"}));
    // The match is on the whole argument and its exact case: a value after an equals sign,
    // capitals or missing dashes do not turn the log on.
    EXPECT_FALSE(log_requests_flag_from(Args{"--log-requests=1", "--Log-Requests", "log-requests"}));
    EXPECT_FALSE(log_requests_flag_from(Args{}));
}

TEST(RequestLog, FileNameHasLocalTimeMillisecondsPaddedIdAndWire) {
    // The name uses the process's local time, so the zone is fixed to UTC to get the same name on
    // every machine. `tzset` must follow the change because `localtime_r` need not read the
    // variable again.
    testing::ScopedEnv env;
    env.set("TZ", "UTC");
    ::tzset();
    // 2026-03-04 05:06:07.089 UTC
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1772600767089));
    EXPECT_EQ(request_file_name(when, 1, "openai"), "2026-03-04_05-06-07.089_0001_openai.json");
    EXPECT_EQ(request_file_name(when, 0, "anthropic"), "2026-03-04_05-06-07.089_0000_anthropic.json");
    // Four digits are a minimum and not a limit: 1 is padded to 0001, while 123456 is written in
    // full.
    EXPECT_EQ(request_file_name(when, 123456, "responses"), "2026-03-04_05-06-07.089_123456_responses.json");
}

class SinkTest : public ::testing::Test {
  protected:
    // The reporter is built from `a.log`, so `a` has to be declared before it; it is then also
    // destroyed after it.
    ActiveLog a;
    ErrorReporter reporter{a.log};
    TempDir dir;
};

// Follows two requests and one streamed event through the sink. The ids returned must match those
// in the records and file names, and the event adds a third record but no third file.
TEST_F(SinkTest, RequestsAreNumberedFromOneRecordedAndWrittenWithSortedKeys) {
    ShellDebugSink sink(a.log, reporter, dir.path() / "requests");
    const Json body = {{"model", "gpt-x"}, {"stream", true}, {"messages", Json::array({{{"role", "user"}}})}};
    EXPECT_EQ(sink.request("openai", "https://api.example/v1/chat/completions", "gpt-x", body), 1u);
    EXPECT_EQ(sink.request("anthropic", "https://api.example/v1/messages", "claude", Json::object()), 2u);
    sink.sse(1, "message", R"({"delta":"hi"})");

    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["kind"], "request");
    // Built member by member at run time: keys in byte order.
    EXPECT_EQ(
        to_json_text(records[0]["data"]),
        to_json_text(Json::parse(
            R"({"id":1,"wire":"openai","url":"https://api.example/v1/chat/completions","model":"gpt-x","body":{"model":"gpt-x","stream":true,"messages":[{"role":"user"}]}})")));
    EXPECT_EQ(records[2]["kind"], "sse");
    EXPECT_EQ(to_json_text(records[2]["data"]), R"({"data":"{\"delta\":\"hi\"}","event":"message","id":1})");

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "requests"))
        files.push_back(entry.path());
    // A directory is listed in no fixed order; sorting keeps the failure message below the same
    // from run to run.
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), 2u) << "streams are never written";
    const std::regex pattern(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3}_0001_openai\.json)");
    // The time in the name is not known beforehand, so a pattern picks out the file of request 1
    // by its shape. `found` keeps the test from passing when no name matches and the loop checks
    // nothing.
    bool found = false;
    for (const auto& file : files) {
        if (!std::regex_match(file.filename().string(), pattern)) continue;
        found = true;
        struct stat info {};
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        // The mask leaves only the permission bits, since `st_mode` also holds the file's type.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str(), R"({
  "body": {
    "messages": [
      {
        "role": "user"
      }
    ],
    "model": "gpt-x",
    "stream": true
  },
  "id": 1,
  "model": "gpt-x",
  "url": "https://api.example/v1/chat/completions",
  "wire": "openai"
})");
    }
    EXPECT_TRUE(found) << files[0] << " " << files[1];
}

// Streamed events are written straight to text: each record must read exactly as the tree of its fields
// would write it, whatever the event holds.
TEST_F(SinkTest, StreamedEventsReadAsTheirFieldsWrittenAsATree) {
    using namespace std::string_literals;
    ShellDebugSink sink(a.log, reporter, std::nullopt);
    // Two bytes of a three-byte sequence followed by a space, so the text is not valid UTF-8. It
    // is used below once as the data and once as the event's name.
    const std::string invalid_utf8 = "half \xE2\x82 a sign";
    // The control-character case has the `s` suffix because its text contains a NUL, at which a
    // plain literal would end. The big case ends in a quote, so an escape is still needed after
    // 100,000 ordinary letters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"message", R"({"delta":"hi"})"},
        {"", ""},
        {"content_block_delta", "quote \" backslash \\ slash / tab \t newline \n cr \r"},
        {"ctl", "nul \0 bell \a esc \x1b del \x7f"s},
        {"unicode", "caf\u00e9 \u2014 \U0001F600 \u2028"},
        {"bad", invalid_utf8},
        {invalid_utf8, "event name not UTF-8"},
        {"big", std::string(100'000, 'x') + "\""},
    };
    // Starts at the largest 64-bit number, to try the id at its full 20 digits, and counts down so
    // that each event has an id of its own.
    std::uint64_t id = 18'446'744'073'709'551'615u;
    for (const auto& [event, data] : cases) sink.sse(id--, event, data);

    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), cases.size());
    // The loop above has counted the id down, so it is set back to walk through the same values
    // again. Records come in the order of the cases.
    id = 18'446'744'073'709'551'615u;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(records[i]["kind"], "sse");
        EXPECT_EQ(records[i]["seq"], i);
        const Json tree = {{"id", id--}, {"event", cases[i].first}, {"data", cases[i].second}};
        EXPECT_EQ(to_json_text(records[i]["data"]), to_json_text(tree));
    }
    // The budget counts the records' text as held.
    EXPECT_GT(a.log.lock().bytes(), 100'000u);
}

// Without a folder the request still gets id 1 and a record, as the log is active; only the file
// is left out.
TEST_F(SinkTest, WithoutTheFlagNothingIsWritten) {
    ShellDebugSink sink(a.log, reporter, std::nullopt);
    EXPECT_EQ(sink.request("openai", "u", "m", Json::object()), 1u);
    EXPECT_EQ(a.log.backlog().size(), 1u);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(SinkTest, AnExistingFileOfTheSameNameBecomesPrivate) {
    const auto file = dir.path() / "old.json";
    // The stream is a temporary, so the old content is written out and the file closed before its
    // mode is changed and it is replaced.
    std::ofstream(file) << "older and longer content than the record";
    ::chmod(file.c_str(), 0644);
    ASSERT_TRUE(write_request_file(file, Json{{"id", 1}}));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // The whole text is compared, so anything left over from the longer old content would show.
    EXPECT_EQ(text.str(), "{\n  \"id\": 1\n}");
}

// A plain file stands where the folder should be, so every write fails. Each failure gives one
// line on standard error, while ids go on counting and records are still kept: a request must not
// suffer because its file cannot be saved.
TEST_F(SinkTest, AFileInPlaceOfTheFolderIsReportedOnStandardErrorOnly) {
    std::ofstream(dir.path() / "requests") << "not a folder";
    ShellDebugSink sink(a.log, reporter, dir.path() / "requests");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(sink.request("openai", "u", "m", Json::object()), 1u);
    EXPECT_EQ(sink.request("openai", "u", "m", Json::object()), 2u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::istringstream lines(err);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        // Only the beginning is compared: the file's name contains the current time, and the
        // reason after it is the system's own text.
        EXPECT_TRUE(
            line.starts_with("moxalt: could not save request to " + (dir.path() / "requests").string() + "/"))
            << line;
    }
    EXPECT_EQ(count, 2);
    EXPECT_EQ(a.log.backlog().size(), 2u) << "the request records are still kept";
}

// A log that was never activated gives id 0 and keeps no records, yet the sink writes the file
// because it has a folder. The id in the name is therefore 0000.
TEST_F(SinkTest, BeforeSetUpRequestIdsAreZeroAndTheFileSaysSo) {
    DebugLog inert;
    ShellDebugSink sink(inert, reporter, dir.path() / "requests");
    EXPECT_EQ(sink.request("openai", "u", "m", Json::object()), 0u);
    sink.sse(0, "", "x");
    sink.event("error", "x");
    EXPECT_EQ(inert.backlog(), OrderedJson::array());
    auto it = std::filesystem::directory_iterator(dir.path() / "requests");
    ASSERT_NE(it, std::filesystem::directory_iterator());
    EXPECT_NE(it->path().filename().string().find("_0000_openai.json"), std::string::npos);
}

// An event goes straight to the log under its own kind. A report goes through the reporter, which
// records it in the same log as `local_error`; its stack is empty because the sink passes none.
TEST_F(SinkTest, EventsAndReportsBecomeRecords) {
    ShellDebugSink sink(a.log, reporter, std::nullopt);
    sink.event("response", Json{{"stop", "end_turn"}});
    sink.report("llm", "the stream broke", "anthropic claude");
    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "response");
    EXPECT_EQ(records[1]["kind"], "local_error");
    EXPECT_EQ(records[1]["data"],
              OrderedJson::parse(
                  R"({"context":"anthropic claude","kind":"llm","message":"the stream broke","stack":""})"));
}

// The sink in the program's services receives what the logic without windows sends for a command.
TEST_F(SinkTest, TheServicesSinkReceivesWhatCoreCodeSendsForACommand) {
    TestApp app;
    // Put in place before the command runs, so that what the command sends lands in this fixture's
    // log. Exactly one record is expected from it.
    app.state->services.debug_sink = std::make_shared<ShellDebugSink>(a.log, reporter, std::nullopt);
    ASSERT_TRUE(app.call_with_token("coach_match", OrderedJson{{"request", "a timer"}, {"lang", "en"}}).ok());
    auto records = a.log.backlog();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "coach");
    EXPECT_EQ(records[0]["data"]["rule"], "timer");
}

// --- The commands through the IPC entry ---

class DebugCommands : public ::testing::Test {
  protected:
    // The services must point to this log before the commands are registered with them. The
    // dispatcher is given a runner that does the work at once on the calling thread, so no test
    // has to wait for an answer.
    DebugCommands() {
        CommandRegistry registry;
        app.state->services.debug_log = &a.log;
        register_debug_commands(registry, app.state->services);
        dispatcher =
            std::move(*Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); }));
    }
    // Sends a command the way a window would. `reply` refers to the local `result`, so the answer
    // has to come before this returns; running the work at once provides for that.
    testing::Answer call(std::string command, std::string window, std::string args = "{}") {
        testing::Answer result;
        IpcReply reply = [&result](IpcAnswer answer) {
            ++result.replies;
            result.answer = std::move(answer);
        };
        result.taken = ipc_entry(
            *dispatcher, app.state.get(),
            IpcRequest{std::move(command), std::move(args), {}, std::move(window), "app://localhost"},
            std::move(reply));
        return result;
    }
    std::string peek_args(bool on, std::string_view token = kTestToken) {
        return to_json_text(OrderedJson{{"token", token}, {"on", on}});
    }

    TestApp app;
    ActiveLog a;
    std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(DebugCommands, BacklogAndClearAnswerOnlyTheDebugWindow) {
    a.log.emit("user", Json{{"n", "u"}});
    // Besides other known windows this tries an empty label, which must be refused like the rest.
    for (std::string window : {"main", "prompts", "deskwidget-1", ""}) {
        EXPECT_EQ(call("debug_backlog", window).error(), "unauthorized") << window;
        EXPECT_EQ(call("debug_clear", window).error(), "unauthorized") << window;
    }
    auto backlog = call("debug_backlog", "debug");
    ASSERT_TRUE(backlog.ok()) << backlog.error();
    // The one record is still there, so the refused calls to clear it had no effect.
    EXPECT_EQ(backlog.json().size(), 1u);
    auto cleared = call("debug_clear", "debug");
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(*cleared.answer, "null");
    EXPECT_EQ(*call("debug_backlog", "debug").answer, "[]");
}

// With records 0, 1 and 2, a limit of 2 gives 0 and 1, continuing after 1 gives 2, and after 2
// nothing is left. An `after` that is not a number is refused.
TEST_F(DebugCommands, TheBacklogComesInPagesWhenAsked) {
    for (int i = 0; i < 3; ++i) a.log.emit("sse", Json{{"n", std::to_string(i)}});
    EXPECT_EQ(seqs(call("debug_backlog", "debug", R"({"limit":2})").json()),
              (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(seqs(call("debug_backlog", "debug", R"({"after":1,"limit":2})").json()),
              (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(*call("debug_backlog", "debug", R"({"after":2})").answer, "[]");
    EXPECT_FALSE(call("debug_backlog", "debug", R"({"after":"x"})").ok());
}

TEST_F(DebugCommands, PeekAnswersOnlyTheMainWindowWithTheRightToken) {
    a.log.emit("user", Json{{"n", "u"}});
    a.log.emit("sse", Json{{"n", "1"}});
    // The first call has the right token but the wrong window, the second the right window but a
    // wrong token: each condition must refuse by itself.
    EXPECT_EQ(call("debug_peek", "debug", peek_args(true)).error(), "unauthorized");
    EXPECT_EQ(call("debug_peek", "main", peek_args(true, "wrong")).error(), "unauthorized");
    EXPECT_FALSE(a.log.peeking()) << "a refused call changes nothing";
    // A missing `on` is named in the error and not taken as false.
    EXPECT_EQ(call("debug_peek", "main", R"({"token":"x"})").error(),
              "command debug_peek missing required key on");

    auto peeked = call("debug_peek", "main", peek_args(true));
    ASSERT_TRUE(peeked.ok()) << peeked.error();
    EXPECT_EQ(kinds_and_names(peeked.json()), (std::vector<std::string>{"user:u", "sse:1"}));
    EXPECT_TRUE(a.log.peeking());
    EXPECT_EQ(*call("debug_peek", "main", peek_args(false)).answer, "[]");
    EXPECT_FALSE(a.log.peeking());
}

// The request comes from the debug window, which the tests above show to be accepted, so the
// refusal is due to the account's role. The dispatcher is the fixture's, but the state is that of
// another app, signed in with a server library.
TEST_F(DebugCommands, TheRoleGateKeepsTheToolsMenuFromAccountsWithoutIt) {
    TestApp server_app(TestApp::Options{.server_library = true});
    server_app.sign_in(Role::User);
    testing::Answer result;
    IpcReply reply = [&result](IpcAnswer answer) { result.answer = std::move(answer); };
    ipc_entry(*dispatcher, server_app.state.get(),
              IpcRequest{"debug_backlog", "{}", {}, "debug", "app://localhost"}, std::move(reply));
    EXPECT_EQ(result.error(), "Your account cannot use the Tools menu.");
}

}  // namespace
}  // namespace brelin

namespace brelin {
namespace {

// A real model call whose connection carries the shell's sink, as with "--log-requests": the request is
// written to the requests folder and recorded with its streamed events; the key never reaches either.
TEST(RequestLogEndToEnd, AModelCallWritesItsRequestFile) {
    llm::testing::FakeProvider server;
    server.on("POST", "/chat/completions",
              llm::testing::Reply::sse(llm::testing::FakeProvider::stream("openai_chat_tool_calls.sse")));
    ActiveLog a;
    ErrorReporter reporter(a.log);
    TempDir dir;
    auto connection =
        llm::testing::connection_to(server, llm::ProviderKind::OpenAi, "gpt-4.1", "sk-secret-key");
    connection.debug = std::make_shared<ShellDebugSink>(a.log, reporter, dir.path() / "requests");
    // The call needs somewhere to deliver its events; only what the debug sink keeps of them
    // matters here.
    const llm::StreamSink ignore = [](const llm::StreamEvent&) {};
    auto answer =
        llm::testing::run_awaitable(llm::stream_model_call(connection, {"sys", {}, {}, 100, false}, ignore));
    ASSERT_TRUE(answer) << answer.error();

    auto it = std::filesystem::directory_iterator(dir.path() / "requests");
    ASSERT_NE(it, std::filesystem::directory_iterator());
    // Copied before the iterator moves on, since advancing it replaces the entry it refers to.
    const auto file = it->path();
    EXPECT_EQ(++it, std::filesystem::directory_iterator()) << "one file per request, none for the stream";
    EXPECT_TRUE(
        std::regex_match(file.filename().string(),
                         std::regex(R"(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.\d{3}_0001_openai\.json)")))
        << file;
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const Json written = Json::parse(text.str());
    // Parsing the text and writing it again gives the same bytes only if the file already had this
    // form.
    EXPECT_EQ(text.str(), to_json_pretty(written)) << "indented by two, keys in byte order";
    EXPECT_EQ(written["id"], 1);
    EXPECT_EQ(written["wire"], "openai");
    EXPECT_EQ(written["model"], "gpt-4.1");
    EXPECT_EQ(written["url"], server.base_url() + "/chat/completions");
    // Both sides are parsed, so spacing and key order do not matter: the logged body must have the
    // content that the server received.
    EXPECT_EQ(Json::parse(server.requests().at(0).body), written["body"]);
    EXPECT_EQ(text.str().find("sk-secret-key"), std::string::npos);

    auto records = a.log.backlog();
    // Only a lower limit, since how many streamed events follow the request depends on the
    // prepared answer.
    ASSERT_GE(records.size(), 2u);
    EXPECT_EQ(records[0]["kind"], "request");
    EXPECT_EQ(records[1]["kind"], "sse");
    EXPECT_EQ(records[1]["data"]["id"], 1);
    // Searches the text of all records, streamed events included, and not just that of the
    // request.
    EXPECT_EQ(to_json_text(records).find("sk-secret-key"), std::string::npos);
}

}  // namespace
}  // namespace brelin
