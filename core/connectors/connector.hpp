#pragma once
// A connector: one source of the person's data (a mailbox, a database, the app library, an MCP server, a
// web service of a script plugin) behind one interface. The registry, the model-facing operations and the
// connector commands work only through it and never look at an implementation's type.
//
// Thread-safe: connectors are shared by every thread and, once the registry has handed them out, live for
// the rest of the process. Every operation but the tasks returns at once (at most a short lock of the
// connector's own); waiting on networks, files or processes happens only inside the tasks (`test`,
// `test_connection`, `call`, `prepare`), which the caller awaits and may cancel by dropping its own task.

#include <asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/tool_access.hpp"
#include "core/connectors/values.hpp"
#include "core/json.hpp"
#include "core/llm/tool_def.hpp"

namespace brelin {

// The kind of a settings field; written "text", "number", "password", "select", "bool".
enum class FieldKind { Text, Number, Password, Select, Bool };
std::string_view field_kind_text(FieldKind kind);

// One field of a connector's settings form. Password values are secrets: sealed when stored and never sent
// back to the page.
struct FieldDef {
    std::string key;
    std::string label;
    std::string default_value;  // used when nothing is stored; empty for none
    std::string placeholder;
    std::string help;
    std::vector<std::string> options;  // the allowed values of a select field
    FieldKind kind = FieldKind::Text;
    bool required = false;
};

// One tool a connector offers the model.
struct ConnectorTool {
    std::string name;
    std::string title;        // shown on review and approval cards
    std::string description;  // for the model
    Json schema = Json::object();
    ToolAccess access = ToolAccess::Read;
};

// The model's form of a connector's tool (the schema becomes the parameters; title and access stay here).
llm::ToolDef model_tool_def(const ConnectorTool& tool);

// What a discovered connector declares for its review.
struct PluginInfo {
    enum class Source { User, Machine };
    std::string publisher;
    std::string version;
    std::vector<std::string> hosts;  // a script plugin's web hosts
    std::string command;             // an MCP server's program line
    std::string hash;                // the manifest's fingerprint
    std::string path;                // the manifest file
    Source source = Source::User;
};

// One connection of a connector: a name (empty for the only one) and its values.
struct Connection {
    std::string name;
    ConnectorValues values;
};

using TextTask = asio::awaitable<std::expected<std::string, std::string>>;
using JsonTask = asio::awaitable<std::expected<Json, std::string>>;
using ReadyTask = asio::awaitable<std::expected<void, std::string>>;

// The problem of a connector's tool whose name another tool holds already (`owner`: "Brelin" or the other's
// manifest path).
std::string tool_name_taken_text(std::string_view name, std::string_view owner);

class Connector {
  public:
    virtual ~Connector() = default;

    virtual std::string_view id() const = 0;
    virtual std::string_view name() const = 0;
    virtual std::string_view description() const = 0;
    // The text after the connector's name and id in the system prompt's connectors section.
    virtual std::string_view guide() const = 0;
    virtual std::vector<FieldDef> fields() const = 0;
    virtual std::vector<ConnectorTool> tools() const = 0;

    // Adjusts freshly opened values in place.
    virtual void on_values(ConnectorValues& values) const;
    // Why the values cannot be saved, or none.
    virtual std::optional<std::string> check(const ConnectorValues& values) const;
    // The text to store for a new secret value (given trimmed), told the key's current opened value and
    // whether the stored one could not be opened.
    virtual std::expected<std::string, std::string> store_secret(std::string_view key,
                                                                 const std::optional<std::string>& current,
                                                                 bool unreadable, std::string value) const;
    // Keys whose values it rewrote in `values` and that must be stored again.
    virtual std::vector<std::string> secret_keys(ConnectorValues& values) const;
    virtual std::vector<Connection> connections(const ConnectorValues& values) const;
    // The values of the connection a call names.
    virtual ConnectorValues select_connection(const ConnectorValues& values, const Json& arguments) const;
    // A sentence for the prompt about choosing a connection, or none.
    virtual std::optional<std::string> connections_note(const ConnectorValues& values) const;

    // A success text or a failure text.
    virtual TextTask test(ConnectorValues values) const = 0;
    virtual TextTask test_connection(ConnectorValues values, std::string connection) const;
    // The tool's JSON result or an error text.
    virtual JsonTask call(std::string tool, ConnectorValues values, Json arguments) const = 0;
    // One line on what the call will do, for the approval request; none for no detail.
    virtual std::optional<std::string> describe_call(std::string_view tool, const Json& arguments) const = 0;
    virtual bool skips_approval(const ConnectorValues& values, std::string_view tool, ToolAccess access,
                                const Json& arguments) const;

    virtual std::optional<PluginInfo> plugin_info() const;
    // True when nothing needs preparing before a turn.
    virtual bool skip_prepare() const;
    // Gets the connector ready (an MCP server starts); a failing connector keeps what it needs for
    // `skip_prepare` and `unavailable_note` itself.
    virtual ReadyTask prepare(ConnectorValues values) const;
    // Why the connector cannot be used now, or none.
    virtual std::optional<std::string> unavailable_note() const;
    // Problems of its manifest that arose after it was made (an MCP server's tool whose name another tool
    // holds), one line each for the connectors page; none by default.
    virtual std::vector<std::string> tool_problems() const;
};

}  // namespace brelin
