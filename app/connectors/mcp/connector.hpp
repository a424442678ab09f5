#pragma once
// A Model Context Protocol server as a connector: the program of one "mcp.toml", started on demand (before a
// turn, for a test, at every call), kept running between turns and restarted when it died or when a
// setting its command line or environment names has changed. Its tools are those of its last good start.
//
// Thread-safe. Starts of one connector are serialised by its start lock; a call copies the client handle, so
// the process lives until the call ends even when the server is replaced meanwhile.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/connectors/mcp/client.hpp"
#include "core/async/async_mutex.hpp"
#include "core/connectors/connector.hpp"
#include "core/mcp/tools.hpp"

namespace brelin {

// What an "mcp.toml" settled.
struct McpManifest {
    std::string id;
    std::string name;
    std::string description;
    std::string guide;
    std::vector<FieldDef> fields;
    std::string command;
    std::vector<std::string> args;                         // may hold {{key}} references
    std::vector<std::pair<std::string, std::string>> env;  // by key; values may hold references
    PluginInfo info;
};

// The waits of a connector: for every answer, and before a failed start is prepared again. Tests pass short
// ones and their own clock.
struct McpTimings {
    std::chrono::milliseconds answer_limit{std::chrono::seconds(120)};
    std::chrono::milliseconds retry_pause{std::chrono::seconds(60)};
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// Who holds a model-facing tool name already, outside this connector: the owner's text ("Brelin", or a
// manifest's path), or none when the name is free.
using ToolNameOwner = std::function<std::optional<std::string>(std::string_view name)>;

// The text with every exact "{{key}}" of a key in `values` replaced by its value, in one pass from the left:
// an inserted value is never read again.
std::string substitute_field_values(std::string_view text, const ConnectorValues& values);

class McpConnector final : public Connector {
  public:
    explicit McpConnector(McpManifest manifest, McpTimings timings = {});
    ~McpConnector() override;

    std::string_view id() const override { return manifest_.id; }
    std::string_view name() const override { return manifest_.name; }
    std::string_view description() const override { return manifest_.description; }
    std::string_view guide() const override { return manifest_.guide; }
    std::vector<FieldDef> fields() const override { return manifest_.fields; }
    std::vector<ConnectorTool> tools() const override;

    TextTask test(ConnectorValues values) const override;
    TextTask test_connection(ConnectorValues values, std::string connection) const override;
    JsonTask call(std::string tool, ConnectorValues values, Json arguments) const override;
    std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const override;
    std::optional<PluginInfo> plugin_info() const override { return manifest_.info; }
    bool skip_prepare() const override;
    ReadyTask prepare(ConnectorValues values) const override;
    std::optional<std::string> unavailable_note() const override;
    // One line per listed tool left out because its name is taken (`set_name_owner`).
    std::vector<std::string> tool_problems() const override;

    // Who else holds tool names, set by each scan that takes the connector: a listed tool whose name is
    // taken is left out of `tools`, so a model request never holds two tools of one name, and becomes a
    // problem line instead. Until set, every name counts as free.
    void set_name_owner(ToolNameOwner owner) const;

    // The launch the values give: references filled in, environment sorted, the profile folder.
    LaunchSpec launch_spec(const ConnectorValues& values) const;
    // Lets the running server go unless a start holds the start lock now (a rescan dropped the connector).
    void stop_if_idle() const;
    // The running server's process id, or -1.
    int server_pid() const;

  private:
    struct Running {
        LaunchSpec launch;
        std::shared_ptr<McpClient> client;
    };
    struct Failure {
        std::chrono::steady_clock::time_point at;
        std::string text;
    };

    asio::awaitable<std::expected<void, std::string>> ensure_server(const ConnectorValues& values) const;
    // The listed tools, each with the owner of its name when another holds it.
    std::vector<std::pair<McpTool, std::optional<std::string>>> listed_with_owners() const;
    std::shared_ptr<McpClient> running_client() const;

    McpManifest manifest_;
    McpTimings timings_;
    mutable AsyncMutex start_lock_;
    mutable std::mutex running_mutex_;
    mutable std::optional<Running> running_;
    mutable std::mutex owner_mutex_;
    mutable ToolNameOwner name_owner_;
    mutable std::shared_mutex tools_mutex_;
    mutable std::vector<McpTool> listed_tools_;
    mutable std::mutex state_mutex_;
    mutable std::optional<Failure> last_failure_;
    mutable bool started_ = false;
};

}  // namespace brelin
