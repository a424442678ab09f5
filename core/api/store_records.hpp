#pragma once
// Readers of the Store's records as a Brelin library server sends them (and as the page sends `AppsQuery`),
// by the rules of record_reader.hpp. Each takes a parsed value; `read_from_text` gives the text form. The
// writers sit beside the records in store/.
//
// Pure functions; thread-safe.

#include <expected>
#include <string>

#include "core/json.hpp"
#include "store/connectors.hpp"
#include "store/records.hpp"
#include "store/transfer.hpp"

namespace brelin::api {

std::expected<AppSummary, std::string> app_summary_from_json(const Json& value);
// The twelve keys of an AppSummary at the top level, and `score` (an integer or a number). Object form only.
std::expected<Ranked, std::string> ranked_from_json(const Json& value);
std::expected<AppsQuery, std::string> apps_query_from_json(const Json& value);
std::expected<AppsPage, std::string> apps_page_from_json(const Json& value);
std::expected<VersionSummary, std::string> version_summary_from_json(const Json& value);
std::expected<VersionList, std::string> version_list_from_json(const Json& value);
std::expected<VersionDiff, std::string> version_diff_from_json(const Json& value);
// `tag` must be one of the diff's one-character tags written as a one-character string.
std::expected<Line, std::string> line_from_json(const Json& value);
std::expected<DeletedItem, std::string> deleted_item_from_json(const Json& value);
std::expected<DeleteOutcome, std::string> delete_outcome_from_json(const Json& value);
std::expected<PromptThread, std::string> prompt_thread_from_json(const Json& value);
std::expected<PromptCost, std::string> prompt_cost_from_json(const Json& value);
// `values` holds `[key, value, secret]` triples; secrets travel sealed, as the Store keeps them.
std::expected<ConnectorState, std::string> connector_state_from_json(const Json& value);
std::expected<Folder, std::string> folder_from_json(const Json& value);
std::expected<VFile, std::string> vfile_from_json(const Json& value);
std::expected<VFolder, std::string> vfolder_from_json(const Json& value);
std::expected<VFilePage, std::string> vfile_page_from_json(const Json& value);
// The keys the page and the App library connector see of a local library's entries.
std::expected<AppInfo, std::string> app_info_from_json(const Json& value);
// merge_summary_to_json's keys; the connector keys default when a server leaves them out.
std::expected<MergeSummary, std::string> merge_summary_from_json(const Json& value);

}  // namespace brelin::api
