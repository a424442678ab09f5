#pragma once
// What the system operations need of the connectors: finding a tool by name, a connector's name, whether it
// waives the approval of a call, its description of a call, running the call, and the list for apps. The
// connector framework implements it over its registry; until it is part of the build no connector is
// installed (AppState.connector_tools is null) and every other tool name is unknown. Tests install fakes.
//
// Implementations are thread-safe.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

struct AppState;

// A connector's tool found by its name.
struct ConnectorToolMatch {
    std::string connector;  // the connector's id
    std::string title;
    ToolAccess access = ToolAccess::Read;
};

class ConnectorTools {
  public:
    virtual ~ConnectorTools() = default;
    // The first connector, in registry order, with a tool of exactly this name (asked afresh each call).
    virtual std::optional<ConnectorToolMatch> find_tool(std::string_view name) = 0;
    // The connector's display name; none when no connector has the id.
    virtual std::optional<std::string> connector_name(std::string_view id) = 0;
    // True when the connector exists, its settings resolve, and it lets this call run without asking.
    virtual bool auto_approves(const ConnectorToolCall& call) = 0;
    // The connector's one-line description of the call; none for an unknown connector or no description.
    virtual std::optional<std::string> describe_call(const ConnectorToolCall& call) = 0;
    // Runs the call on the connector with its usable settings: its JSON answer or an error text.
    virtual asio::awaitable<std::expected<Json, std::string>> call_tool(AppState& state,
                                                                        const ConnectorToolCall& call) = 0;
    // {"connectors": [...]}, each with "id", "name", "ready" and "tools".
    virtual Json list_for_model(AppState& state) = 0;
    // For a database connector ("sqlite", "postgres", "sqlserver") with usable settings: the privacy settings
    // of the connection the call names. None for any other connector.
    virtual std::optional<PrivacySettings> call_privacy(AppState&, const ConnectorToolCall&) {
        return std::nullopt;
    }
};

}  // namespace brelin
