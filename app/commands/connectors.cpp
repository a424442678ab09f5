// The nine connector commands of the connectors page: the list (six of them answer it, so the page redraws
// from one fresh picture after every change), a rescan of the connectors folders, switching, saving,
// testing and clearing a connector's settings, approving a discovered connector, its problems, and the
// folder for the person's own plugins. They run as tasks; `test_connector` is a coroutine because a test
// may start a server or reach the network.
#include <algorithm>

#include "app/commands/command_task.hpp"
#include "app/commands/connector_list.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/connectors/discovery.hpp"
#include "app/connectors/registry.hpp"
#include "app/desktop/open_in_explorer.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/sealed.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/connectors/settings.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

// Turns requests about connectors into reads and writes of their stored settings and answers with
// JSON. Arguments are read together with the authorization check, so a handler touches no settings
// until both have passed. Changes go through the store or the settings helpers, and the list is
// then rebuilt, so the page sees what was stored rather than what it sent. Handlers that write to
// the store directly must also drop the settings cache. The save and test paths wipe the value
// maps they hold once those have been used, and the list reports a password only as present or
// not.
constexpr std::string_view kSealedElsewhereNote =
    " (A password saved for this connector can't be opened on this computer: it was saved on another one. "
    "Enter it again, or set a vault password in /security on each computer.)";

// The return after the switch covers a value outside the enumerators. A new access level needs its
// own case here, or the page would show it as "read".
std::string_view access_text(ToolAccess access) {
    switch (access) {
        case ToolAccess::Read:
            return "read";
        case ToolAccess::Change:
            return "change";
        case ToolAccess::Send:
            return "send";
    }
    return "read";
}

// Joins the connector's own definition, its stored record and the opened values. If the values
// can't be opened the view is still built: fields show their defaults and the connector is not
// ready.
OrderedJson connector_view(AppState& state, const Connector& connector, const ConnectorState& record) {
    const std::optional<PluginInfo> info = connector.plugin_info();
    auto opened = open_connector_values(state, connector, record.values);
    // An unset flag means the connector was never set up. It reads as off here, while "configured"
    // below keeps the two apart.
    const bool enabled = record.enabled.value_or(false);
    // Approval belongs to one hash, not to the plugin as such. With "a1" approved and the plugin
    // now at "b2", approved is false and changed is true; with no approval recorded both are
    // false.
    const bool approved = info && record.approval && *record.approval == info->hash;
    const bool changed = info && record.approval && *record.approval != info->hash;
    // A connector without plugin info skips the approval test. The check of opened has to stay
    // ahead of the last operand, which dereferences it.
    const bool ready = enabled && (!info || approved) && opened &&
                       missing_required_fields(connector, opened->values).empty();

    OrderedJson view = OrderedJson::object();
    view["id"] = std::string(connector.id());
    view["name"] = std::string(connector.name());
    view["description"] = std::string(connector.description());
    view["configured"] = record.enabled.has_value();
    view["enabled"] = enabled;
    view["ready"] = ready;
    OrderedJson fields = OrderedJson::array();
    for (const FieldDef& field : connector.fields()) {
        OrderedJson item = OrderedJson::object();
        item["key"] = field.key;
        item["label"] = field.label;
        item["kind"] = std::string(field_kind_text(field.kind));
        item["required"] = field.required;
        item["default"] = field.default_value;
        item["placeholder"] = field.placeholder;
        item["help"] = field.help;
        item["options"] = field.options;
        // Looks at the stored record, not at the opened values, so a password that can't be opened
        // on this computer still counts as saved.
        const bool stored =
            std::ranges::any_of(record.values, [&](const ConnectorValue& v) { return v.key == field.key; });
        if (field.kind == FieldKind::Password) {
            // The password itself never goes into the view. The page learns from has_value that
            // one is stored, and from unreadable that it can't be opened.
            item["value"] = "";
            item["has_value"] = stored;
        } else {
            // The default stands until an opened value is found. A stored value replaces it even
            // when that value is empty.
            std::string value = field.default_value;
            if (opened) {
                auto found = opened->values.find(field.key);
                if (found != opened->values.end()) value = found->second;
            }
            item["value"] = std::move(value);
            item["has_value"] = false;
        }
        // Known for a single field only when opening as a whole succeeded; after a general failure
        // every field reports false.
        item["unreadable"] =
            opened && std::ranges::find(opened->unreadable, field.key) != opened->unreadable.end();
        fields.push_back(std::move(item));
    }
    view["fields"] = std::move(fields);
    OrderedJson tools = OrderedJson::array();
    for (const ConnectorTool& tool : connector.tools()) {
        OrderedJson item = OrderedJson::object();
        item["name"] = tool.name;
        item["title"] = tool.title;
        item["access"] = std::string(access_text(tool.access));
        tools.push_back(std::move(item));
    }
    view["tools"] = std::move(tools);
    if (!info) {
        view["plugin"] = nullptr;
    } else {
        OrderedJson plugin = OrderedJson::object();
        plugin["source"] = info->source == PluginInfo::Source::Machine ? "machine" : "user";
        plugin["publisher"] = info->publisher;
        plugin["version"] = info->version;
        plugin["hosts"] = info->hosts;
        plugin["command"] = info->command;
        // approve_connector_plugin takes a hash and compares it with the current one, so the page
        // needs exactly this text to approve what it shows.
        plugin["hash"] = info->hash;
        plugin["path"] = utf8_lossy(info->path);
        plugin["approved"] = approved;
        plugin["changed"] = changed;
        plugin["guide"] = std::string(connector.guide());
        view["plugin"] = std::move(plugin);
    }
    return view;
}

}  // namespace

// The connector list as the page draws it, from the library read afresh.
OrderedJson build_connector_list(AppState& state) {
    // A failed load is logged, not answered: the records stay empty and the page still gets every
    // connector, each shown as not configured.
    ConnectorRecords records;
    if (auto loaded = reload_connector_records(state)) {
        records = std::move(*loaded);
    } else {
        log_background(loaded.error());
    }
    OrderedJson list = OrderedJson::array();
    // The registry decides what is listed. A record whose connector is not registered is left out,
    // and a connector without a record gets a blank one holding only its id.
    for (const ConnectorRef& connector : state.services.connectors->all()) {
        ConnectorState record;
        record.id = std::string(connector->id());
        if (auto found = records.find(record.id); found != records.end()) record = found->second;
        list.push_back(connector_view(state, *connector, record));
    }
    return list;
}

namespace {

// Refuses the whole argument at the first member that is not a text: {"port": "5"} passes,
// {"port": 5} does not. An empty object is valid and gives an empty map, while null counts as a
// missing key.
std::expected<ConnectorValues, std::string> values_arg(const CommandCall& call, std::string_view key) {
    const Json& raw = call.raw(key);
    if (raw.is_null()) return std::unexpected(call.missing_key(key));
    if (!raw.is_object()) return std::unexpected(call.invalid_arg(key, "expected an object of texts"));
    ConnectorValues values;
    for (const auto& [name, value] : raw.items()) {
        if (!value.is_string()) return std::unexpected(call.invalid_arg(key, "expected an object of texts"));
        values.emplace(name, value.get<std::string>());
    }
    return values;
}

// Keeps "no values" apart from "an empty set of values": null gives an empty optional, {} a
// present but empty map. test_setup uses the difference to choose between the stored settings and
// the given ones.
std::expected<std::optional<ConnectorValues>, std::string> optional_values_arg(const CommandCall& call,
                                                                               std::string_view key) {
    if (call.raw(key).is_null()) return std::optional<ConnectorValues>();
    auto values = TRY(values_arg(call, key));
    return std::optional<ConnectorValues>(std::move(values));
}

// Only the values are wiped; the keys are field names and stay. Nothing may read the values after
// this call.
void wipe_values(ConnectorValues& values) {
    for (auto& [key, value] : values) wipe(value);
}

CommandResult get_connectors(const CommandCall& call) {
    TRY(read_authorized(call));
    return build_connector_list(call.app());
}

CommandResult rescan_connectors(const CommandCall& call) {
    TRY(read_authorized(call));
    // Discovery can be absent. The list is then answered from the connectors already registered.
    if (const auto& discovery = call.app().services.connector_discovery) discovery->scan();
    return build_connector_list(call.app());
}

CommandResult set_connector_enabled(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), call.boolean("enabled")));
    auto& [id, enabled] = args;
    AppState& state = call.app();
    auto record = TRY(connector_record(state, id));
    // Switching works only on a connector that has been set up; an unset flag means there is
    // nothing yet to switch on or off.
    if (!record.enabled) return std::unexpected(std::string("Set the connector up first."));
    state.store->set_connector_enabled(id, enabled);
    // Has to follow the write. Dropped earlier, the cache could be filled again with the old state
    // before the new one is stored.
    invalidate_connector_settings_cache(state);
    return build_connector_list(state);
}

CommandResult save_connector(const CommandCall& call) {
    auto args =
        TRY(read_authorized(call, call.text("id"), values_arg(call, "values"), call.boolean("enabled")));
    auto& [id, values, enabled] = args;
    auto saved = save_connector_settings(call.app(), id, values, enabled);
    // Comes before the outcome is looked at, so that a refused save wipes the texts as well.
    wipe_values(values);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return build_connector_list(call.app());
}

// What a test runs with: the connector and its values, or the answer that ends the test before it runs.
struct TestSetup {
    ConnectorRef connector;
    ConnectorValues values;
    // Set when a stored value can't be opened here. It does not stop the test and only adds a hint
    // to a failure.
    bool sealed_elsewhere = false;
};

// The checks run from cheap to costly: the connector exists, its plugin is approved, then the
// values. The given values come by reference so that wiping them here clears the caller's copy,
// not a second one.
std::expected<TestSetup, std::string> test_setup(AppState& state, std::string_view id,
                                                 std::optional<ConnectorValues>& given) {
    TestSetup setup;
    setup.connector = state.services.connectors->find(id);
    if (!setup.connector) return std::unexpected(std::string("Unknown connector."));
    // An empty result means the plugin may run. This must come before the values are used, because
    // a test runs the plugin.
    if (auto refused = check_plugin_approval(state, *setup.connector))
        return std::unexpected(std::move(*refused));
    // Given values can be tested before anything was saved: the demand for a stored record is in
    // the other branch only.
    if (given) {
        auto validated = validate_connector_values(state, *setup.connector, *given);
        wipe_values(*given);
        if (!validated) return std::unexpected(std::move(validated.error()));
        setup.values = std::move(validated->merged);
    } else {
        auto record = TRY(connector_record(state, id));
        if (!record.enabled) return std::unexpected(std::string("Save the settings first."));
        auto opened = TRY(load_connector_values(state, *setup.connector));
        setup.values = std::move(opened.values);
        // Names all missing fields at once, by label: with Host and User empty the answer is "Fill
        // in: Host, User."
        const std::vector<std::string> missing = missing_required_fields(*setup.connector, setup.values);
        if (!missing.empty()) {
            std::string labels;
            for (const std::string& label : missing) labels += (labels.empty() ? "" : ", ") + label;
            return std::unexpected("Fill in: " + labels + ".");
        }
    }
    // Read for both branches, since a password stored on another computer can also explain a
    // failure with given values. A failed read just leaves the flag false.
    auto stored = load_connector_values(state, *setup.connector);
    setup.sealed_elsewhere = stored && !stored->unreadable.empty();
    return setup;
}

// The texts and values are taken by value because the coroutine can outlive the handler that
// started it. The state is a reference and must live until the test ends.
asio::awaitable<CommandResult> test_connector(AppState& state, std::string id,
                                              std::optional<std::string> connection,
                                              std::optional<ConnectorValues> given) {
    auto setup = test_setup(state, id, given);
    if (!setup) co_return CommandResult(std::unexpected(std::move(setup.error())));
    // A missing or blank connection selects the general test; " sales " selects the connection
    // "sales". The trimmed text is copied at once, as it points into a temporary that ends with
    // this statement.
    const std::string name(trim_white(connection.value_or("")));
    std::expected<std::string, std::string> result;
    if (name.empty()) {
        result = co_await setup->connector->test(setup->values);
    } else {
        result = co_await setup->connector->test_connection(setup->values, name);
    }
    // Placed after the test has finished with the values and before the result is examined, so
    // success and failure both pass through it.
    wipe_values(setup->values);
    if (!result) {
        std::string text = std::move(result.error());
        if (setup->sealed_elsewhere) text += kSealedElsewhereNote;
        co_return CommandResult(std::unexpected(std::move(text)));
    }
    co_return CommandResult(OrderedJson(std::move(*result)));
}

CommandResult clear_connector(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    TRY(clear_connector_settings(call.app(), id));
    return build_connector_list(call.app());
}

CommandResult approve_connector_plugin(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), call.text("hash")));
    auto& [id, hash] = args;
    AppState& state = call.app();
    ConnectorRef connector = state.services.connectors->find(id);
    if (!connector) return std::unexpected(std::string("Unknown connector."));
    const std::optional<PluginInfo> info = connector->plugin_info();
    if (!info) return std::unexpected(std::string("That connector is built in and needs no approval."));
    // The hash sent is that of the plugin the person looked at. If the plugin has changed since,
    // the hashes differ and nothing is approved, so consent can't pass to contents nobody saw.
    if (hash != info->hash)
        return std::unexpected(
            std::string("The connector changed while you were reviewing it. Review it again."));
    state.store->set_plugin_approval(id, hash);
    // Dropped before the reads below, so that they can't be answered from settings cached before
    // the approval.
    invalidate_connector_settings_cache(state);
    auto record = TRY(connector_record(state, id));
    // A plugin never set up that has no required field left empty gets an empty set of values
    // stored, sparing the person a save with nothing to enter. One that was set up before keeps
    // its record untouched.
    if (!record.enabled) {
        auto opened = TRY(load_connector_values(state, *connector));
        if (missing_required_fields(*connector, opened.values).empty()) {
            auto set_up = state.store->set_connector_values(id, {});
            invalidate_connector_settings_cache(state);
            if (!set_up) return std::unexpected(set_up.error().text());
        }
    }
    return build_connector_list(state);
}

CommandResult get_connector_problems(const CommandCall& call) {
    TRY(read_authorized(call));
    OrderedJson list = OrderedJson::array();
    for (const ConnectorProblem& problem : call.app().services.connectors->problems()) {
        OrderedJson item = OrderedJson::object();
        // A path or message can hold bytes that are not valid UTF-8, which JSON text must be.
        item["path"] = utf8_lossy(problem.path);
        item["error"] = utf8_lossy(problem.error);
        list.push_back(std::move(item));
    }
    return list;
}

CommandResult connectors_folder(AppServices& services, const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.boolean("open")));
    auto& [open] = args;
    // If several folders are marked as the user's, the last one in the list is taken.
    std::optional<std::filesystem::path> folder;
    for (const ConnectorFolder& candidate : connector_folders())
        if (candidate.source == PluginInfo::Source::User) folder = candidate.path;
    if (!folder) return std::unexpected(std::string("Could not find a folder for your own plugins."));
    // This text is for display and messages only. Creating and opening use the path itself, since
    // the conversion may replace characters.
    const std::string shown = utf8_lossy(folder->native());
    // Without "open" the command only tells the path and creates nothing. With it the folder is
    // made first, so there is something to show.
    if (open) {
        // Mode 0700: what lies there decides which programs run with the person's rights.
        if (auto made = create_private_folders(*folder); !made)
            return std::unexpected("Could not create " + shown + ": " + made.error().text());
        TRY(open_in_explorer(services.desktop.get(), *folder));
    }
    return OrderedJson(shown);
}

}  // namespace

// Two of the handlers keep a reference to the services, which must therefore outlive the registry.
void register_connector_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("get_connectors", get_connectors);
    registry.add("rescan_connectors", rescan_connectors);
    registry.add("set_connector_enabled", set_connector_enabled);
    registry.add("save_connector", save_connector);
    // Arguments are read before the task starts, so a bad request is answered at once. The reply
    // goes either to that error or to the task, and the texts are moved because this call's copies
    // end with the handler.
    registry.add_deferred("test_connector", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("id"), call.optional_text("connection"),
                                    optional_values_arg(call, "values"));
        if (!args) return reply(std::unexpected(std::move(args.error())));
        auto& [id, connection, values] = *args;
        run_command_task(services, call.name,
                         test_connector(call.app(), std::move(id), std::move(connection), std::move(values)),
                         std::move(reply));
    });
    registry.add("clear_connector", clear_connector);
    registry.add("approve_connector_plugin", approve_connector_plugin);
    registry.add("get_connector_problems", get_connector_problems);
    registry.add("connectors_folder",
                 [&services](const CommandCall& call) { return connectors_folder(services, call); });
}

}  // namespace brelin
