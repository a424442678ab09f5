#pragma once
// The statistics of one agent turn, filled by the turn and written by `Store::insert_turn` when it ends,
// also when it was cancelled. Kept out of records.hpp because it carries JSON values.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace brelin {

struct TurnUsage {
    std::int64_t input = 0;
    std::int64_t output = 0;
    std::int64_t cache_read = 0;
    std::int64_t cache_write = 0;
};

struct TurnRecord {
    std::optional<std::int64_t> prompt_id;
    std::optional<std::int64_t> app_id;
    std::string provider;
    std::string model;
    std::string effort;
    bool from_library = false;  // reopened a saved app instead of asking the model
    bool fresh = false;         // the first request of a conversation
    std::string outcome;        // "ok", "error", "refused" or "cancelled"
    std::int64_t started_at = 0;
    std::int64_t duration_ms = 0;  // wall clock, dialogs included
    std::int64_t wait_ms = 0;      // waiting for the person
    std::int64_t lookup_ms = 0;    // library search
    std::optional<std::int64_t> first_token_ms;
    std::int64_t steps = 0;  // model calls
    std::int64_t tool_calls = 0;
    std::int64_t renders = 0;
    std::int64_t html_bytes = 0;
    TurnUsage usage;
    std::optional<std::string> system_prompt;  // the prompt library id
    std::vector<std::string> prompt_sections;  // kept only with a system prompt
    std::optional<std::string> prompt_hash;
    std::vector<std::string> prompt_misses;  // kept only with a system prompt
    std::optional<std::vector<std::string>> tools_unused;
    std::optional<std::vector<std::string>> tools_offered;
    std::optional<std::vector<std::string>> tools_called;
    std::optional<std::vector<std::string>> tools_granted;
    // One record per request for tools, keys in the order the turn wrote them.
    std::optional<std::vector<nlohmann::ordered_json>> tool_requests;
};

// The 27 keys in field order, absent values as null, as `insert_turn` sends a turn to a library server.
nlohmann::ordered_json turn_record_json(const TurnRecord& turn);

}  // namespace brelin
