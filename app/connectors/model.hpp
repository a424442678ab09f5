#pragma once
// The connectors as the model's turns and the apps' pages use them: the list with each connector's tools
// (the "list_connectors" system operation), the running of one tool call, and the preparation of the
// connectors that need it before a turn.
//
// Thread-safe. The operations read settings through the registry (app/connectors/registry.hpp); the tasks
// run on the awaiting task and are cancelled with it.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "app/connectors/registry.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

// {"connectors": [{"id", "name", "ready", "tools": [{"name", "description", "schema"}]}]} in registry order,
// connectors that are not ready included.
Json list_connectors_for_model(AppState& state);

// Runs one tool of a connector with its usable settings (after the placeholder guard for the SQL
// connectors): the connector's JSON answer or its error text, unchanged.
asio::awaitable<std::expected<Json, std::string>> call_connector_tool(AppState& state, ConnectorRef connector,
                                                                      std::string tool, Json arguments);

// Prepares, all at once, every usable connector that needs preparing; ends when the last has ended.
asio::awaitable<void> prepare_connectors(AppState& state);

}  // namespace brelin
