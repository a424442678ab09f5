#include "core/tools/schema_builder.hpp"

namespace brelin::tools::detail {

Schema typed(const char* type, const char* description) {
    json value = json::object();
    value["type"] = type;
    if (description != nullptr) value["description"] = description;
    return Schema(std::move(value));
}

Schema string_map(const char* description) {
    Schema schema = typed("object", description);
    json value = std::move(schema).take();
    value["additionalProperties"] = json{{"type", "string"}};
    return Schema(std::move(value));
}

Schema string_list(const char* description) {
    json value = typed("array", description).take();
    value["items"] = json{{"type", "string"}};
    return Schema(std::move(value));
}

Schema object_list(const char* description, json item_schema) {
    json value = typed("array", description).take();
    value["items"] = std::move(item_schema);
    return Schema(std::move(value));
}

json object_schema_of(Arg* args, std::size_t count, bool closed) {
    json schema = json::object();
    schema["type"] = "object";
    json properties = json::object();
    json required_names = json::array();
    for (std::size_t i = 0; i < count; ++i) {
        properties[args[i].name] = std::move(args[i].schema).take();
        if (args[i].required) required_names.push_back(args[i].name);
    }
    schema["properties"] = std::move(properties);
    if (!required_names.empty()) schema["required"] = std::move(required_names);
    if (closed) schema["additionalProperties"] = false;
    return schema;
}

std::string paragraphs(int spaces, std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        if (!out.empty()) out.append(static_cast<std::size_t>(spaces), ' ');
        out.append(part);
    }
    return out;
}

llm::ToolDef make_tool(const char* name, std::string description, bool eager, json input_schema) {
    llm::ToolDef def;
    def.name = name;
    def.description = std::move(description);
    def.parameters = std::move(input_schema);
    def.eager_input = eager;
    return def;
}

}  // namespace brelin::tools::detail
