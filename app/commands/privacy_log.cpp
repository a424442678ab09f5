// The privacy log's commands: `privacy_log` (the newest entries with their counts and the request each
// belongs to), `privacy_log_entry` (one entry's text in parts, real values on request), `privacy_log_search`
// (by text or by real value) and `privacy_log_clear`. Each holds the privacy lock for its whole body, so it
// reads the log as of one moment; they are tasks, because a search may open hundreds of sealed texts.
#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/connectors/registry.hpp"
#include "app/state/privacy_vault.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/privacy/privacy_log_reading.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

OrderedJson counts_json(const std::map<std::string, std::int64_t>& counts) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, count] : counts) out[key] = count;
    return out;
}

OrderedJson entry_json(const PrivacyLogEntry& entry) {
    OrderedJson out = OrderedJson::object();
    out["id"] = entry.id;
    out["at"] = entry.at;
    out["task"] = entry.task;
    out["kind"] = entry.kind;
    out["source"] = entry.source;
    out["model"] = entry.model;
    out["counts"] = counts_json(entry.counts);
    if (entry.prompt) out["prompt"] = *entry.prompt;
    return out;
}

OrderedJson part_json(const PrivacyLogPart& part) {
    OrderedJson out = OrderedJson::object();
    out["text"] = part.text;
    switch (part.kind) {
        case PrivacyLogPart::Kind::plain:
            break;
        case PrivacyLogPart::Kind::withheld:
            out["kind"] = "withheld";
            break;
        case PrivacyLogPart::Kind::placeholder:
            out["kind"] = part.category;
            out["placeholder"] = part.placeholder;
            out["real"] = part.real;
            break;
    }
    return out;
}

// Privacy is on for some connection of a database connector.
bool privacy_on_anywhere(AppState& state) {
    for (std::string_view id : {"sqlite", "postgres", "sqlserver"})
        if (connector_privacy_on(state, id)) return true;
    return false;
}

// The body on the open store of the data folder, under the privacy lock.
template <typename Body>
CommandResult on_store(AppState& state, Body&& body) {
    auto answered = TRY(with_privacy_store(state.privacy, state.vault, std::forward<Body>(body)));
    return answered;
}

CommandResult privacy_log(const CommandCall& call) {
    TRY(read_authorized(call));
    const bool on = privacy_on_anywhere(call.app());
    return on_store(call.app(), [on](PlaceholderStore& store) -> CommandResult {
        auto listing = TRY(list_privacy_log(store));
        OrderedJson entries = OrderedJson::array();
        for (const PrivacyLogEntry& entry : listing.entries) entries.push_back(entry_json(entry));
        OrderedJson out = OrderedJson::object();
        out["total"] = counts_json(listing.total);
        out["keep_days"] = kPrivacyLogKeepDays;
        out["on"] = on;
        out["entries"] = std::move(entries);
        return out;
    });
}

CommandResult privacy_log_entry(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id"), call.boolean("reveal")));
    const auto [id, reveal] = args;
    return on_store(call.app(), [id, reveal](PlaceholderStore& store) -> CommandResult {
        auto shown = TRY(show_privacy_log_entry(store, id, reveal));
        OrderedJson out = entry_json(shown.entry);
        OrderedJson parts = OrderedJson::array();
        for (const PrivacyLogPart& part : shown.parts) parts.push_back(part_json(part));
        out["parts"] = std::move(parts);
        return out;
    });
}

CommandResult privacy_log_search(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("query")));
    const std::string query = std::get<0>(std::move(args));
    return on_store(call.app(), [&query](PlaceholderStore& store) -> CommandResult {
        auto found = TRY(search_privacy_log(store, query));
        OrderedJson ids = OrderedJson::array();
        for (std::int64_t id : found) ids.push_back(id);
        return ids;
    });
}

CommandResult privacy_log_clear(const CommandCall& call) {
    TRY(read_authorized(call));
    return on_store(call.app(), [](PlaceholderStore& store) -> CommandResult {
        TRY(clear_privacy_log(store));
        return OrderedJson(nullptr);
    });
}

}  // namespace

void register_privacy_log_commands(CommandRegistry& registry, AppServices&) {
    registry.add("privacy_log", privacy_log);
    registry.add("privacy_log_entry", privacy_log_entry);
    registry.add("privacy_log_search", privacy_log_search);
    registry.add("privacy_log_clear", privacy_log_clear);
}

}  // namespace brelin
