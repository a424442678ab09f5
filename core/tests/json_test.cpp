#include "core/json.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <vector>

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

TEST(ParseJson, RefusesNestingPastTheBoundWithoutOverflowing) {
    auto nested = [](std::size_t levels, char open, char close) {
        return std::string(levels, open) + std::string(levels, close);
    };
    EXPECT_TRUE(parse_json(nested(kMaxJsonDepth, '[', ']')).has_value());
    for (std::size_t levels : {kMaxJsonDepth + 1, std::size_t{200000}}) {
        auto parsed = read_json(nested(levels, '[', ']'));
        ASSERT_FALSE(parsed.has_value());
        EXPECT_TRUE(parsed.error().too_deep);
        EXPECT_EQ(parsed.error().text, "nested more than 512 levels deep at line 1 column 513");
    }
    // Objects count as levels too, and strings holding brackets do not.
    std::string objects = "{\"k\":\"[[[{{\",\"v\":";
    for (int i = 0; i < 600; ++i) objects += "{\"a\":";
    auto deep_objects = read_json(objects + "1" + std::string(601, '}'));
    ASSERT_FALSE(deep_objects.has_value());
    EXPECT_EQ(deep_objects.error().text, "nested more than 512 levels deep at line 1 column 2573");
    // Any other bad input is not a depth failure.
    EXPECT_FALSE(read_json("[1,").error().too_deep);
}

TEST(ParseJson, RefusesARawNulWherever) {
    auto check = [](std::string_view text, const char* error) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), error);
    };
    using namespace std::string_view_literals;
    check("{\"a\":1}\0{\"a\":2}"sv, "trailing characters at line 1 column 8");
    check("{\"a\":1}  \0"sv, "trailing characters at line 1 column 10");
    check("{\"a\":\0 1}"sv, "unexpected NUL character at line 1 column 6");
    check("\0"sv, "unexpected NUL character at line 1 column 1");
    check("[\"a\0b\"]"sv, "unexpected NUL character at line 1 column 4");
    // An escaped NUL inside a string is a character like any other.
    auto escaped = parse_json(R"(["a\u0000b"])");
    ASSERT_TRUE(escaped.has_value());
    EXPECT_EQ((*escaped)[0].get<std::string>(), std::string("a\0b", 3));
}

TEST(ToJsonText, ReplacesInvalidUtf8InsteadOfThrowing) {
    Json value = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(to_json_text(value),
              "\"a\xEF\xBF\xBD"
              "b\"");
}

// The writer must stay byte for byte what nlohmann writes: pages, stored records and peers read this text.
std::string nlohmann_text(const OrderedJson& value) {
    return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

TEST(ToJsonText, WritesWhatNlohmannWrites) {
    const std::vector<std::string> texts = {
        "",
        "plain ascii, long enough to take the eight-byte road",
        "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f",
        std::string("nul \0 and \x01 \x1f \x7f", 17),
        "é ü ß — “quotes” 日本 😀 \xF4\x8F\xBF\xBF",
        "overlong \xC0\xAF and \xE0\x80\xAF",
        "surrogate \xED\xA0\x80 half",
        "past the end \xF4\x90\x80\x80",
        "cut \xE6\x97",
        "\xE6\x97",
        "stray continuation \x80\x80 twice",
        "12345678\xC3\xA9"
        "12345678\xFF",
    };
    for (const std::string& text : texts) {
        const OrderedJson value = text;
        EXPECT_EQ(to_json_text(value), nlohmann_text(value)) << text;
        EXPECT_EQ(to_json_text(Json(text)),
                  Json(text).dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
    }
    OrderedJson nested = OrderedJson::object();
    nested["z"] = OrderedJson::array({1, -2, 3.5, 1e300, 0.1, true, false, nullptr, 18446744073709551615ULL});
    nested["a\n\xFF"] = OrderedJson::object();
    nested["empty"] = OrderedJson::array();
    nested["deep"] = OrderedJson{{"k", OrderedJson::array({OrderedJson{{"x", "y\u2028"}}})}};
    EXPECT_EQ(to_json_text(nested), nlohmann_text(nested));
    const Json sorted =
        Json::parse(nlohmann_text(OrderedJson{{"b", 1}, {"a", OrderedJson::array({2.0, "c"})}}));
    EXPECT_EQ(to_json_text(sorted), sorted.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// Long runs are skipped eight bytes at a time: every byte that must be escaped, at every place of a word and
// of the tail, among plain and multi-byte neighbours, and its unescaped neighbours in value.
TEST(ToJsonText, EachEscapedByteIsFoundWhereverItStands) {
    std::vector<char> bytes;
    for (int c = 0; c < 0x20; ++c) bytes.push_back(static_cast<char>(c));
    for (char c : {'"', '\\', ' ', '!', '#', '[', ']', '\x7f'}) bytes.push_back(c);
    for (const std::string filler : {"abcdefghijklmnopqrstuvwx",
                                     "a\xC3\xA9"
                                     "bc\xC3\xA9"
                                     "de\xC3\xA9"
                                     "fg\xC3\xA9"
                                     "hi\xC3\xA9"
                                     "jk"}) {
        for (std::size_t length = 1; length <= filler.size(); ++length) {
            for (std::size_t at = 0; at < length; ++at) {
                for (char c : bytes) {
                    std::string text = filler.substr(0, length);
                    if (static_cast<unsigned char>(text[at]) >= 0x80) continue;  // keep the filler UTF-8
                    text[at] = c;
                    const Json value = text;
                    ASSERT_EQ(to_json_text(value),
                              value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace))
                        << ::testing::PrintToString(text);
                }
            }
        }
    }
}

TEST(ToJsonText, RandomBytesAreWrittenAsNlohmannWritesThem) {
    std::mt19937 random(7);
    // Bytes biased to the edges of UTF-8's table, so that valid and broken sequences both come up often.
    const std::vector<unsigned char> pool = {'a',  ' ',  '"',  '\\', 0x00, 0x1F, 0x7F, 0x80,
                                             0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xDF,
                                             0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 5000; ++round) {
        std::string text(random() % 24, ' ');
        for (char& c : text) c = static_cast<char>(pool[random() % pool.size()]);
        const OrderedJson value = OrderedJson::array({text, OrderedJson{{text, text}}});
        ASSERT_EQ(to_json_text(value), nlohmann_text(value)) << ::testing::PrintToString(text);
    }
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
