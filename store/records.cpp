#include "store/records.hpp"

#include <nlohmann/json.hpp>

#include "store/optional_json.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

template <typename T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
    return optional_json<nlohmann::ordered_json>(value);
}

}  // namespace

nlohmann::ordered_json apps_query_to_json(const AppsQuery& query) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["limit"] = or_null(query.limit);
    j["offset"] = query.offset;
    j["q"] = query.q;
    j["category"] = query.category;
    j["kind"] = query.kind;
    j["sort"] = query.sort;
    return j;
}

nlohmann::ordered_json version_list_json(const VersionList& list) {
    nlohmann::ordered_json versions = nlohmann::ordered_json::array();
    for (const auto& v : list.versions) {
        nlohmann::ordered_json j = nlohmann::ordered_json::object();
        j["id"] = v.id;
        j["version"] = v.version;
        j["kind"] = v.kind;
        j["request"] = v.request;
        j["title"] = v.title;
        j["html_bytes"] = v.html_bytes;
        j["lines_added"] = v.lines_added;
        j["lines_removed"] = v.lines_removed;
        j["provider"] = v.provider;
        j["model"] = v.model;
        j["restored_from"] = or_null(v.restored_from);
        j["created_at"] = v.created_at;
        j["current"] = v.current;
        versions.push_back(std::move(j));
    }
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["app_id"] = list.app_id;
    j["title"] = list.title;
    j["prompt"] = list.prompt;
    j["versions"] = std::move(versions);
    return j;
}

nlohmann::ordered_json turn_record_json(const TurnRecord& t) {
    nlohmann::ordered_json usage = nlohmann::ordered_json::object();
    usage["input"] = t.usage.input;
    usage["output"] = t.usage.output;
    usage["cache_read"] = t.usage.cache_read;
    usage["cache_write"] = t.usage.cache_write;
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["prompt_id"] = or_null(t.prompt_id);
    j["app_id"] = or_null(t.app_id);
    j["provider"] = t.provider;
    j["model"] = t.model;
    j["effort"] = t.effort;
    j["from_library"] = t.from_library;
    j["fresh"] = t.fresh;
    j["outcome"] = t.outcome;
    j["started_at"] = t.started_at;
    j["duration_ms"] = t.duration_ms;
    j["wait_ms"] = t.wait_ms;
    j["lookup_ms"] = t.lookup_ms;
    j["first_token_ms"] = or_null(t.first_token_ms);
    j["steps"] = t.steps;
    j["tool_calls"] = t.tool_calls;
    j["renders"] = t.renders;
    j["html_bytes"] = t.html_bytes;
    j["usage"] = std::move(usage);
    j["system_prompt"] = or_null(t.system_prompt);
    j["prompt_sections"] = t.prompt_sections;
    j["prompt_hash"] = or_null(t.prompt_hash);
    j["prompt_misses"] = t.prompt_misses;
    j["tools_unused"] = or_null(t.tools_unused);
    j["tools_offered"] = or_null(t.tools_offered);
    j["tools_called"] = or_null(t.tools_called);
    j["tools_granted"] = or_null(t.tools_granted);
    if (t.tool_requests) {
        nlohmann::ordered_json requests = nlohmann::ordered_json::array();
        for (const auto& r : *t.tool_requests) requests.push_back(r);
        j["tool_requests"] = std::move(requests);
    } else {
        j["tool_requests"] = nullptr;
    }
    return j;
}

}  // namespace brelin
