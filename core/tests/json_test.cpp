#include "core/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

struct BadCase {
    const char* text;
    const char* error;
};

TEST(ParseJson, RefusesWithClearTexts) {
    const BadCase cases[] = {
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
        {"{\"x\":{\"k\":[1],\"k\":2}}", "duplicate field `k`"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"a\":\n[1,", "EOF while parsing a value at line 2 column 3"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        ASSERT_FALSE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed.error(), c.error) << c.text;
    }
    auto trailing = parse_json("{} x");
    ASSERT_FALSE(trailing.has_value());
    EXPECT_NE(trailing.error().find("line 1"), std::string::npos) << trailing.error();
}

TEST(ParseJson, ReadsNestedValuesAndKeepsOrderWhenAsked) {
    auto parsed = parse_json_ordered(" {\"b\":1,\"a\":[true,null,\"s\",1.5,{\"z\":{}}]} ");
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(to_json_text(*parsed), R"({"b":1,"a":[true,null,"s",1.5,{"z":{}}]})");
    auto sorted = parse_json(R"({"b":1,"a":2})");
    ASSERT_TRUE(sorted.has_value());
    EXPECT_EQ(to_json_text(*sorted), R"({"a":2,"b":1})");
}

TEST(ParseJson, DeepNestingDoesNotOverflow) {
    std::string deep(200000, '[');
    deep.append(200000, ']');
    auto parsed = parse_json(deep);
    EXPECT_TRUE(parsed.has_value());
}

TEST(ToJsonText, ReplacesInvalidUtf8InsteadOfThrowing) {
    Json value = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(to_json_text(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

TEST(FieldAccess, NamesMissingAndMistypedFields) {
    Json object = {{"name", "x"}, {"size", 5}, {"flag", nullptr}};
    EXPECT_EQ(get_string(object, "name").value(), "x");
    EXPECT_EQ(get_i64(object, "size").value(), 5);
    EXPECT_EQ(get_string(object, "size").error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(get_string(object, "missing").error(), "missing field `missing`");
    EXPECT_EQ(get_i64(object, "name").error(), "invalid type: string \"x\", expected i64");
    EXPECT_FALSE(optional_bool(object, "flag").value().has_value());
    EXPECT_EQ(describe_value(Json::array()), "sequence");
}

}  // namespace
}  // namespace brelin
