// The person's requests and the statistics rows of agent turns.

#include "base/clock.hpp"
#include "base/try.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/stats.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

// owner() is worked out inside the statement, so a caller passes just the text and the time and
// cannot file a prompt under another owner.
constexpr std::string_view kLogPrompt =
    "INSERT INTO prompts(owner, text, created_at) VALUES (owner(), ?1, ?2)";
// Both the prompt and the app must belong to the current owner. If either does not, no row matches
// and the statement succeeds without changing anything.
constexpr std::string_view kLinkPrompt =
    "UPDATE prompts SET app_id = ?2, from_cache = ?3 WHERE id = ?1 AND owner = owner() "
    "AND EXISTS (SELECT 1 FROM apps WHERE id = ?2 AND owner = owner())";
// A null ?2 clears the root. Otherwise the root must be another prompt of the same owner: with ?1
// = 7 and ?2 = 7 no row matches, so a prompt cannot become its own root.
constexpr std::string_view kSetPromptRoot =
    "UPDATE prompts SET root_id = ?2 WHERE id = ?1 AND owner = owner() "
    "AND (?2 IS NULL OR (?2 <> ?1 AND EXISTS (SELECT 1 FROM prompts WHERE id = ?2 AND owner = owner())))";
// Finds follow-ups through the text of their root, so it has to run while the roots still exist.
// After kDeletePrompts the inner SELECT would find no ids.
constexpr std::string_view kDeleteFollowUps =
    "DELETE FROM prompts WHERE owner = owner() "
    "AND root_id IN (SELECT id FROM prompts WHERE owner = owner() AND text = ?1)";
constexpr std::string_view kDeletePrompts = "DELETE FROM prompts WHERE owner = owner() AND text = ?1";
// The 31 columns take owner() followed by ?1 to ?30, matched by position with the list in
// insert_turn. A new column needs its name, its placeholder and its value at the same place in all
// three.
constexpr std::string_view kInsertTurn =
    "INSERT INTO turns(owner, prompt_id, app_id, provider, model, effort, source, fresh, outcome, "
    "started_at, "
    "duration_ms, wait_ms, lookup_ms, first_token_ms, steps, tool_calls, renders, html_bytes, input_tokens, "
    "output_tokens, cache_read, cache_write, system_prompt, prompt_sections, prompt_hash, prompt_misses, "
    "tools_unused, tools_offered, tools_called, tools_granted, tool_requests) "
    "VALUES (owner(), ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, "
    "?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30)";

// A compact JSON array, objects keeping their key order; text that is not valid UTF-8 is written with U+FFFD
// rather than failing the turn.
template <typename List>
std::string json_array_text(const List& values) {
    return nlohmann::ordered_json(values).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Keeps "not recorded" apart from "recorded as none": an absent list is stored as NULL, an empty
// one as the text [].
template <typename List>
SqlValue json_array_param(const std::optional<List>& values) {
    if (!values) return SqlValue();
    return SqlValue(json_array_text(*values));
}

}  // namespace

// The lock is held across both calls because last_insert_rowid belongs to the connection: another
// insert on it in between would change the id returned here.
StoreResult<std::int64_t> SqliteStore::log_prompt(const std::string& text) {
    auto conn = lock_store_for_owner();
    TRY(conn->execute(kLogPrompt, {text, now_secs()}));
    return conn->last_insert_rowid();
}

StoreResult<void> SqliteStore::link_prompt(std::int64_t prompt_id, std::int64_t app_id, bool from_cache) {
    TRY(lock_store_for_owner()->execute(kLinkPrompt, {prompt_id, app_id, from_cache}));
    return {};
}

StoreResult<void> SqliteStore::set_prompt_root(std::int64_t prompt_id, std::optional<std::int64_t> root_id) {
    TRY(lock_store_for_owner()->execute(kSetPromptRoot, {prompt_id, root_id}));
    return {};
}

// Returns the number of rows removed by both statements: two prompts with this text and three
// follow-ups give 5, and no match gives 0. A failure before the commit leaves both deletions
// undone.
StoreResult<std::int64_t> SqliteStore::delete_prompt(const std::string& text, bool with_follow_ups) {
    auto conn = lock_store_for_owner();
    // One transaction, so that follow-ups never go without the requests they followed.
    auto tx = TRY(RollbackUnlessDone::begin(*conn));
    std::int64_t follow_ups = 0;
    if (with_follow_ups) follow_ups = TRY(conn->execute(kDeleteFollowUps, {text}));
    std::int64_t requests = 0;
    requests = TRY(conn->execute(kDeletePrompts, {text}));
    TRY(tx.commit());
    return follow_ups + requests;
}

StoreResult<void> SqliteStore::insert_turn(const TurnRecord& turn) {
    // Sections and misses only mean something against the system prompt they were chosen from.
    const bool with_prompt = turn.system_prompt.has_value();
    // The order here is the numbering of kInsertTurn: prompt_id is ?1 and tool_requests is ?30.
    // The JSON texts are built at this point, before the lock is taken, so a long turn does not
    // hold up other users of the store.
    Params params{
        turn.prompt_id,
        turn.app_id,
        turn.provider,
        turn.model,
        turn.effort,
        turn.from_library ? "library" : "model",
        turn.fresh,
        turn.outcome,
        turn.started_at,
        turn.duration_ms,
        turn.wait_ms,
        turn.lookup_ms,
        turn.first_token_ms,
        turn.steps,
        turn.tool_calls,
        turn.renders,
        turn.html_bytes,
        turn.usage.input,
        turn.usage.output,
        turn.usage.cache_read,
        turn.usage.cache_write,
        turn.system_prompt,
        with_prompt ? SqlValue(json_array_text(turn.prompt_sections)) : SqlValue(),
        turn.prompt_hash,
        with_prompt ? SqlValue(json_array_text(turn.prompt_misses)) : SqlValue(),
        json_array_param(turn.tools_unused),
        json_array_param(turn.tools_offered),
        json_array_param(turn.tools_called),
        json_array_param(turn.tools_granted),
        json_array_param(turn.tool_requests),
    };
    TRY(lock_store_for_owner()->execute(kInsertTurn, params));
    return {};
}

// Takes no lock here, since turn_stats is given the store itself and not a locked connection.
StoreResult<nlohmann::json> SqliteStore::stats() {
    return turn_stats(*this);
}

}  // namespace brelin
