/*
 * Runs the store's statistics report end to end against a database with known turns, and checks
 * the small helpers it relies on for percentiles, prompt shortening and text lists. The store
 * cases share a fixture that pins the time zone, writes turns through the store, and patches rows
 * with raw SQL where the store's own calls would not produce the wanted state. Each report passes
 * through one helper that checks the generation time and then zeroes it, so the rest can be
 * compared exactly. The golden case fixes the whole report, while the others cover an empty owner,
 * the turn limit, saturation and a broken row.
 */
#include "store/sqlite/stats.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>

#include "store/sqlite/tests/fixture.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

using nlohmann::json;
using testing::StoreTest;

// The activity by day and hour is in local time; the tests read it in UTC.
class Stats : public StoreTest {
  protected:
    // The zone is switched before the base fixture sets up the store, so nothing there runs under
    // the machine's own zone.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        // The value is copied because setenv may invalidate the pointer from getenv. Nullopt
        // records that TZ was unset, which differs from TZ set to an empty string.
        saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        setenv("TZ", "UTC", 1);
        // Changing the variable alone does not update the C library's cached zone; tzset makes it
        // reread TZ.
        tzset();
        StoreTest::SetUp();
    }
    void TearDown() override {
        if (saved_tz_) {
            setenv("TZ", saved_tz_->c_str(), 1);
        } else {
            // An unset TZ means the system default zone, so it has to be removed again rather than
            // restored as an empty text.
            unsetenv("TZ");
        }
        tzset();
    }
    // Fetches the report for the fixture's owner with its one time-dependent field neutralised. On
    // failure it records the error and returns a JSON null, so a caller that indexes the result
    // should first be sure it is an object.
    json report() {
        auto got = store_->stats();
        // EXPECT is used because ASSERT needs a function returning void. The streamed error is
        // evaluated only when the check fails, so error() is not touched on success.
        EXPECT_TRUE(got) << got.error().text();
        if (!got) return nullptr;
        EXPECT_TRUE((*got)["generated_at"].is_number_integer());
        // The bound is the start time of the first seeded golden turn, so a zero or a plainly
        // stale clock value is caught before the field is overwritten.
        EXPECT_GT((*got)["generated_at"].get<std::int64_t>(), 1700000000);
        (*got)["generated_at"] = 0;
        return *got;
    }
    // Builds a turn without storing it. A given prompt is logged at once and linked by id, so each
    // such call also adds to prompts_logged, even for a repeated text. Nullopt leaves the turn
    // without a prompt, which the report shows as an empty text.
    TurnRecord turn(std::optional<std::string> prompt, std::int64_t started_at, const std::string& outcome) {
        TurnRecord t;
        if (prompt) t.prompt_id = *store_->log_prompt(*prompt);
        t.started_at = started_at;
        t.outcome = outcome;
        return t;
    }
    // A failed ASSERT here leaves only this helper; the calling test is marked failed but goes on
    // running.
    void insert(const TurnRecord& t) { ASSERT_TRUE(store_->insert_turn(t)); }

    std::optional<std::string> saved_tz_;
};
BRELIN_STORE_TEST_SUITE(Stats);

// Six turns cover a build, a refinement, a library reopen, a cancelled turn, a refused turn and a
// build with a long prompt. Changing one seeded number usually moves several golden figures, so
// the totals, averages and groups must be worked out again together.
TEST_P(Stats, ReportOnSeededTurnsEqualsTheGoldenReport) {
    // 22:13:20 UTC on 2023-11-14. Its time counts as 10000 - 1000 = 9000 ms, because waiting for
    // the user is subtracted.
    TurnRecord t1 = turn("make a weather dashboard", 1700000000, "ok");
    t1.provider = "anthropic";
    t1.model = "claude";
    t1.fresh = true;
    t1.duration_ms = 10000;
    t1.wait_ms = 1000;
    t1.first_token_ms = 500;
    t1.steps = 4;
    t1.tool_calls = 3;
    t1.html_bytes = 10240;
    // The order is input, output, cache read, cache write. The day's tokens add all four: 6400
    // here plus 1100 from the next turn gives 7500. The average input for a system prompt leaves
    // out output: (4400 + 500) / 2 = 2450.
    t1.usage = {1000, 2000, 3000, 400};
    t1.system_prompt = "default";
    t1.prompt_sections = {"layout", "charts"};
    t1.prompt_misses = {"charts"};
    t1.tools_unused = std::vector<std::string>{"web_fetch", "run_command"};
    t1.tools_granted = std::vector<std::string>{"web_fetch"};
    // The purpose is folded to "fetch the weather", and the numeric reason becomes null because it
    // is not text. The decision with added false feeds asked_but_not_given.
    t1.tool_requests = std::vector<nlohmann::ordered_json>{nlohmann::ordered_json::parse(R"({"tool": "request_tools", "outcome": "granted",
        "decisions": [{"name": "web_fetch", "added": true, "why": "asked"},
                      {"name": "run_command", "added": false, "why": "unsafe"}],
        "ms": 120, "purpose": "  fetch\n\tthe   weather ", "reason": 5,
        "names": ["web_fetch"], "granted": ["web_fetch"]})")};
    insert(t1);

    // Without the fresh flag this counts as a refinement, so its 4000 ms stays out of the build
    // timings, though it still appears among the slowest builds.
    TurnRecord t2 = turn("make it red", 1700003600, "ok");
    t2.provider = "anthropic";
    t2.model = "claude";
    t2.duration_ms = 4000;
    t2.steps = 2;
    t2.tool_calls = 1;
    t2.html_bytes = 2048;
    t2.usage = {500, 600, 0, 0};
    t2.system_prompt = "default";
    t2.prompt_sections = {"layout"};
    // An empty list differs from an unset one: the turn counts in turns_recorded but not in
    // turns_with_requests.
    t2.tool_requests = std::vector<nlohmann::ordered_json>{};
    insert(t2);

    // A library reopen is listed under the model name "(library)" and has no by_model row. The
    // estimated saving is the median build less the reopen time: 18000 - 1200 = 16800.
    TurnRecord t3 = turn("make a weather dashboard", 1700090000, "ok");
    t3.from_library = true;
    t3.fresh = true;
    t3.duration_ms = 1200;
    insert(t3);

    // A cancelled turn adds its tokens and steps to its model's row but not its timing. It is the
    // sole turn with the "minimal" prompt, so that group's median is 0.
    TurnRecord t4 = turn(std::nullopt, 1700090100, "cancelled");
    t4.provider = "openai";
    t4.model = "gpt";
    t4.fresh = true;
    t4.duration_ms = 3000;
    t4.wait_ms = 500;
    t4.steps = 1;
    t4.usage = {100, 0, 0, 0};
    t4.system_prompt = "minimal";
    t4.prompt_sections = {"layout"};
    insert(t4);
    // A request list that is not JSON still counts as recorded.
    ASSERT_TRUE(
        conn()->execute("UPDATE turns SET tool_requests = 'not json', prompt_misses = NULL "
                        "WHERE started_at = 1700090100"));

    // A refused turn counts as an error. Its 50 ms first token is left out of the average, which
    // stays (500 + 1000) / 2 = 750.
    TurnRecord t5 = turn("  fetch\n\tnews  ", 1700090200, "refused");
    t5.provider = "openai";
    t5.model = "gpt";
    t5.fresh = true;
    t5.duration_ms = 100;
    t5.first_token_ms = 50;
    t5.steps = 1;
    t5.usage = {10, 0, 0, 0};
    // Malformed entries are tolerated. The tool 7 is counted under an empty name but shown
    // unchanged in the recent list. A decision without "added" counts as not given, bringing
    // run_command to 2, and "junk" falls under an empty name and reason. The fractional ms is
    // skipped, so the clarifier average stays 120.
    t5.tool_requests = std::vector<nlohmann::ordered_json>{nlohmann::ordered_json::parse(R"({"tool": 7, "outcome": "denied",
        "decisions": [{"name": "run_command", "why": "unsafe"}, "junk"], "ms": 1.5})")};
    insert(t5);

    // The prompt is longer than 80 characters, so the report must cut it and add an ellipsis.
    TurnRecord t6 = turn(
        "Please make a detailed weather dashboard with hourly forecasts, radar maps, alerts and sunrise "
        "times "
        "for my town",
        1700090300, "ok");
    t6.provider = "openai";
    t6.model = "gpt";
    t6.fresh = true;
    t6.duration_ms = 20000;
    t6.wait_ms = 2000;
    // Output speed leaves out the time to the first token: 900 tokens over 18 - 1 = 17 seconds is
    // 52.9, reported as 53.0.
    t6.first_token_ms = 1000;
    t6.steps = 6;
    t6.tool_calls = 5;
    t6.html_bytes = 5000;
    t6.usage = {300, 900, 0, 100};
    insert(t6);

    // Another owner's turns, requests and apps are not counted.
    auto other = store_->for_owner("someone");
    TurnRecord theirs;
    theirs.outcome = "ok";
    theirs.model = "other";
    theirs.started_at = 1700000000;
    ASSERT_TRUE(other->insert_turn(theirs));
    ASSERT_TRUE(other->log_prompt("theirs"));
    ASSERT_TRUE(other->insert_app("theirs", "Theirs", "<p>", "p", "m", ""));

    auto weather = *store_->insert_app("weather", "Weather", "<p>w", "p", "m", "");
    auto clock = *store_->insert_app("clock", "Clock", "<p>c", "p", "m", "");
    auto old = *store_->insert_app("old", "Old", "<p>o", "p", "m", "");
    ASSERT_TRUE(conn()->execute("UPDATE apps SET use_count = 5 WHERE id = ?1", {weather}));
    ASSERT_TRUE(conn()->execute("UPDATE apps SET use_count = 2 WHERE id = ?1", {clock}));
    // The deleted app gets the highest use count, so it would lead most_used if deleted apps were
    // still listed.
    ASSERT_TRUE(conn()->execute("UPDATE apps SET use_count = 9 WHERE id = ?1", {old}));
    ASSERT_TRUE(store_->delete_current(old));

    // Integer averages drop the fraction: 3500 output tokens over three successful model turns
    // give 1166. The cache ratio is cache reads over all input kinds, 3000 / (1910 + 3000 + 500),
    // rounded to 0.555. With two values the median is the larger one, hence 18000 for builds of
    // 9000 and 18000.
    const json golden = json::parse(R"json({
  "by_day": [
    {"from_library": 0, "label": "2023-11-14", "tokens": 7500, "turns": 2},
    {"from_library": 1, "label": "2023-11-15", "tokens": 1410, "turns": 4}
  ],
  "by_hour_of_day": [
    {"from_library": 0, "label": "22", "tokens": 0, "turns": 1},
    {"from_library": 1, "label": "23", "tokens": 0, "turns": 5}
  ],
  "by_model": [
    {"avg_app_kb": 4, "avg_first_token_ms": 1000, "avg_ms": 18000, "avg_steps": 2.6666666666666665,
     "cache_read_tokens": 0, "cancelled": 1, "errors": 1, "input_tokens": 410, "median_ms": 18000,
     "model": "gpt", "ok": 1, "output_tokens": 900, "output_tokens_per_sec": 53.0, "p90_ms": 18000,
     "provider": "openai", "turns": 3},
    {"avg_app_kb": 6, "avg_first_token_ms": 500, "avg_ms": 6500, "avg_steps": 3.0,
     "cache_read_tokens": 3000, "cancelled": 0, "errors": 0, "input_tokens": 1500, "median_ms": 9000,
     "model": "claude", "ok": 2, "output_tokens": 2600, "output_tokens_per_sec": 208.0, "p90_ms": 9000,
     "provider": "anthropic", "turns": 2}
  ],
  "by_system_prompt": [
    {"avg_input_tokens": 2450, "median_ms": 9000, "misses": {"charts": 1},
     "sections": {"charts": 1, "layout": 2}, "system_prompt": "default", "turns": 2, "turns_with_misses": 1},
    {"avg_input_tokens": 100, "median_ms": 0, "misses": {}, "sections": {"layout": 1},
     "system_prompt": "minimal", "turns": 1, "turns_with_misses": 0}
  ],
  "first_turn_at": 1700000000,
  "first_turn_tools": {"turns": 1, "unused": {"run_command": 1, "web_fetch": 1}},
  "generated_at": 0,
  "library": {
    "most_used": [{"title": "Weather", "uses": 5}, {"title": "Clock", "uses": 2}],
    "prompts_logged": 5,
    "saved_apps": 2
  },
  "notes": "Timings exclude time spent waiting for the user (approvals, choices). Turns recorded before statistics existed are absent. Token counts are 0 for servers that do not report usage.",
  "people": null,
  "recent_turns": [
    {"at": 1700090300, "ms": 18000, "model": "gpt", "outcome": "ok", "output_tokens": 900,
     "prompt": "Please make a detailed weather dashboard with hourly forecasts, radar maps, aler\u2026",
     "system_prompt": null, "tool_calls": 5},
    {"at": 1700090200, "ms": 100, "model": "gpt", "outcome": "refused", "output_tokens": 0,
     "prompt": "fetch news", "system_prompt": null, "tool_calls": 0},
    {"at": 1700090100, "ms": 2500, "model": "gpt", "outcome": "cancelled", "output_tokens": 0,
     "prompt": "", "system_prompt": "minimal", "tool_calls": 0},
    {"at": 1700090000, "ms": 1200, "model": "(library)", "outcome": "ok", "output_tokens": 0,
     "prompt": "make a weather dashboard", "system_prompt": null, "tool_calls": 0
},
    {"at": 1700003600, "ms": 4000, "model": "claude", "outcome": "ok", "output_tokens": 600,
     "prompt": "make it red", "system_prompt": "default", "tool_calls": 1},
    {"at": 1700000000, "ms": 9000, "model": "claude", "outcome": "ok", "output_tokens": 2000,
     "prompt": "make a weather dashboard", "system_prompt": "default", "tool_calls": 3}
  ],
  "scope": "own",
  "slowest_builds": [
    {"ms": 18000, "model": "gpt", "output_tokens": 900,
     "prompt": "Please make a detailed weather dashboard with hourly forecasts, radar maps, aler\u2026",
     "steps": 6},
    {"ms": 9000, "model": "claude", "output_tokens": 2000, "prompt": "make a weather dashboard", "steps": 4},
    {"ms": 4000, "model": "claude", "output_tokens": 600, "prompt": "make it red", "steps": 2}
  ],
  "timing_ms": {
    "avg_first_token": 750,
    "build": {"avg": 13500, "fastest": 9000, "median": 18000, "p90": 18000, "slowest": 18000},
    "estimated_time_saved_by_library": 16800,
    "refinement": {"avg": 4000, "median": 4000, "p90": 4000},
    "reopen": {"avg": 1200, "median": 1200}
  },
  "tokens": {
    "avg_output_per_model_turn": 1166,
    "cache_hit_ratio": 0.555,
    "cache_read": 3000,
    "cache_write": 500,
    "input": 1910,
    "output": 3500
  },
  "tool_requests": {
    "asked_but_not_given": {"": {"": 1}, "run_command": {"unsafe": 2}},
    "avg_clarifier_ms": 120,
    "by_outcome": {"denied": 1, "granted": 1},
    "by_tool": {"": 1, "request_tools": 1},
    "calls": 2,
    "granted": {"web_fetch": 1},
    "recent": [
      {"at": 1700090200, "granted": null, "names": null, "outcome": "denied", "purpose": null, "reason": null,
       "tool": 7, "why": null},
      {"at": 1700000000, "granted": ["web_fetch"], "names": ["web_fetch"], "outcome": "granted",
       "purpose": "fetch the weather", "reason": null, "tool": "request_tools", "why": null}
    ],
    "turns_recorded": 4,
    "turns_with_requests": 2
  },
  "turns": {
    "built_by_model": 3,
    "cancelled": 1,
    "errors": 1,
    "new_builds": 2,
    "ok": 4,
    "refinements": 1,
    "reopened_from_library": 1,
    "total": 6
  },
  "work": {
    "avg_app_kb" : 5, "avg_steps" : 4.0, "tool_calls" : 9
}
})json");
    // The text form checks the key order and that floats stay floats.
    EXPECT_EQ(report().dump(2), golden.dump(2));
}

// Averages and ratios over no turns must come out as zero rather than dividing by zero, and lists
// must be empty arrays, not null.
TEST_P(Stats, AnOwnerWithoutTurnsGetsZerosAndEmptyLists) {
    const json r = report();
    EXPECT_TRUE(r["first_turn_at"].is_null());
    EXPECT_TRUE(r["people"].is_null());
    EXPECT_EQ(r["scope"], "own");
    EXPECT_EQ(r["turns"]["total"], 0);
    EXPECT_EQ(r["timing_ms"]["build"]["fastest"], 0);
    EXPECT_EQ(r["timing_ms"]["build"]["slowest"], 0);
    EXPECT_EQ(r["timing_ms"]["estimated_time_saved_by_library"], 0);
    // Compared as text because a JSON 0 equals 0.0; only the dump shows that the value is still a
    // float.
    EXPECT_EQ(r["work"]["avg_steps"].dump(), "0.0");
    EXPECT_EQ(r["tokens"]["cache_hit_ratio"].dump(), "0.0");
    for (const char* key :
         {"by_model", "by_system_prompt", "by_day", "by_hour_of_day", "slowest_builds", "recent_turns"}) {
        EXPECT_EQ(r[key], json::array()) << key;
    }
    EXPECT_EQ(r["tool_requests"]["recent"], json::array());
    EXPECT_EQ(r["library"]["most_used"], json::array());
    EXPECT_TRUE(r["notes"].is_string());
}

// Three turns more than the limit separate the two ranges: totals stop at 5000, while the hourly
// activity still adds up to 5003.
TEST_P(Stats, PerTurnFiguresCoverTheNewest5000TurnsActivityCoversAll) {
    {
        auto c = conn();
        // One transaction spares SQLite a separate commit for each of the 5003 inserts.
        ASSERT_TRUE(c->exec_sql("BEGIN"));
        for (std::int64_t i = 0; i < 5003; ++i) {
            // One turn a day, oldest first.
            ASSERT_TRUE(
                c->execute("INSERT INTO turns(owner, provider, model, effort, source, fresh, outcome, "
                           "started_at, duration_ms, wait_ms, lookup_ms, steps, tool_calls, renders, "
                           "html_bytes, input_tokens, output_tokens, cache_read, cache_write) "
                           "VALUES ('', 'p', 'm', '', 'model', 1, 'ok', ?1, 10, 0, 0, 1, 0, 0, 0, 1, "
                           "0, 0, 0)",
                           {1600000000 + i * 86400}));
        }
        ASSERT_TRUE(c->exec_sql("COMMIT"));
    }
    const json r = report();
    EXPECT_EQ(r["turns"]["total"], 5000);
    EXPECT_EQ(r["tokens"]["input"], 5000);
    EXPECT_EQ(r["first_turn_at"], 1600000000 + 3 * 86400);  // the 5000th newest
    // The daily list is limited to 14 entries, in ascending order of date.
    ASSERT_EQ(r["by_day"].size(), 14u);
    EXPECT_LT(r["by_day"][0]["label"].get<std::string>(), r["by_day"][13]["label"].get<std::string>());
    std::int64_t by_hour = 0;
    for (const json& h : r["by_hour_of_day"]) by_hour += h["turns"].get<std::int64_t>();
    EXPECT_EQ(by_hour, 5003);
    EXPECT_EQ(r["recent_turns"].size(), 12u);
    EXPECT_EQ(r["slowest_builds"].size(), 5u);
}

// Subtracting the smallest integer from the largest overflows, and so does adding up the token
// counts. Both must stop at the limit of the type.
TEST_P(Stats, ExtremeCountsSaturateInsteadOfFailingTheReport) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    TurnRecord t = turn(std::nullopt, 1700000000, "ok");
    t.duration_ms = kMax;
    t.wait_ms = kMin;
    t.usage = {kMax, kMax, kMax, kMax};
    insert(t);
    insert(t);
    const json r = report();
    // Stops here if report() returned null, before anything is indexed.
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["by_day"][0]["tokens"], kMax);
}

// SQLite keeps text that it cannot convert, even in an integer column. Such a value fails the
// whole report with the column and the value found, unlike a malformed request list, which is
// tolerated.
TEST_P(Stats, AnUnreadableRowFailsTheReport) {
    TurnRecord t = turn(std::nullopt, 1, "ok");
    insert(t);
    ASSERT_TRUE(conn()->execute("UPDATE turns SET steps = 'many'"));
    auto got = store_->stats();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "column 3: expected an integer, found Text(\"many\")");
}

// The position in the sorted values is p percent of (n - 1), with halves rounded up. For {100,
// 300} at 50 that is 0.5, so index 1 and 300; for ten values at 90 it is 8.1, so index 8 and 9.
// Input may be unsorted, and an empty list gives 0.
TEST(Percentile, RoundsThePositionHalfUp) {
    struct Case {
        std::vector<std::int64_t> values;
        unsigned p;
        std::int64_t expected;
    };
    const Case cases[] = {
        {{}, 50, 0},           {{100, 300}, 50, 300},
        {{300, 100}, 50, 300}, {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 90, 9},
        {{42}, 90, 42},        {{5, -3, 0}, 50, 0},
        {{1, 2, 3}, 50, 2},
    };
    for (const Case& c : cases) EXPECT_EQ(percentile(c.values, c.p), c.expected);
}

// Runs of white space become one space and the ends are trimmed. Exactly 80 characters pass
// unchanged; the 81st is replaced by an ellipsis. A missing text stays null, distinct from an
// empty one.
TEST(ShortText, FoldsWhiteSpaceAndCutsAtEightyCharacters) {
    const std::string eighty(80, 'a');
    EXPECT_EQ(short_text(std::nullopt), json(nullptr));
    EXPECT_EQ(short_text(""), "");
    EXPECT_EQ(short_text("  two\n\twords  "), "two words");
    EXPECT_EQ(short_text(eighty), eighty);
    EXPECT_EQ(short_text(eighty + "b"), eighty + "\u2026");
    // Characters, not bytes.
    std::string greek;
    // Each letter takes two bytes in UTF-8, so the 80 kept characters are the first 160 bytes.
    // Cutting by bytes would keep only 40.
    for (int i = 0; i < 81; ++i) greek += "\u03b1";
    EXPECT_EQ(short_text(greek), greek.substr(0, 160) + "\u2026");
}

// One element that is not text discards the whole list instead of being skipped, and unparsable or
// missing input gives an empty list. Order and duplicates are kept.
TEST(JsonTextList, OnlyArraysOfTexts) {
    using L = std::vector<std::string>;
    EXPECT_EQ(json_text_list(std::nullopt), L{});
    EXPECT_EQ(json_text_list("not json"), L{});
    EXPECT_EQ(json_text_list("\"a\""), L{});
    EXPECT_EQ(json_text_list("[\"a\", 1]"), L{});
    EXPECT_EQ(json_text_list("[]"), L{});
    EXPECT_EQ(json_text_list("[\"a\", \"b\", \"a\"]"), (L{"a", "b", "a"}));
}

}  // namespace
}  // namespace brelin
