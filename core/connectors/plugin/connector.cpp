/*
 * Runs a compiled plugin as a connector: lists its tools, checks a call's arguments, sends the
 * tool's request and hands back the answer or an error text. A call looks the tool up by name,
 * passes check_plugin_arguments, and goes on to run_plugin_request, which fills the templates from
 * the saved settings and the arguments. The check has to come first, because rendering quietly
 * drops a query pair, header or body member whose argument is missing. Failures of the check and
 * of the request go through mask_secret_values, so a saved password is not repeated in them.
 */
#include "core/connectors/plugin/connector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/connectors/plugin/request.hpp"

namespace brelin {

namespace {

bool suits(const Json& value, ParamType type) {
    switch (type) {
        case ParamType::String:
            return value.is_string();
        case ParamType::Integer:
            return value.is_number_integer();  // written without a fraction or an exponent
        case ParamType::Number:
            return value.is_number();
        case ParamType::Boolean:
            return value.is_boolean();
    }
    return false;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

}  // namespace

const PluginTool* find_plugin_tool(const PluginSpec& plugin, std::string_view name) {
    // The pointer leads into plugin.tools, so it holds only while that list lives and stays
    // unchanged.
    auto found = std::ranges::find(plugin.tools, name, &PluginTool::name);
    return found == plugin.tools.end() ? nullptr : &*found;
}

std::optional<std::string> check_plugin_arguments(const PluginTool& tool, const Json& arguments) {
    // Null stands for a call without arguments; the required parameters are still checked below.
    if (!arguments.is_null() && !arguments.is_object())
        return std::string("Tool arguments must be an object.");
    if (arguments.is_object()) {
        // Every name before any type; members come in byte order of their names.
        for (const auto& [name, value] : arguments.items()) {
            // The value plays no part here, so an unknown name is refused even when it is given as
            // null.
            if (std::ranges::find(tool.params, name, &ParamSpec::name) != tool.params.end()) continue;
            std::vector<std::string> names;
            for (const ParamSpec& param : tool.params) names.push_back(param.name);
            return fmt::format("Unknown argument `{}`. This tool takes: {}.", name,
                               names.empty() ? std::string("none") : joined(names));
        }
    }
    for (const ParamSpec& param : tool.params) {
        // Stays null both for an absent argument and for one given as null, so a null never
        // satisfies a required parameter and is accepted for an optional one.
        const Json* value = nullptr;
        if (arguments.is_object())
            if (auto found = arguments.find(param.name); found != arguments.end() && !found->is_null())
                value = &*found;
        if (!value) {
            if (param.required) return fmt::format("Missing argument `{}`.", param.name);
            continue;
        }
        if (!suits(*value, param.type))
            return fmt::format("Argument `{}` must be a {}.", param.name, param_type_text(param.type));
        // get<std::string> throws on any other JSON kind, so a list of allowed values belongs only
        // on a String parameter; suits has by then proved the value a string.
        if (!param.values.empty() &&
            std::ranges::find(param.values, value->get<std::string>()) == param.values.end())
            return fmt::format("Argument `{}` must be one of: {}.", param.name, joined(param.values));
    }
    return std::nullopt;
}

std::vector<ConnectorTool> PluginConnector::tools() const {
    std::vector<ConnectorTool> out;
    out.reserve(spec_.tools.size());
    for (const PluginTool& tool : spec_.tools)
        out.push_back(ConnectorTool{tool.name, tool.title, tool.description, tool.schema, tool.access});
    return out;
}

JsonTask PluginConnector::call(std::string tool_name, ConnectorValues values, Json arguments) const {
    const PluginTool* tool = find_plugin_tool(spec_, tool_name);
    if (!tool) co_return std::unexpected(fmt::format("Unknown tool `{}`.", tool_name));
    if (auto bad = check_plugin_arguments(*tool, arguments))
        co_return std::unexpected(mask_secret_values(std::move(*bad), spec_.fields, values));
    // The request takes its inputs by reference. The context, values and arguments stay in this
    // coroutine's frame until the await ends, and the tool points into spec_, so the connector
    // itself must outlive the call.
    const TemplateContext context{spec_.fields, tool->params};
    auto result = co_await run_plugin_request(spec_, tool->request, context, values, arguments);
    if (!result)
        co_return std::unexpected(mask_secret_values(std::move(result.error()), spec_.fields, values));
    co_return std::move(*result);
}

TextTask PluginConnector::test(ConnectorValues values) const {
    if (!spec_.test) co_return std::string("Saved. This connector has no connection test.");
    // A test belongs to no tool, so its templates get the settings fields and an empty parameter
    // list.
    const TemplateContext context{spec_.fields, {}};
    const Json arguments;  // null
    auto result = co_await run_plugin_request(spec_, *spec_.test, context, values, arguments);
    if (!result)
        co_return std::unexpected(mask_secret_values(std::move(result.error()), spec_.fields, values));
    co_return fmt::format("{} answered.", spec_.name);
}

TextTask PluginConnector::test_connection(ConnectorValues values, std::string) const {
    return test(std::move(values));
}

std::optional<std::string> PluginConnector::describe_call(std::string_view tool_name,
                                                          const Json& arguments) const {
    const PluginTool* tool = find_plugin_tool(spec_, tool_name);
    // An unknown tool is shown under the name that was asked for, so the person still sees a
    // description.
    std::string text = tool ? tool->title : std::string(tool_name);
    text += "\nvia " + joined(spec_.allowed_hosts) + "\n\n";
    if (arguments.is_object() && !arguments.empty()) text += to_json_pretty(arguments);
    return text;
}

}  // namespace brelin
