#pragma once
// The App library connector ("apps"): the model and the apps it writes list, read, open, save, add and
// restore the person's apps through it. Its tools need the application state, so the model-facing call
// runs `run_app_library_tool` instead of the connector's own `call`. One setting, Access, decides whether
// it may write.
//
// Thread-safe: no state of its own; the Store serialises its calls.

#include <expected>
#include <string>
#include <string_view>

#include "core/connectors/connector.hpp"

namespace brelin {

struct AppState;

class AppLibraryConnector : public Connector {
  public:
    std::string_view id() const override;
    std::string_view name() const override;
    std::string_view description() const override;
    std::string_view guide() const override;
    std::vector<FieldDef> fields() const override;
    std::vector<ConnectorTool> tools() const override;
    TextTask test(ConnectorValues values) const override;
    TextTask test_connection(ConnectorValues values, std::string connection) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
    bool skips_approval(const ConnectorValues& values, std::string_view tool, ToolAccess access,
                        const Json& arguments) const override;
};

// True exactly when the values hold "access" = "Read only".
bool app_library_read_only(const ConnectorValues& values);

// The one-line description of a call shown where it is approved.
std::string describe_app_library_call(std::string_view tool, const Json& arguments);

// Runs one of the App library's tools against the library: its JSON answer or the text for the caller.
std::expected<Json, std::string> run_app_library_tool(AppState& state, std::string_view tool,
                                                      const ConnectorValues& values, const Json& arguments);

}  // namespace brelin
