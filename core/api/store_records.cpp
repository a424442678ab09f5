/*
 * Turns parsed JSON values into the Store's record structs, or into a text that says why a value
 * was refused. A reader typically names its keys in a list, then fills a local record field by
 * field, passing the key's place in that list, the field and a parser for it. The field calls hand
 * back nothing that is checked here, so a failure comes out only when finish, or error_text for
 * the shared AppSummary part, is asked at the end. Readers of larger records pass the readers of
 * smaller ones as parsers. No state is kept between calls.
 */
#include "core/api/store_records.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {
namespace {

// A count kept in a signed field: an unsigned integer that also fits the field.
std::expected<std::int64_t, std::string> read_count_i64(const Json& value) {
    auto n = read_count(value);
    if (!n) return std::unexpected(std::move(n.error()));
    // The bound has to be checked before the cast. 9223372036854775807 passes, while
    // 9223372036854775808 is refused; cast without the check, it would turn into a negative count.
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(fmt::format("invalid value: {}, expected usize", describe_value(value)));
    return static_cast<std::int64_t>(*n);
}

// Adapts an element parser to the one-argument form that the field calls take, so a list field can
// be read like a single one. The element parser is captured by copy because the returned lambda
// outlives this call's parameter.
auto list_of(auto element) {
    return [element](const Json& v) { return read_list(v, element); };
}

// The order matters: the numbers in read_app_summary_into are places in this list, so "public" at
// 7 and "completed" at 11 must stay there unless both are changed together. An initializer_list
// does not own its strings' array, but at namespace scope that array lives as long as the list
// itself.
const std::initializer_list<std::string_view> kAppSummaryKeys = {
    "id",       "title",  "prompt",     "use_count", "created_at",    "last_used_at",
    "language", "public", "downloaded", "category",  "design_system", "completed"};

// Reads the AppSummary keys of `value` into `app`.
std::optional<std::string> read_app_summary_into(const Json& value, AppSummary& app, bool positional) {
    // Filling a caller's object lets a Ranked be passed where an AppSummary is expected, so both
    // records share one set of key rules. After a failure the object may be partly filled; both
    // callers drop it and return only the error.
    RecordReader r(value, "AppSummary", kAppSummaryKeys, positional);
    r.required(0, app.id, read_i64);
    r.required(1, app.title, read_text);
    r.required(2, app.prompt, read_text);
    r.required(3, app.use_count, read_i64);
    r.required(4, app.created_at, read_i64);
    r.required(5, app.last_used_at, read_i64);
    r.optional(6, app.language, read_text);
    // The field is public_ because public is a C++ keyword; the JSON key has no underscore.
    r.defaulted(7, app.public_, read_bool);
    r.defaulted(8, app.downloaded, read_bool);
    r.optional_or_none(9, app.category, read_text);
    r.optional_or_none(10, app.design_system, read_text);
    r.defaulted(11, app.completed, read_bool);
    // An empty result means success, so callers test it for a value to find an error.
    return r.error_text();
}

}  // namespace

std::expected<AppSummary, std::string> app_summary_from_json(const Json& value) {
    AppSummary app;
    if (auto error = read_app_summary_into(value, app, true)) return std::unexpected(std::move(*error));
    return app;
}

std::expected<Ranked, std::string> ranked_from_json(const Json& value) {
    // Refusing non-objects here makes the error name Ranked; further down, the message would come
    // from the reader set up for AppSummary.
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct Ranked"));
    // The score is Ranked's own key; every other key belongs to the summary, whose unknown keys are skipped.
    Json rest = value;
    // Empty means that the key is absent. A score given as null still counts as present and is
    // left for read_f32 to judge.
    std::optional<Json> score = std::nullopt;
    if (auto it = rest.find("score"); it != rest.end()) {
        // The value is moved out before the erase, which destroys the element and invalidates the
        // iterator.
        score = std::move(*it);
        rest.erase(it);
    }
    Ranked ranked;
    // The summary is read before the score is judged, so a value that is wrong in both reports the
    // summary's error.
    if (auto error = read_app_summary_into(rest, ranked, false)) return std::unexpected(std::move(*error));
    if (!score) return std::unexpected(missing_field("score"));
    auto read = read_f32(*score);
    if (!read) return std::unexpected(std::move(read.error()));
    ranked.score = *read;
    return ranked;
}

std::expected<AppsQuery, std::string> apps_query_from_json(const Json& value) {
    RecordReader r(value, "AppsQuery", {"limit", "offset", "q", "category", "kind", "sort"});
    AppsQuery query;
    // Both numbers go through read_count_i64, so a negative one is refused. A missing limit stays
    // distinct from a given one, while a missing offset falls back to its default.
    r.optional(0, query.limit, read_count_i64);
    r.defaulted(1, query.offset, read_count_i64);
    r.defaulted(2, query.q, read_text);
    r.defaulted(3, query.category, read_text);
    // Category, kind and sort are read as plain text. Whether they name something known is not
    // checked here, so a new sort order needs no change in this reader.
    r.defaulted(4, query.kind, read_text);
    r.defaulted(5, query.sort, read_text);
    return r.finish(std::move(query));
}

std::expected<AppsPage, std::string> apps_page_from_json(const Json& value) {
    RecordReader r(value, "AppsPage", {"apps", "next", "total", "all"});
    AppsPage page;
    // Each entry goes through app_summary_from_json, so a change to the AppSummary keys also
    // changes what a page accepts.
    r.required(0, page.apps, list_of(app_summary_from_json));
    r.optional(1, page.next, read_count_i64);
    r.required(2, page.total, read_count_i64);
    r.required(3, page.all, read_count_i64);
    return r.finish(std::move(page));
}

std::expected<VersionSummary, std::string> version_summary_from_json(const Json& value) {
    RecordReader r(value, "VersionSummary",
                   {"id", "version", "kind", "request", "title", "html_bytes", "lines_added", "lines_removed",
                    "provider", "model", "restored_from", "created_at", "current"});
    VersionSummary v;
    r.required(0, v.id, read_i64);
    r.required(1, v.version, read_i64);
    r.required(2, v.kind, read_text);
    r.required(3, v.request, read_text);
    r.required(4, v.title, read_text);
    // Sizes and line counts use the signed read_i64 here, not read_count_i64 as the page totals
    // do, so this reader adds no lower bound of its own.
    r.required(5, v.html_bytes, read_i64);
    r.required(6, v.lines_added, read_i64);
    r.required(7, v.lines_removed, read_i64);
    r.required(8, v.provider, read_text);
    r.required(9, v.model, read_text);
    // The one key of this record that may be left out; the other twelve are required.
    r.optional(10, v.restored_from, read_i64);
    r.required(11, v.created_at, read_i64);
    r.required(12, v.current, read_bool);
    return r.finish(std::move(v));
}

std::expected<VersionList, std::string> version_list_from_json(const Json& value) {
    RecordReader r(value, "VersionList", {"app_id", "title", "prompt", "versions"});
    VersionList list;
    r.required(0, list.app_id, read_i64);
    r.required(1, list.title, read_text);
    r.required(2, list.prompt, read_text);
    r.required(3, list.versions, list_of(version_summary_from_json));
    return r.finish(std::move(list));
}

std::expected<Line, std::string> line_from_json(const Json& value) {
    RecordReader r(value, "Line", {"tag", "text", "old", "new"});
    Line line;
    r.required(0, line.tag, [](const Json& v) -> std::expected<char, std::string> {
        // This test must come before get_ref below, which throws when the value is not a string,
        // whereas these readers report bad input as a returned error.
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a character"));
        const auto& s = v.get_ref<const std::string&>();
        // The diff's tags are single ASCII characters; anything longer (or another character) is refused.
        if (s.size() != 1 || static_cast<unsigned char>(s[0]) >= 0x80)
            return std::unexpected(fmt::format("invalid value: {}, expected a character", describe_value(v)));
        // Exactly one byte is left at this point: "+" gives '+', while an empty string and "é",
        // which takes two bytes in UTF-8, were refused by the size test. The cast to unsigned char
        // matters where char is signed, since a byte such as 0xE9 would otherwise compare as
        // negative and slip under 0x80.
        return s[0];
    });
    r.required(1, line.text, read_text);
    // Line numbers use read_count directly, without the signed limit that read_count_i64 adds. The
    // second field is new_ because new is a C++ keyword.
    r.optional(2, line.old, read_count);
    r.optional(3, line.new_, read_count);
    return r.finish(std::move(line));
}

std::expected<VersionDiff, std::string> version_diff_from_json(const Json& value) {
    RecordReader r(value, "VersionDiff", {"version", "against", "lines"});
    VersionDiff diff;
    r.required(0, diff.version, read_i64);
    r.optional(1, diff.against, read_i64);
    r.required(2, diff.lines, list_of(line_from_json));
    return r.finish(std::move(diff));
}

std::expected<DeletedItem, std::string> deleted_item_from_json(const Json& value) {
    RecordReader r(value, "DeletedItem",
                   {"app_id", "version_id", "version", "title", "prompt", "deleted_at", "versions"});
    DeletedItem item;
    r.required(0, item.app_id, read_i64);
    // Without these two keys the record names an app and no version. They are read independently,
    // so one may be given without the other.
    r.optional(1, item.version_id, read_i64);
    r.optional(2, item.version, read_i64);
    r.required(3, item.title, read_text);
    r.required(4, item.prompt, read_text);
    r.required(5, item.deleted_at, read_i64);
    r.required(6, item.versions, read_i64);
    return r.finish(std::move(item));
}

std::expected<DeleteOutcome, std::string> delete_outcome_from_json(const Json& value) {
    RecordReader r(value, "DeleteOutcome", {"app_id", "version_id", "title", "promoted"});
    DeleteOutcome outcome;
    r.required(0, outcome.app_id, read_i64);
    // As in DeletedItem, the version may be left out while app_id and title may not.
    r.optional(1, outcome.version_id, read_i64);
    r.required(2, outcome.title, read_text);
    r.optional(3, outcome.promoted, read_i64);
    return r.finish(std::move(outcome));
}

std::expected<PromptCost, std::string> prompt_cost_from_json(const Json& value) {
    RecordReader r(value, "PromptCost", {"ms", "tokens", "model"});
    PromptCost cost;
    r.required(0, cost.ms, read_i64);
    r.required(1, cost.tokens, read_i64);
    // Also applies inside PromptThread, whose costs are read by this function: a cost without a
    // model is accepted.
    r.optional(2, cost.model, read_text);
    return r.finish(std::move(cost));
}

std::expected<PromptThread, std::string> prompt_thread_from_json(const Json& value) {
    RecordReader r(value, "PromptThread", {"text", "follow_ups", "costs"});
    PromptThread thread;
    r.required(0, thread.text, read_text);
    r.required(1, thread.follow_ups, list_of(read_text));
    // A thread without costs is accepted. With {"a":{"ms":5,"tokens":10}} the map gets one entry,
    // "a", holding ms 5 and tokens 10.
    r.defaulted(2, thread.costs,
                [](const Json& v) -> std::expected<std::map<std::string, PromptCost>, std::string> {
                    // Must precede the loop, because it.key() throws on an iterator over anything
                    // but an object.
                    if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
                    std::map<std::string, PromptCost> costs;
                    for (auto it = v.begin(); it != v.end(); ++it) {
                        auto cost = prompt_cost_from_json(it.value());
                        // One bad cost refuses the whole map, so a thread never comes back with
                        // some of its costs dropped.
                        if (!cost) return std::unexpected(std::move(cost.error()));
                        costs[it.key()] = std::move(*cost);
                    }
                    return costs;
                });
    return r.finish(std::move(thread));
}

std::expected<ConnectorState, std::string> connector_state_from_json(const Json& value) {
    RecordReader r(value, "ConnectorState", {"id", "enabled", "values", "approval"});
    ConnectorState state;
    r.required(0, state.id, read_text);
    r.optional(1, state.enabled, read_bool);
    r.required(2, state.values, list_of([](const Json& v) -> std::expected<ConnectorValue, std::string> {
                   // The length is checked first because operator[] on a const JSON array does no
                   // bounds check.
                   if (auto bad = check_tuple(v, 3)) return std::unexpected(std::move(*bad));
                   ConnectorValue setting;
                   auto key = read_text(v[0]);
                   if (!key) return std::unexpected(std::move(key.error()));
                   auto text = read_text(v[1]);
                   if (!text) return std::unexpected(std::move(text.error()));
                   auto secret = read_bool(v[2]);
                   if (!secret) return std::unexpected(std::move(secret.error()));
                   // The order follows the triple: key, value, secret. The text is kept as it
                   // arrived even when secret is true; nothing is unsealed here.
                   return ConnectorValue{std::move(*key), std::move(*text), *secret};
               }));
    r.optional(3, state.approval, read_text);
    return r.finish(std::move(state));
}

std::expected<Folder, std::string> folder_from_json(const Json& value) {
    RecordReader r(value, "Folder", {"name", "path"});
    Folder folder;
    r.required(0, folder.name, read_text);
    r.required(1, folder.path, read_text);
    return r.finish(std::move(folder));
}

std::expected<VFile, std::string> vfile_from_json(const Json& value) {
    RecordReader r(
        value, "VFile",
        {"id", "name", "folder_id", "mime", "kind", "size", "sha256", "description", "tags", "source",
         "source_path", "original_modified_at", "created_at", "updated_at", "last_opened_at", "open_count"});
    VFile file;
    r.required(0, file.id, read_i64);
    r.required(1, file.name, read_text);
    r.optional(2, file.folder_id, read_i64);
    r.required(3, file.mime, read_text);
    r.required(4, file.kind, read_text);
    r.required(5, file.size, read_i64);
    // Read as plain text, so neither its length nor its hex digits are checked here. The same goes
    // for mime and kind.
    r.required(6, file.sha256, read_text);
    r.required(7, file.description, read_text);
    r.required(8, file.tags, list_of(read_text));
    r.required(9, file.source, read_text);
    r.optional(10, file.source_path, read_text);
    r.optional(11, file.original_modified_at, read_i64);
    r.required(12, file.created_at, read_i64);
    r.required(13, file.updated_at, read_i64);
    r.optional(14, file.last_opened_at, read_i64);
    r.required(15, file.open_count, read_i64);
    return r.finish(std::move(file));
}

std::expected<VFolder, std::string> vfolder_from_json(const Json& value) {
    RecordReader r(value, "VFolder", {"id", "parent_id", "name", "created_at", "updated_at"});
    VFolder folder;
    r.required(0, folder.id, read_i64);
    // A folder without a parent is accepted. Whether a given parent exists cannot be told from
    // this one value.
    r.optional(1, folder.parent_id, read_i64);
    r.required(2, folder.name, read_text);
    r.required(3, folder.created_at, read_i64);
    r.required(4, folder.updated_at, read_i64);
    return r.finish(std::move(folder));
}

std::expected<VFilePage, std::string> vfile_page_from_json(const Json& value) {
    RecordReader r(value, "VFilePage", {"files", "next", "total"});
    VFilePage page;
    // Files and folders refer to each other only by id, so a page can be read without its folders
    // at hand.
    r.required(0, page.files, list_of(vfile_from_json));
    r.optional(1, page.next, read_count_i64);
    r.required(2, page.total, read_count_i64);
    return r.finish(std::move(page));
}

std::expected<AppInfo, std::string> app_info_from_json(const Json& value) {
    RecordReader r(value, "AppInfo",
                   {"id", "title", "prompt", "html_bytes", "use_count", "created_at", "updated_at", "last_used_at",
                    "versions"});
    AppInfo info;
    // Unlike AppSummary, every key is required here, so adding one refuses entries from a sender
    // that does not write it yet.
    r.required(0, info.id, read_i64);
    r.required(1, info.title, read_text);
    r.required(2, info.prompt, read_text);
    r.required(3, info.html_bytes, read_i64);
    r.required(4, info.use_count, read_i64);
    r.required(5, info.created_at, read_i64);
    r.required(6, info.updated_at, read_i64);
    r.required(7, info.last_used_at, read_i64);
    r.required(8, info.versions, read_i64);
    return r.finish(std::move(info));
}

std::expected<MergeSummary, std::string> merge_summary_from_json(const Json& value) {
    RecordReader r(value, "MergeSummary",
                   {"apps", "versions", "prompts", "turns", "files", "connectors", "connectors_skipped",
                    "connectors_need_secrets"});
    MergeSummary summary;
    r.required(0, summary.apps, read_count_i64);
    r.required(1, summary.versions, read_count_i64);
    r.required(2, summary.prompts, read_count_i64);
    r.required(3, summary.turns, read_count_i64);
    r.required(4, summary.files, read_count_i64);
    // Only the five counts above are required. These three have different kinds: a count, a flag
    // and a list of texts.
    r.defaulted(5, summary.connectors, read_count_i64);
    r.defaulted(6, summary.connectors_skipped, read_bool);
    r.defaulted(7, summary.connectors_need_secrets, list_of(read_text));
    return r.finish(std::move(summary));
}

}  // namespace brelin::api
