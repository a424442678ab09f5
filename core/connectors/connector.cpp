/*
 * Supplies the optional half of the connector interface, so an implementation with one set of
 * values and nothing to prepare can leave these methods alone. The defaults fit together: one
 * unnamed connection carries all the values, selecting a connection gives those values back
 * whatever the arguments say, and testing a named connection runs the plain test.
 */
#include "core/connectors/connector.hpp"

namespace brelin {

std::string_view field_kind_text(FieldKind kind) {
    switch (kind) {
        case FieldKind::Text:
            return "text";
        case FieldKind::Number:
            return "number";
        case FieldKind::Password:
            return "password";
        case FieldKind::Select:
            return "select";
        case FieldKind::Bool:
            return "bool";
    }
    // Reached only by a value outside the enumeration, as each enumerator returns inside the
    // switch.
    return "text";
}

llm::ToolDef model_tool_def(const ConnectorTool& tool) {
    llm::ToolDef def;
    def.name = tool.name;
    def.description = tool.description;
    def.parameters = tool.schema;
    return def;
}

void Connector::on_values(ConnectorValues&) const {}

std::optional<std::string> Connector::check(const ConnectorValues&) const {
    return std::nullopt;
}

// The default stores the new text as given. An override can use the current value to merge with
// it, or return an error to refuse the change.
std::expected<std::string, std::string> Connector::store_secret(std::string_view,
                                                                const std::optional<std::string>&, bool,
                                                                std::string value) const {
    return value;
}

std::vector<std::string> Connector::secret_keys(ConnectorValues&) const {
    return {};
}

std::vector<Connection> Connector::connections(const ConnectorValues& values) const {
    return {Connection{std::string(), values}};
}

ConnectorValues Connector::select_connection(const ConnectorValues& values, const Json&) const {
    return values;
}

std::optional<std::string> Connector::connections_note(const ConnectorValues&) const {
    return std::nullopt;
}

TextTask Connector::test_connection(ConnectorValues values, std::string) const {
    co_return co_await test(std::move(values));
}

bool Connector::skips_approval(const ConnectorValues&, std::string_view, ToolAccess, const Json&) const {
    return false;
}

std::optional<PluginInfo> Connector::plugin_info() const {
    return std::nullopt;
}

// Pairs with the default `prepare`, which succeeds at once. A connector with real work in
// `prepare` must override this as well, or it reports that nothing needs preparing.
bool Connector::skip_prepare() const {
    return true;
}

ReadyTask Connector::prepare(ConnectorValues) const {
    co_return std::expected<void, std::string>();
}

std::optional<std::string> Connector::unavailable_note() const {
    return std::nullopt;
}

std::string tool_name_taken_text(std::string_view name, std::string_view owner) {
    return "The tool `" + std::string(name) + "` is already a tool of " + std::string(owner) +
           "; each connector's tools need names of their own.";
}

std::vector<std::string> Connector::tool_problems() const {
    return {};
}

}  // namespace brelin
