/*
 * Tests parse from the outside, by handing it pages and comparing the serialised answer or the
 * error text. block wraps JSON in a script, parsed serves the cases that compare whole answers,
 * and error_of those that compare messages. Most cases sit in tables of input and expectation, and
 * the loops print the input when one fails.
 */
#include "core/shared/declaration.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelin::shared {
namespace {

// Inserts the JSON unescaped, so a "</script" inside it would end the block early.
std::string block(std::string_view json) {
    return "<script type=\"application/json\" id=\"brelin-shared\">" + std::string(json) + "</script>";
}

// Comparing text instead of JSON values also pins the order of names and fields. "none" stands for
// a page without a block.
std::string parsed(std::string_view page) {
    const auto answer = parse(page);
    return answer ? to_json_text(*answer) : "none";
}

// Gives "no error" both for an accepted block and for a page where none was found.
std::string error_of(std::string_view json) {
    const auto answer = parse(block(json));
    if (!answer || !answer->contains("error")) return "no error";
    return (*answer)["error"].get<std::string>();
}

TEST(SharedDeclaration, FindingTheBlock) {
    // Gives write alone, so a match with slots shows that the block was found and also completed:
    // public, 10 and 500 come from the defaults.
    const std::string decl = R"({"Slots":{"write":"owner"}})";
    const std::string slots =
        R"({"collections":{"Slots":{"write":"owner","read":"public","perVisitor":10,"max":500}}})";
    // The single-quoted script holds an empty object, which would give an error about naming no
    // collections; getting slots shows that the other block was read.
    const std::pair<std::string, std::string> cases[] = {
        {"<p>nothing shared</p>", "none"},
        {block(decl), slots},
        {"<SCRIPT TYPE=\"application/json\" ID=\"BRELIN-SHARED\">" + decl + "</SCRIPT>", slots},
        {"<script id=brelin-shared>" + decl + "</script>", slots},
        // The double-quoted spelling wins though the single-quoted one stands earlier.
        {"<script id='brelin-shared'>{}</script>" + block(decl), slots},
        // An id outside a script's opening tag: nothing, even when a script with it comes later.
        {"<script></script><div id=\"brelin-shared\">{}</div>" + block(decl), "none"},
        {"<div id=\"brelin-shared\">{}</div>", "none"},
        {"<script id=\"brelin-shared\"", "none"},
        {"<script id=\"brelin-shared\">{}", "none"},
        // The header of an app file is set aside: its prompt may mention the id.
        {"<!-- moxalt-app {\"title\":\"x\",\"prompt\":\"<script id=\\\"brelin-shared\\\">\"} -->\n<p>x</p>",
         "none"},
        {"\xEF\xBB\xBF <!-- moxalt-app {\"title\":\"x\"} -->\n" + block(decl), slots},
    };
    for (const auto& [page, expected] : cases) EXPECT_EQ(parsed(page), expected) << page;
}

// A value may be left out by omitting the field or by writing null, and a name may be written as a
// string or as {"owner":null}; the cases mix these in both forms. In the one that repeats "a", max
// is back at 500 instead of 1, which shows that the later entry replaces the earlier and is not
// merged with it.
TEST(SharedDeclaration, DefaultsFillEveryCollection) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":{}})", R"({"write":"visitors","read":"private","perVisitor":10,"max":500})"},
        {R"({"a":{"write":"owner"}})", R"({"write":"owner","read":"public","perVisitor":10,"max":500})"},
        {R"({"a":{"write":"members"}})", R"({"write":"members","read":"private","perVisitor":10,"max":500})"},
        {R"({"a":{"write":"members","read":"members"}})",
         R"({"write":"members","read":"members","perVisitor":10,"max":500})"},
        {R"({"a":["owner",null,null,3]})", R"({"write":"owner","read":"public","perVisitor":10,"max":3})"},
        {R"({"a":{"write":"owner","max":3}})",
         R"({"write":"owner","read":"public","perVisitor":10,"max":3})"},
        {R"({"a":{"write":{"owner":null},"read":null}})",
         R"({"write":"owner","read":"public","perVisitor":10,"max":500})"},
        {R"({"a":[{"members":null},{"members":null},1,2000]})",
         R"({"write":"members","read":"members","perVisitor":1,"max":2000})"},
        {R"({"a":{"perVisitor":100}})",
         R"({"write":"visitors","read":"private","perVisitor":100,"max":500})"},
        {R"({"a":{"max":1},"a":{"write":"owner"}})",
         R"({"write":"owner","read":"public","perVisitor":10,"max":500})"},
        {" \r\n\t{\"a\":{}}\n ", R"({"write":"visitors","read":"private","perVisitor":10,"max":500})"},
    };
    for (const auto& [json, expected] : cases) {
        EXPECT_EQ(parsed(block(json)), R"({"collections":{"a":)" + expected + "}}") << json;
    }
    // B is byte 0x42 and a is 0x61, so the order is B, a-1, b, whatever the order in the block.
    // Position 0 requires B to come first.
    EXPECT_EQ(parsed(block(R"({"b":{},"B":{},"a-1":{}})")).find(R"({"collections":{"B":)"), 0u);
}

TEST(SharedDeclaration, RulesAreCheckedInOrder) {
    std::string eleven = "{";
    // These names contain spaces and break the name rule too, so the message about the count shows
    // that the count is checked first.
    for (int i = 0; i < 11; ++i) eleven += (i ? "," : "") + ("\"bad name " + std::to_string(i) + "\":{}");
    eleven += "}";
    // The longest accepted name: with the y added it has 41 characters and is refused, while the
    // last expectation of this test accepts it bare.
    const std::string forty(40, 'x');
    // Where two collections are both at fault, the one first in byte order is reported: "a b"
    // before "b c", although it is written second.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "The brelin-shared block names no collections."},
        {eleven, "A page can have up to 10 shared collections."},
        {"{\"" + forty + "y\":{}}",
         "\u201c" + forty + "y\u201d is not a collection name: use letters, digits, _ and - (up to 40)."},
        {R"({"b c":{},"a b":{}})",
         "\u201ca b\u201d is not a collection name: use letters, digits, _ and - (up to 40)."},
        {"{\"\xC3\xA9t\xC3\xA9\":{}}",
         "\u201c\xC3\xA9t\xC3\xA9\u201d is not a collection name: use letters, digits, _ and - (up to 40)."},
        {R"({"a":{"read":"members"}})", "\u201ca\u201d: visitors cannot write what only members read."},
        {R"({"a":{"perVisitor":0}})", "perVisitor of \u201ca\u201d must be 1 to 100."},
        {R"({"a":{"perVisitor":101}})", "perVisitor of \u201ca\u201d must be 1 to 100."},
        {R"({"a":{"max":0}})", "max of \u201ca\u201d must be 1 to 2000."},
        {R"({"a":{"max":2001}})", "max of \u201ca\u201d must be 1 to 2000."},
        {R"({"b":{"max":0},"a":{"perVisitor":0}})", "perVisitor of \u201ca\u201d must be 1 to 100."},
    };
    for (const auto& [json, expected] : cases) EXPECT_EQ(error_of(json), expected) << json;
    EXPECT_EQ(error_of("{\"" + forty + "\":{}}"), "no error");
}

// Compares only a part of each message, as some of the wording comes from the JSON library. The
// common opening and a line number are required in each case.
TEST(SharedDeclaration, ReadingFaultsNameTheirPlace) {
    const std::string bad = "The brelin-shared block is not valid: ";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"a":{"Write":"owner"}})", "unknown field `Write`"},
        {R"({"a":{"limit":3}})", "unknown field `limit`"},
        {R"({"a":{"write":"Owner"}})", "unknown variant `Owner`"},
        {R"({"a":{"write":"owner","write":"owner"}})", "duplicate field `write`"},
        {R"({"a":{"perVisitor":-1}})", "-1 is not a whole number"},
        {R"({"a":{"perVisitor":1.5}})", "1.5 is not a whole number"},
        {R"({"a":{"max":4294967296}})", "4294967296 is not a whole number"},
        {R"({"a":{"max":"3"}})", "expected a number for `max`"},
        {R"({"a":{"write":{"owner":1}}})", "expected null"},
        {R"({"a":{"write":{"owner":null,"members":null}}})", "expected one name"},
        {R"({"a":["owner",null,null]})", "exactly four values"},
        {R"({"a":["owner",null,null,3,4]})", "exactly four values"},
        {R"({"a":3})", "expected a declaration"},
        {R"(["a"])", "expected an object of collections"},
        {"", "at line 1, column 1"},
        {R"({"a":{}} x)", "at line 1, column 10"},
        {"{\n\"a\":\n{\"write\":\n true}}", "at line 4, column"},
    };
    for (const auto& [json, part] : cases) {
        const std::string error = error_of(json);
        EXPECT_TRUE(error.starts_with(bad)) << json << ": " << error;
        EXPECT_NE(error.find(part), std::string::npos) << json << ": " << error;
        EXPECT_NE(error.find("line "), std::string::npos) << json << ": " << error;
    }
}

TEST(SharedDeclaration, DeepNestingIsRefusedWithoutDescending) {
    // 1 << 20 is 1,048,576 brackets. A fault at column 1 shows that reading stopped at the first
    // of them, before any depth was built up.
    const std::string brackets(1 << 20, '[');
    EXPECT_NE(error_of(brackets).find("at line 1, column 1"), std::string::npos)
        << error_of(brackets).substr(0, 200);
    // The first brace after "write": opens the name form; the second stands where a key has to be,
    // so the parser itself refuses it.
    const std::string inner = R"({"a":{"write":)" + std::string(1 << 20, '{');
    EXPECT_NE(error_of(inner).find("The brelin-shared block is not valid: "), std::string::npos);
}

}  // namespace
}  // namespace brelin::shared
