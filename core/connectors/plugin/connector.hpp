#pragma once
// A compiled script plugin as a connector: its texts, fields and tools as the manifest gave them; a tool call
// checks the model's arguments against the tool's parameters before any request is made; a connection test
// sends the manifest's test request. Every call goes through the approval step, and the registry asks for
// the person's approval of this exact manifest (its fingerprint).
//
// Thread-safe: the plugin never changes and keeps no state between calls.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/plugin/compile.hpp"

namespace brelin {

class PluginConnector final : public Connector {
  public:
    explicit PluginConnector(PluginSpec spec) : spec_(std::move(spec)) {}

    const PluginSpec& spec() const { return spec_; }

    std::string_view id() const override { return spec_.id; }
    std::string_view name() const override { return spec_.name; }
    std::string_view description() const override { return spec_.description; }
    std::string_view guide() const override { return spec_.guide; }
    std::vector<FieldDef> fields() const override { return spec_.fields; }
    std::vector<ConnectorTool> tools() const override;

    TextTask test(ConnectorValues values) const override;
    TextTask test_connection(ConnectorValues values, std::string connection) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
    std::optional<PluginInfo> plugin_info() const override { return spec_.info; }
    bool skip_prepare() const override { return true; }

  private:
    const PluginSpec spec_;
};

// The tool of that exact name, or null.
const PluginTool* find_plugin_tool(const PluginSpec& plugin, std::string_view name);

// Why the arguments do not suit the tool's parameters, or none.
std::optional<std::string> check_plugin_arguments(const PluginTool& tool, const Json& arguments);

}  // namespace brelin
