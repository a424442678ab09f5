/*
 * Builds one JSON report on the current owner's turns: counts, timings, token use, models, system
 * prompts, tool requests and library use. turn_stats holds the connection lock throughout, reads
 * the newest turns into StatsRow values and then works on lists of pointers to them, which are
 * filtered, grouped and summed by the small helpers. Activity by day and hour, the most used apps
 * and the two totals come from statements of their own. A failed statement or an unreadable column
 * ends the report with that error, while malformed JSON stored in a turn just adds nothing to the
 * counts.
 */
#include "store/sqlite/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/clock.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "store/sqlite/sqlite_store.hpp"

namespace brelin {
namespace {

using nlohmann::json;

constexpr int kTurnsRead = 5000;
constexpr std::size_t kShortTextChars = 80;
constexpr std::size_t kSlowestBuilds = 5;
constexpr std::size_t kRecentTurns = 12;
constexpr std::size_t kRecentRequests = 10;

constexpr std::string_view kNotes =
    "Timings exclude time spent waiting for the user (approvals, choices). Turns recorded before statistics "
    "existed are absent. Token counts are 0 for servers that do not report usage.";

// Sums and differences of stored numbers saturate: an integer overflow in SQLite gives a floating-point
// value (or, in SUM, an error), which CAST brings back to the nearest 64-bit integer, so one turn with
// extreme counts cannot fail the report.
constexpr std::string_view kTurnRows =
    "SELECT t.started_at, CAST(MAX(t.duration_ms - t.wait_ms, 0) AS INTEGER), t.first_token_ms, t.steps, "
    "t.tool_calls, "
    "t.html_bytes, t.input_tokens, t.output_tokens, t.cache_read, t.cache_write, t.source = 'library', "
    "t.fresh, t.outcome, COALESCE(t.provider, ''), COALESCE(t.model, ''), COALESCE(p.text, ''), "
    "t.system_prompt, t.prompt_sections, t.prompt_misses, t.tools_unused, t.tools_granted, t.tool_requests "
    "FROM turns t LEFT JOIN prompts p ON p.id = t.prompt_id "
    "WHERE t.owner = owner() ORDER BY t.id DESC LIMIT 5000";
// Takes the 14 latest local days that have turns, not the last 14 calendar days: a day without
// turns gives no row. It reads the owner's whole history, without the limit of kTurnRows.
constexpr std::string_view kByDay =
    "SELECT date(started_at, 'unixepoch', 'localtime') AS d, COUNT(*), SUM(source = 'library'), "
    "CAST(TOTAL(input_tokens + output_tokens + cache_read + cache_write) AS INTEGER) FROM turns "
    "WHERE owner = owner() "
    "GROUP BY d ORDER BY d DESC LIMIT 14";
// The constant 0 stands in the tokens column, because activity_rows reads four columns from either
// activity statement. Hours run from '00' to '23' in local time, and an hour without turns has no
// row.
constexpr std::string_view kByHour =
    "SELECT strftime('%H', started_at, 'unixepoch', 'localtime') AS h, COUNT(*), SUM(source = 'library'), 0 "
    "FROM turns WHERE owner = owner() GROUP BY h ORDER BY h";
// Deleted apps are left out, and equal use counts are ordered by the latest use.
constexpr std::string_view kMostUsed =
    "SELECT title, use_count FROM apps WHERE owner = owner() AND deleted_at IS NULL "
    "ORDER BY use_count DESC, last_used_at DESC LIMIT 5";
constexpr std::string_view kSavedApps =
    "SELECT COUNT(*) FROM apps WHERE owner = owner() AND deleted_at IS NULL";
constexpr std::string_view kPromptsLogged = "SELECT COUNT(*) FROM prompts WHERE owner = owner()";

// The LIMIT is written out inside the text of kTurnRows, so a change of kTurnsRead stops the build
// here as a reminder to change both.
static_assert(kTurnsRead == 5000, "kTurnRows reads this many turns");

// One turn as the report reads it.
struct StatsRow {
    std::int64_t started_at = 0;
    std::int64_t ms = 0;  // without the time spent waiting for the person
    // None when no first token was recorded; averages leave such a turn out instead of counting it
    // as 0.
    std::optional<std::int64_t> first_token_ms;
    std::int64_t steps = 0;
    std::int64_t tool_calls = 0;
    std::int64_t html_bytes = 0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
    bool library = false;
    bool fresh = false;
    std::string outcome;
    std::string provider;
    std::string model;
    std::string prompt;
    // The key that turn_stats groups by for by_system_prompt; a turn without one is in no group.
    std::optional<std::string> system_prompt;
    // This and the next three fields hold JSON arrays of names as text, parsed by json_text_list
    // when they are counted.
    std::optional<std::string> prompt_sections;
    std::optional<std::string> prompt_misses;
    // Its presence, even as an empty list, is what puts a turn among the first turns in
    // turn_stats.
    std::optional<std::string> tools_unused;
    std::optional<std::string> tools_granted;
    // A JSON array of request objects. None means that nothing was recorded, which
    // tool_requests_report keeps apart from an empty array, a recorded turn without requests.
    std::optional<std::string> tool_requests;

    bool ok() const { return outcome == "ok"; }
    // Failed and cancelled turns are excluded, so the build timings taken from these rows describe
    // finished work.
    bool model_build() const { return !library && ok(); }
};

// Reads by position, so the indexes must follow the column order of kTurnRows: a column added in
// the middle there shifts the numbers after it here. Columns read with the col_opt getters may be
// NULL.
StoreResult<StatsRow> stats_row(const Row& row) {
    StatsRow r;
    r.started_at = TRY(col_int(row, 0));
    r.ms = TRY(col_int(row, 1));
    r.first_token_ms = TRY(col_opt_int(row, 2));
    r.steps = TRY(col_int(row, 3));
    r.tool_calls = TRY(col_int(row, 4));
    r.html_bytes = TRY(col_int(row, 5));
    r.input_tokens = TRY(col_int(row, 6));
    r.output_tokens = TRY(col_int(row, 7));
    r.cache_read = TRY(col_int(row, 8));
    r.cache_write = TRY(col_int(row, 9));
    r.library = TRY(col_bool(row, 10));
    r.fresh = TRY(col_bool(row, 11));
    r.outcome = TRY(col_text(row, 12));
    r.provider = TRY(col_text(row, 13));
    r.model = TRY(col_text(row, 14));
    r.prompt = TRY(col_text(row, 15));
    r.system_prompt = TRY(col_opt_text(row, 16));
    r.prompt_sections = TRY(col_opt_text(row, 17));
    r.prompt_misses = TRY(col_opt_text(row, 18));
    r.tools_unused = TRY(col_opt_text(row, 19));
    r.tools_granted = TRY(col_opt_text(row, 20));
    r.tool_requests = TRY(col_opt_text(row, 21));
    return r;
}

// 64-bit sums that stop at the limits rather than wrap: a corrupt row must not turn a total negative.
std::int64_t add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    // A sum overflows only when both numbers have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    // A difference overflows only when the signs differ, or when a is 0 and b is the minimum.
    // Taking away a negative b goes past the top: 0 minus the minimum gives the maximum.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::int64_t mul(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (!__builtin_mul_overflow(a, b, &out)) return out;
    // Equal signs mean that the true product is positive. Zero needs no case of its own, since a
    // product with 0 cannot overflow.
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                              : std::numeric_limits<std::int64_t>::min();
}

// The total is clamped at each step, not at the end: after it reaches the maximum, a later
// negative value still lowers it.
std::int64_t sum(const std::vector<std::int64_t>& values) {
    std::int64_t total = 0;
    for (std::int64_t v : values) total = add(total, v);
    return total;
}

// Truncated toward zero; 0 for no values.
std::int64_t mean(const std::vector<std::int64_t>& values) {
    if (values.empty()) return 0;
    // Integer division: 10, 11 and 13 give 34 / 3 = 11.
    return sum(values) / static_cast<std::int64_t>(values.size());
}

std::int64_t smallest(const std::vector<std::int64_t>& values) {
    // For an empty list min_element returns end(), which must not be dereferenced, so 0 stands for
    // no values; largest does the same.
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

std::int64_t largest(const std::vector<std::int64_t>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Rounding half away from zero.
double round_half_away(double x) {
    return std::round(x);
}

using RowRefs = std::vector<const StatsRow*>;

// The callback gets the row and the output list and decides itself whether to push, so the result
// can be shorter than the rows and its positions need not match theirs.
template <typename Pick>
std::vector<std::int64_t> collect(const RowRefs& rows, Pick pick) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const StatsRow* r : rows) pick(*r, out);
    return out;
}

std::vector<std::int64_t> ms_of(const RowRefs& rows) {
    return collect(rows, [](const StatsRow& r, auto& out) { out.push_back(r.ms); });
}

std::vector<std::int64_t> first_tokens_of(const RowRefs& rows) {
    return collect(rows, [](const StatsRow& r, auto& out) {
        if (r.first_token_ms) out.push_back(*r.first_token_ms);
    });
}

// Page sizes in whole KiB, for the turns that produced a page.
std::vector<std::int64_t> app_kb_list(const RowRefs& rows) {
    return collect(rows, [](const StatsRow& r, auto& out) {
        // Divided page by page, before averaging: 1536 bytes count as 1, and a page under 1024
        // bytes stays in the list as 0. A turn with no page is left out, so it does not pull the
        // average down.
        if (r.html_bytes > 0) out.push_back(r.html_bytes / 1024);
    });
}

std::int64_t count_outcome(const RowRefs& rows, std::string_view outcome) {
    return static_cast<std::int64_t>(
        std::count_if(rows.begin(), rows.end(), [&](const StatsRow* r) { return r->outcome == outcome; }));
}

template <typename Field>
std::int64_t sum_of(const RowRefs& rows, Field field) {
    std::int64_t total = 0;
    for (const StatsRow* r : rows) total = add(total, field(*r));
    return total;
}

// Takes a plain function pointer, so the condition must be a lambda without captures. The result
// points at the same rows in the same order, which keeps a filtered list newest first.
RowRefs where(const RowRefs& rows, bool (*keep)(const StatsRow&)) {
    RowRefs out;
    for (const StatsRow* r : rows) {
        if (keep(*r)) out.push_back(r);
    }
    return out;
}

// Larger `turns` first; equal entries keep their order. A missing or non-integer `turns` counts as 0.
void sort_by_turns_desc(std::vector<json>& entries) {
    auto turns = [](const json& e) -> std::int64_t {
        auto it = e.find("turns");
        return it != e.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
    };
    // The sort must be stable: groups with equal turns then stay in the key order of the map they
    // came from, and the report does not reorder them between calls.
    std::stable_sort(entries.begin(), entries.end(),
                     [&](const json& a, const json& b) { return turns(a) > turns(b); });
}

// Indexing creates a null slot for a new name, and null is not an integer, so the first call
// stores 1 and the second 2. A counts value that is itself null becomes an object on the way,
// which the nested counts in tool_requests_report rely on.
void count_into(json& counts, const std::string& name) {
    json& slot = counts[name];
    slot = slot.is_number_integer() ? slot.get<std::int64_t>() + 1 : 1;
}

// A member that is text, or the empty text.
std::string text_member(const json& entry, const char* key) {
    if (!entry.is_object()) return {};
    auto it = entry.find(key);
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Null stands for a missing member and for an entry that is not an object. The value is copied out
// whatever its type, unlike in text_member.
json member_or_null(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    return it != entry.end() ? *it : json(nullptr);
}

// For free text that may be long: the member goes through short_text, and one that is not text
// gives null.
json short_member(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return short_text(it->get<std::string>());
}

// One object per row of an activity statement, in row order.
StoreResult<json> activity_rows(Db& db, std::string_view sql) {
    auto rows = TRY(db.query(sql));
    json out = json::array();
    for (const Row& row : rows) {
        std::string label;
        std::int64_t turns = 0, from_library = 0, tokens = 0;
        label = TRY(col_text(row, 0));
        turns = TRY(col_int(row, 1));
        from_library = TRY(col_int(row, 2));
        tokens = TRY(col_int(row, 3));
        out.push_back(json{{"label", std::move(label)},
                           {"turns", turns},
                           {"from_library", from_library},
                           {"tokens", tokens}});
    }
    return out;
}

// Durations, first-token times and page sizes come from the turns that ended ok, while steps and
// token counts cover the whole group. The group must not be empty, since avg_steps divides by its
// size; turn_stats creates a group only by adding a turn to it.
json model_entry(const std::pair<std::string, std::string>& key, const RowRefs& group) {
    const RowRefs ok = where(group, [](const StatsRow& r) { return r.ok(); });
    const std::vector<std::int64_t> ok_ms = ms_of(ok);
    std::int64_t generation_ms = 0;
    // Generation time is what remains after the first token: 9000 ms with a first token at 1500 ms
    // adds 7500. A turn without a recorded first token adds its whole duration, and a first token
    // later than the duration adds 0, not a negative time.
    for (const StatsRow* r : ok)
        generation_ms =
            add(generation_ms, std::max<std::int64_t>(sub(r->ms, r->first_token_ms.value_or(0)), 0));
    const std::int64_t output = sum_of(group, [](const StatsRow& r) { return r.output_tokens; });
    const auto turns = static_cast<std::int64_t>(group.size());
    return json{
        {"provider", key.first},
        {"model", key.second},
        {"turns", turns},
        {"ok", static_cast<std::int64_t>(ok.size())},
        {"errors", count_outcome(group, "error") + count_outcome(group, "refused")},
        {"cancelled", count_outcome(group, "cancelled")},
        {"avg_ms", mean(ok_ms)},
        {"median_ms", percentile(ok_ms, 50)},
        {"p90_ms", percentile(ok_ms, 90)},
        {"avg_first_token_ms", mean(first_tokens_of(ok))},
        {"avg_steps", static_cast<double>(sum_of(group, [](const StatsRow& r) { return r.steps; })) /
                          static_cast<double>(turns)},
        {"avg_app_kb", mean(app_kb_list(ok))},
        {"input_tokens", sum_of(group, [](const StatsRow& r) { return r.input_tokens; })},
        {"output_tokens", output},
        {"cache_read_tokens", sum_of(group, [](const StatsRow& r) { return r.cache_read; })},
        {"output_tokens_per_sec", generation_ms > 0 ? round_half_away(static_cast<double>(output) * 1000.0 /
                                                                      static_cast<double>(generation_ms))
                                                    : 0.0},
    };
}

// Sections and misses are counted by name, so a name listed twice in one turn counts twice, while
// turns_with_misses goes up by at most one per turn. The median uses turns that ended ok; the
// input average uses the whole group.
json system_prompt_entry(const std::string& id, const RowRefs& group) {
    json sections = json::object();
    json misses = json::object();
    std::int64_t with_misses = 0;
    for (const StatsRow* r : group) {
        for (const std::string& name : json_text_list(r->prompt_sections)) count_into(sections, name);
        const std::vector<std::string> missed = json_text_list(r->prompt_misses);
        if (!missed.empty()) ++with_misses;
        for (const std::string& name : missed) count_into(misses, name);
    }
    const RowRefs ok = where(group, [](const StatsRow& r) { return r.ok(); });
    return json{
        {"system_prompt", id},
        {"turns", static_cast<std::int64_t>(group.size())},
        {"median_ms", percentile(ms_of(ok), 50)},
        {"avg_input_tokens", mean(collect(group,
                                          [](const StatsRow& r, auto& out) {
                                              // Cached tokens are part of the input size here: 200
                                              // plain, 5000 read from the cache and 300 written to
                                              // it make 5500.
                                              out.push_back(
                                                  add(add(r.input_tokens, r.cache_read), r.cache_write));
                                          }))},
        {"sections", std::move(sections)},
        {"turns_with_misses", with_misses},
        {"misses", std::move(misses)},
    };
}

// Counts on three levels: turns with something recorded, those among them with at least one
// request, and the single requests, called calls. Rows must come newest first for the recent list
// to hold the latest requests.
json tool_requests_report(const RowRefs& rows) {
    std::int64_t recorded = 0;
    std::int64_t with_requests = 0;
    std::int64_t calls = 0;
    json by_tool = json::object();
    json by_outcome = json::object();
    json granted = json::object();
    json not_given = json::object();
    std::vector<std::int64_t> clarifier_ms;
    json recent = json::array();

    for (const StatsRow* r : rows) {
        // Counted before the check below, so granted tools are included even for a turn that has
        // no request record.
        for (const std::string& name : json_text_list(r->tools_granted)) count_into(granted, name);
        if (!r->tool_requests) continue;
        ++recorded;
        // With exceptions turned off, bad JSON gives a discarded value instead of a throw. Such a
        // turn still counts as recorded, but not as one with requests.
        json entries = json::parse(*r->tool_requests, nullptr, false);
        if (entries.is_discarded() || !entries.is_array() || entries.empty()) continue;
        ++with_requests;
        for (const json& entry : entries) {
            ++calls;
            // An entry without a tool or outcome is counted under the empty name, so the counts in
            // by_tool and in by_outcome each add up to calls.
            count_into(by_tool, text_member(entry, "tool"));
            count_into(by_outcome, text_member(entry, "outcome"));
            if (entry.is_object()) {
                auto decisions = entry.find("decisions");
                if (decisions != entry.end() && decisions->is_array()) {
                    for (const json& d : *decisions) {
                        // Only the boolean true means that the tool was given; a missing member or
                        // any other value is counted as not given.
                        const json added = member_or_null(d, "added");
                        if (added.is_boolean() && added.get<bool>()) continue;
                        // Two levels deep: the tool's name, then the reason, then the count. Two
                        // refusals of one tool for the same reason give that reason the number 2.
                        count_into(not_given[text_member(d, "name")], text_member(d, "why"));
                    }
                }
                auto ms = entry.find("ms");
                // The parser keeps non-negative integers as unsigned 64-bit values. One above the
                // signed maximum would turn negative in the conversion below, so it is skipped and
                // stays out of the average.
                if (ms != entry.end() && ms->is_number_integer() &&
                    (ms->is_number_unsigned()
                         ? ms->get<std::uint64_t>() <=
                               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                         : true)) {
                    clarifier_ms.push_back(ms->get<std::int64_t>());
                }
            }
            // Caps the list and nothing else: the counts above go on through the remaining
            // requests. Within one turn the entries keep their stored order.
            if (recent.size() < kRecentRequests) {
                recent.push_back(json{
                    {"at", r->started_at},
                    {"tool", member_or_null(entry, "tool")},
                    {"outcome", member_or_null(entry, "outcome")},
                    {"why", member_or_null(entry, "why")},
                    {"names", member_or_null(entry, "names")},
                    {"granted", member_or_null(entry, "granted")},
                    {"purpose", short_member(entry, "purpose")},
                    {"reason", short_member(entry, "reason")},
                });
            }
        }
    }
    return json{
        {"turns_recorded", recorded},
        {"turns_with_requests", with_requests},
        {"calls", calls},
        {"by_tool", std::move(by_tool)},
        {"by_outcome", std::move(by_outcome)},
        {"granted", std::move(granted)},
        {"asked_but_not_given", std::move(not_given)},
        {"avg_clarifier_ms", mean(clarifier_ms)},
        {"recent", std::move(recent)},
    };
}

}  // namespace

// None becomes JSON null. Runs of white space, line breaks included, shrink to single spaces
// before the cut, so the limit is spent on words and the result fits on one line.
json short_text(const std::optional<std::string>& text) {
    if (!text) return nullptr;
    std::string joined;
    for (const std::string& word : split_white(*text)) {
        if (!joined.empty()) joined.push_back(' ');
        joined += word;
    }
    std::string cut = first_chars(joined, kShortTextChars);
    // The mark is added only when something was cut off, and it comes on top of the
    // kShortTextChars limit.
    if (cut.size() < joined.size()) cut += "\u2026";
    return cut;
}

// Picks an actual value at the nearest rank and never averages two. For four values, p = 50 gives
// (50 * 3 + 50) / 100 = 2, the third smallest; for ten values, p = 90 gives (90 * 9 + 50) / 100 =
// 8, the ninth. The list is taken by value because it is sorted here, so callers keep their order.
std::int64_t percentile(std::vector<std::int64_t> values, unsigned p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t index = (static_cast<std::size_t>(p) * (values.size() - 1) + 50) / 100;
    // The index stays within the list even for a p above 100.
    return values[std::min(index, values.size() - 1)];
}

// All or nothing: a single element that is not text empties the whole answer, as do bad JSON, a
// value that is not an array, and none. Callers therefore cannot tell an empty list from an
// unreadable one.
std::vector<std::string> json_text_list(const std::optional<std::string>& text) {
    if (!text) return {};
    json value = json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_array()) return {};
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

StoreResult<json> turn_stats(const SqliteStore& store) {
    // Kept until the return, so no other handle can change what owner() answers between the
    // statements, and they all count for the same owner.
    auto conn = store.lock_store_for_owner();

    std::vector<StatsRow> rows;
    {
        auto read = TRY(conn->query(kTurnRows));
        rows.reserve(read.size());
        for (const Row& row : read) {
            auto r = TRY(stats_row(row));
            rows.push_back(std::move(r));
        }
    }
    // The lists below hold pointers into rows, so they are taken after the vector is complete, and
    // rows must not grow or be reordered from here on. The order is newest first: all.back() is
    // the oldest turn read and gives first_turn_at.
    RowRefs all;
    all.reserve(rows.size());
    for (const StatsRow& r : rows) all.push_back(&r);

    const RowRefs built = where(all, [](const StatsRow& r) { return r.model_build(); });
    const RowRefs reopened = where(all, [](const StatsRow& r) { return r.library && r.ok(); });
    // The fresh and the refined turns split built between them without overlap; new builds and
    // refinements are timed apart.
    const RowRefs fresh = where(built, [](const StatsRow& r) { return r.fresh; });
    const RowRefs refined = where(built, [](const StatsRow& r) { return !r.fresh; });
    const std::vector<std::int64_t> fresh_ms = ms_of(fresh);
    const std::vector<std::int64_t> refined_ms = ms_of(refined);
    const std::vector<std::int64_t> reopen_ms = ms_of(reopened);

    const std::int64_t input = sum_of(all, [](const StatsRow& r) { return r.input_tokens; });
    const std::int64_t output = sum_of(all, [](const StatsRow& r) { return r.output_tokens; });
    const std::int64_t cache_read = sum_of(all, [](const StatsRow& r) { return r.cache_read; });
    const std::int64_t cache_write = sum_of(all, [](const StatsRow& r) { return r.cache_write; });
    // The denominator of cache_hit_ratio: with 100 input tokens, 300 read from the cache and none
    // written, the ratio is 300 / 400 = 0.75. When the base is 0 the ratio is reported as 0.
    const std::int64_t cache_base = add(add(input, cache_read), cache_write);

    // An estimate: the median new build for each reopened app, less the time the reopens took. A
    // median of 60000 ms and three reopens of 1500 ms in total give 178500. Without new builds the
    // median is 0, and the lower bound keeps the result at 0 instead of below it.
    const std::int64_t saved = std::max<std::int64_t>(
        sub(mul(percentile(fresh_ms, 50), static_cast<std::int64_t>(reopened.size())), sum(reopen_ms)), 0);

    std::map<std::pair<std::string, std::string>, RowRefs> models;
    std::map<std::string, RowRefs> prompts;
    RowRefs first_turns;
    for (const StatsRow* r : all) {
        // Turns answered from the library used no model, and a turn without a model name has no
        // group, so the turns in by_model can add up to less than the total.
        if (!r->library && !r->model.empty()) models[{r->provider, r->model}].push_back(r);
        if (!r->library && r->system_prompt) prompts[*r->system_prompt].push_back(r);
        if (r->tools_unused) first_turns.push_back(r);
    }
    std::vector<json> by_model;
    for (const auto& [key, group] : models) by_model.push_back(model_entry(key, group));
    sort_by_turns_desc(by_model);
    std::vector<json> by_prompt;
    for (const auto& [id, group] : prompts) by_prompt.push_back(system_prompt_entry(id, group));
    sort_by_turns_desc(by_prompt);

    json unused = json::object();
    for (const StatsRow* r : first_turns) {
        for (const std::string& name : json_text_list(r->tools_unused)) count_into(unused, name);
    }

    // Sorted as a copy, because built is still used in its own order for the report. The stable
    // sort puts the newer of two equally slow builds first.
    RowRefs slowest = built;
    std::stable_sort(slowest.begin(), slowest.end(),
                     [](const StatsRow* a, const StatsRow* b) { return a->ms > b->ms; });
    if (slowest.size() > kSlowestBuilds) slowest.resize(kSlowestBuilds);
    json slowest_builds = json::array();
    for (const StatsRow* r : slowest) {
        slowest_builds.push_back(json{{"prompt", short_text(r->prompt)},
                                      {"model", r->model},
                                      {"ms", r->ms},
                                      {"steps", r->steps},
                                      {"output_tokens", r->output_tokens}});
    }
    json recent_turns = json::array();
    // The list is already newest first, so its start holds the latest turns, whatever their
    // outcome or source.
    for (std::size_t i = 0; i < all.size() && i < kRecentTurns; ++i) {
        const StatsRow& r = *all[i];
        recent_turns.push_back(json{
            {"at", r.started_at},
            {"prompt", short_text(r.prompt)},
            {"model", r.library ? std::string("(library)") : r.model},
            {"outcome", r.outcome},
            {"system_prompt", r.system_prompt ? json(*r.system_prompt) : json(nullptr)},
            {"ms", r.ms},
            {"tool_calls", r.tool_calls},
            {"output_tokens", r.output_tokens},
        });
    }

    json by_day, by_hour;
    // Both activity lists count the owner's whole history, so their turns can add up to more than
    // the total above, which stops at 5000.
    by_day = TRY(activity_rows(*conn, kByDay));
    std::reverse(by_day.begin(), by_day.end());  // oldest of the 14 most recent days first
    by_hour = TRY(activity_rows(*conn, kByHour));

    json most_used = json::array();
    {
        auto used = TRY(conn->query(kMostUsed));
        for (const Row& row : used) {
            std::string title;
            std::int64_t uses = 0;
            title = TRY(col_text(row, 0));
            uses = TRY(col_int(row, 1));
            most_used.push_back(json{{"title", std::move(title)}, {"uses", uses}});
        }
    }
    std::int64_t saved_apps = 0;
    std::int64_t prompts_logged = 0;
    saved_apps = TRY(conn->first_int(kSavedApps));
    prompts_logged = TRY(conn->first_int(kPromptsLogged));

    return json{
        {"scope", "own"},
        {"people", nullptr},
        {"generated_at", now_secs()},
        {"first_turn_at", all.empty() ? json(nullptr) : json(all.back()->started_at)},
        {"turns",
         {
             {"total", static_cast<std::int64_t>(all.size())},
             {"ok", count_outcome(all, "ok")},
             {"errors", count_outcome(all, "error") + count_outcome(all, "refused")},
             {"cancelled", count_outcome(all, "cancelled")},
             {"built_by_model", static_cast<std::int64_t>(built.size())},
             {"reopened_from_library", static_cast<std::int64_t>(reopened.size())},
             {"new_builds", static_cast<std::int64_t>(fresh.size())},
             {"refinements", static_cast<std::int64_t>(refined.size())},
         }},
        {"timing_ms",
         {
             {"build",
              {{"avg", mean(fresh_ms)},
               {"median", percentile(fresh_ms, 50)},
               {"p90", percentile(fresh_ms, 90)},
               {"fastest", smallest(fresh_ms)},
               {"slowest", largest(fresh_ms)}}},
             {"refinement",
              {{"avg", mean(refined_ms)},
               {"median", percentile(refined_ms, 50)},
               {"p90", percentile(refined_ms, 90)}}},
             {"reopen", {{"avg", mean(reopen_ms)}, {"median", percentile(reopen_ms, 50)}}},
             {"avg_first_token", mean(first_tokens_of(built))},
             {"estimated_time_saved_by_library", saved},
         }},
        {"work",
         {
             {"avg_steps",
              built.empty() ? 0.0
                            : static_cast<double>(sum_of(built, [](const StatsRow& r) { return r.steps; })) /
                                  static_cast<double>(built.size())},
             {"tool_calls", sum_of(all, [](const StatsRow& r) { return r.tool_calls; })},
             {"avg_app_kb", mean(app_kb_list(built))},
         }},
        {"tokens",
         {
             {"input", input},
             {"output", output},
             {"cache_read", cache_read},
             {"cache_write", cache_write},
             {"cache_hit_ratio", cache_base > 0 ? round_half_away(static_cast<double>(cache_read) /
                                                                  static_cast<double>(cache_base) * 1000.0) /
                                                      1000.0
                                                : 0.0},
             {"avg_output_per_model_turn",
              mean(collect(built, [](const StatsRow& r, auto& out) { out.push_back(r.output_tokens); }))},
         }},
        {"by_model", by_model},
        {"by_system_prompt", by_prompt},
        {"first_turn_tools",
         {{"turns", static_cast<std::int64_t>(first_turns.size())}, {"unused", std::move(unused)}}},
        {"tool_requests", tool_requests_report(all)},
        {"by_day", std::move(by_day)},
        {"by_hour_of_day", std::move(by_hour)},
        {"slowest_builds", std::move(slowest_builds)},
        {"recent_turns", std::move(recent_turns)},
        {"library",
         {{"saved_apps", saved_apps},
          {"prompts_logged", prompts_logged},
          {"most_used", std::move(most_used)}}},
        {"notes", kNotes},
    };
}

}  // namespace brelin
