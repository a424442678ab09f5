/*
 * Writes the result of a library merge as a JSON object. The ordered type keeps keys as inserted,
 * so the order of the assignments is the order of the output.
 */
#include "store/transfer.hpp"

#include <nlohmann/json.hpp>

namespace brelin {

nlohmann::ordered_json merge_summary_to_json(const MergeSummary& summary) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["apps"] = summary.apps;
    j["versions"] = summary.versions;
    j["prompts"] = summary.prompts;
    j["turns"] = summary.turns;
    j["files"] = summary.files;
    j["connectors"] = summary.connectors;
    j["connectors_skipped"] = summary.connectors_skipped;
    j["connectors_need_secrets"] = summary.connectors_need_secrets;
    return j;
}

}  // namespace brelin
