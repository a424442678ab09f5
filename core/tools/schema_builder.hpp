#pragma once
// A small vocabulary for writing the built-in tool definitions so that each one reads like its table:
//   object_schema(required("path", text()), arg("encoding", text("Default utf8.").one_of({"utf8",
//   "base64"})))
// Used only by the catalogue sources; the schemas come out as nlohmann::json objects, whose members are
// written in ascending key order.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/llm/tool_def.hpp"

namespace brelin::tools::detail {

using nlohmann::json;

inline constexpr bool kEager = true;
inline constexpr bool kNotEager = false;

// One argument's schema, with the bounds a table may add to it.
class Schema {
  public:
    explicit Schema(json value) : value_(std::move(value)) {}

    Schema&& minimum(int bound) && { return set("minimum", bound); }
    Schema&& minimum(double bound) && { return set("minimum", bound); }
    Schema&& maximum(int bound) && { return set("maximum", bound); }
    Schema&& maximum(double bound) && { return set("maximum", bound); }
    Schema&& min_items(int count) && { return set("minItems", count); }
    Schema&& one_of(std::initializer_list<const char*> values) && {
        json list = json::array();
        for (const char* v : values) list.push_back(v);
        return set("enum", std::move(list));
    }

    json take() && { return std::move(value_); }

  private:
    template <class T>
    Schema&& set(const char* key, T&& v) {
        value_[key] = std::forward<T>(v);
        return std::move(*this);
    }
    json value_;
};

// A description of nullptr means the argument carries none.
Schema typed(const char* type, const char* description);
inline Schema text(const char* description = nullptr) {
    return typed("string", description);
}
inline Schema integer(const char* description = nullptr) {
    return typed("integer", description);
}
inline Schema number(const char* description = nullptr) {
    return typed("number", description);
}
inline Schema flag(const char* description = nullptr) {
    return typed("boolean", description);
}
// An object whose values are strings.
Schema string_map(const char* description = nullptr);
Schema string_list(const char* description = nullptr);
Schema object_list(const char* description, json item_schema);
inline Schema object_list(json item_schema) {
    return object_list(nullptr, std::move(item_schema));
}

struct Arg {
    const char* name;
    Schema schema;
    bool required;
};
inline Arg required(const char* name, Schema schema) {
    return {name, std::move(schema), true};
}
inline Arg arg(const char* name, Schema schema) {
    return {name, std::move(schema), false};
}

// `required` lists the required arguments in the order given and is left out when there are none.
json object_schema_of(Arg* args, std::size_t count, bool closed);

template <class... A>
json object_schema(A&&... args) {
    Arg list[] = {std::forward<A>(args)..., Arg{nullptr, Schema(json()), false}};
    return object_schema_of(list, sizeof...(A), false);
}
// The same with `additionalProperties` false: no argument beyond those listed.
template <class... A>
json closed_object_schema(A&&... args) {
    Arg list[] = {std::forward<A>(args)..., Arg{nullptr, Schema(json()), false}};
    return object_schema_of(list, sizeof...(A), true);
}

// Paragraphs joined by a run of `spaces` spaces: the model reads them as one line.
std::string paragraphs(int spaces, std::initializer_list<std::string_view> parts);

llm::ToolDef make_tool(const char* name, std::string description, bool eager, json input_schema);

}  // namespace brelin::tools::detail
