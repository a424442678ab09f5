/*
 * Presents the connectors to a model and runs the tool calls it makes. Listing, calling and
 * preparing each go through usable_connector_settings, so a connector that is refused there is
 * listed as not ready, answers a call with the reason, and is passed over in preparation. A call
 * to an SQL connector first has its arguments put through the placeholder guard. The app library
 * is run directly on the state, and other connectors run through their own call.
 */
#include "app/connectors/model.hpp"

#include "app/connectors/apps.hpp"
#include "app/state/state.hpp"
#include "core/async/when_all.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/paths.hpp"

namespace brelin {

namespace {

// The arguments of an SQL connector's call after the placeholder guard (none: unchanged).
std::expected<std::optional<Json>, std::string> guarded_sql_arguments(ConnectorPrivacyHooks* privacy,
                                                                      const Json& arguments) {
    // An empty optional means "keep the arguments as they are": there are no privacy hooks, or
    // they gave no session.
    if (!privacy) return std::nullopt;
    std::unique_ptr<PlaceholderSession> session =
        privacy->begin_placeholders(app_home_dir() / "privacy.sqlite");
    if (!session) return std::nullopt;
    return guard_sql_arguments(*session, arguments);
}

// Both parameters are taken by value so that they live in the coroutine's frame; the caller's loop
// variables are gone before the preparation runs.
asio::awaitable<void> prepare_one(ConnectorRef connector, ConnectorValues values) {
    // The outcome stays with the connector (its skip_prepare and unavailable_note).
    (void)co_await connector->prepare(std::move(values));
}

}  // namespace

Json list_connectors_for_model(AppState& state) {
    Json list = Json::array();
    for (const ConnectorRef& connector : state.services.connectors->all()) {
        Json tools = Json::array();
        for (const ConnectorTool& tool : connector->tools())
            tools.push_back(
                Json{{"name", tool.name}, {"description", tool.description}, {"schema", tool.schema}});
        // Only the presence of usable values is kept here; the values themselves and any refusal
        // text are dropped, so no setting reaches the list.
        list.push_back(Json{{"id", connector->id()},
                            {"name", connector->name()},
                            {"ready", usable_connector_settings(state, *connector).has_value()},
                            {"tools", std::move(tools)}});
    }
    return Json{{"connectors", std::move(list)}};
}

asio::awaitable<std::expected<Json, std::string>> call_connector_tool(AppState& state, ConnectorRef connector,
                                                                      std::string tool, Json arguments) {
    // Asked again at each call, so a connector that was ready when listed can still be refused
    // here, with the text that says why.
    auto values = usable_connector_settings(state, *connector);
    if (!values) co_return std::unexpected(std::move(values.error()));
    if (is_sql_connector_id(connector->id())) {
        // The privacy state's lock is held only while the arguments are guarded, never across the call.
        auto guarded = guarded_sql_arguments(state.services.connector_privacy.get(), arguments);
        // There are two layers: the outer one holds an error that ends the call before the
        // connector sees anything, the inner one new arguments or nothing.
        if (!guarded) co_return std::unexpected(std::move(guarded.error()));
        if (*guarded) arguments = std::move(**guarded);
    }
    // The app library's own call has no AppState and answers with an error, so this branch must
    // come before the general one.
    if (connector->id() == kAppsConnector) co_return run_app_library_tool(state, tool, *values, arguments);
    co_return co_await connector->call(std::move(tool), std::move(*values), std::move(arguments));
}

asio::awaitable<void> prepare_connectors(AppState& state) {
    std::vector<asio::awaitable<void>> preparations;
    for (const ConnectorRef& connector : state.services.connectors->all()) {
        if (connector->skip_prepare()) continue;
        auto values = usable_connector_settings(state, *connector);
        if (!values) continue;
        // An asio awaitable does not start until it is awaited, so the settings of all connectors
        // are read before the first preparation begins.
        preparations.push_back(prepare_one(connector, std::move(*values)));
    }
    co_await when_all(std::move(preparations));
}

}  // namespace brelin
