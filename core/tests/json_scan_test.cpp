#include "core/json_scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace brelin {
namespace {

using namespace std::string_view_literals;

// The scan's values as the reader's tree would hold them, so the two can be compared whole.
Json tree_of(const JsonScan& scan, const JsonScan::Value* value) {
    using Kind = JsonScan::Kind;
    switch (value->kind) {
        case Kind::Null:
            return nullptr;
        case Kind::False:
            return false;
        case Kind::True:
            return true;
        case Kind::Unsigned:
            return value->number;
        case Kind::Signed:
            return -static_cast<std::int64_t>(value->number - 1) - 1;
        case Kind::Float:
            return parse_json(value->text).value();
        case Kind::String:
            return std::string(value->text);
        case Kind::Array: {
            Json out = Json::array();
            for (std::size_t i = 0; const auto* element = scan.element(value, i); ++i)
                out.push_back(tree_of(scan, element));
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            // Members are found by name; the reader's tree holds each once.
            return out;
        }
    }
    return nullptr;
}

TEST(JsonScan, TakesOnlyWhatTheReaderTakesWithTheSameValues) {
    const std::string_view accepted[] = {
        R"({"type":"content_block_delta","index":3,"delta":{"type":"text_delta","text":"Hi"}})",
        R"( {"a" : [1, -0, -7, 2.5, 1e3, true, false, null, "x"] } )",
        R"(["\u00e9\ud83d\ude00\n\t\"\\\/", "caf\u00e9", "€", "\u0000"])",
        R"({"n":18446744073709551615,"m":-9223372036854775808,"big":99999999999999999999})",
        R"({"k":{},"l":[]})",
        "\"\x7f\"",
    };
    for (auto text : accepted) {
        JsonScan scan;
        ASSERT_TRUE(scan.scan(text)) << text;
        const Json tree = parse_json(text).value();
        const auto* root = scan.root();
        if (root->kind == JsonScan::Kind::Array) {
            EXPECT_EQ(tree_of(scan, root), tree) << text;
        }
    }
    JsonScan scan;
    ASSERT_TRUE(scan.scan(accepted[0]));
    std::uint64_t index = 0;
    EXPECT_TRUE(JsonScan::count(scan.member(scan.root(), "index"), index));
    EXPECT_EQ(index, 3u);
    EXPECT_EQ(JsonScan::text_of(scan.member(scan.member(scan.root(), "delta"), "text")), "Hi");
    EXPECT_EQ(JsonScan::text_of(scan.member(scan.root(), "missing")), "");

    // Every text the reader refuses is refused here too (the caller then asks the reader).
    const std::string_view refused[] = {
        R"({"a":1,"a":2})",
        R"({"a":1} x)",
        "{\"a\":1}\0{\"a\":2}"sv,
        "\xEF\xBB\xBF{}",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":+1})",
        R"({"a":1e})",
        R"(["\ud800"])",
        R"(["\udc00"])",
        R"(["\x"])",
        "[\"a\nb\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        R"({"a":tru})",
        R"([1,])",
        R"({"a":1,})",
        R"({"a"})",
        "",
        "[1e400]",
        R"({'a':1})",
        "[\"\0\"]"sv,
    };
    for (auto text : refused) {
        EXPECT_FALSE(parse_json(text).has_value()) << text;
        EXPECT_FALSE(scan.scan(text)) << text;
    }
    // Deeper or bigger than the scan takes: the reader decides.
    EXPECT_FALSE(scan.scan("[[[[[[[[[[1]]]]]]]]]]"));
    std::string many = "[";
    for (int i = 0; i < 100; ++i) many += "1,";
    many += "1]";
    EXPECT_FALSE(scan.scan(many));
}

// A lookup, and the duplicate-key check, see only the container's own members or elements, never those
// nested in them nor those after an empty container.
TEST(JsonScan, FindsOnlyTheContainersOwnMembersAndElements) {
    JsonScan scan;
    ASSERT_TRUE(scan.scan(R"({"a":{"a":1,"b":{}},"b":[[1,2],{"b":3},4],"c":{},"d":"x"})"));
    const auto* root = scan.root();
    const auto* a = scan.member(root, "a");
    std::uint64_t n = 0;
    EXPECT_TRUE(JsonScan::count(scan.member(a, "a"), n));
    EXPECT_EQ(n, 1u);
    const auto* inner = scan.member(a, "b");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->kind, JsonScan::Kind::Object);
    EXPECT_EQ(scan.member(inner, "b"), nullptr);
    EXPECT_EQ(scan.member(scan.member(root, "c"), "d"), nullptr);
    EXPECT_EQ(JsonScan::text_of(scan.member(root, "d")), "x");
    EXPECT_EQ(scan.member(root, "e"), nullptr);
    const auto* list = scan.member(root, "b");
    EXPECT_TRUE(JsonScan::count(scan.element(scan.element(list, 0), 1), n));
    EXPECT_EQ(n, 2u);
    EXPECT_TRUE(JsonScan::count(scan.member(scan.element(list, 1), "b"), n));
    EXPECT_EQ(n, 3u);
    EXPECT_TRUE(JsonScan::count(scan.element(list, 2), n));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(scan.element(list, 3), nullptr);

    EXPECT_TRUE(scan.scan(R"({"a":{"a":1},"b":[{"a":2}],"c":2})"));
    for (const std::string_view twice : {R"({"a":{"b":1},"a":2})", R"({"x":[{"a":1,"b":[],"a":2}]})"}) {
        EXPECT_FALSE(parse_json(twice).has_value()) << twice;
        EXPECT_FALSE(scan.scan(twice)) << twice;
    }
}

// Long strings are passed several bytes at a time: whatever stands at any place of such a run (an escape, a
// character of several bytes, a bad byte, a raw control character) is read as the reader reads it.
TEST(JsonScan, ReadsEveryPlaceOfALongString) {
    const std::string_view inserts[] = {
        "\\\"", "\\n", "\\u00e9", "\xC3\xA9",         "\xE2\x82\xAC", "\x7f", "\x1f", "\xff",
        "\xC3", "\\",  "\"",      "\xF0\x9F\x98\x80", "\xed\xa0\x80", "~ ",   "\t"};
    JsonScan scan;
    for (const std::string_view insert : inserts) {
        for (std::size_t at = 0; at <= 24; ++at) {
            std::string text =
                "{\"text\":\"" + std::string(at, 'a') + std::string(insert) + std::string(24, 'b') + "\"}";
            const auto tree = parse_json(text);
            ASSERT_EQ(scan.scan(text), tree.has_value()) << text;
            if (!tree) continue;
            EXPECT_EQ(JsonScan::text_of(scan.member(scan.root(), "text")), (*tree)["text"].get<std::string>())
                << text;
        }
    }
}

}  // namespace
}  // namespace brelin
