/*
 * Feeds whole and cut inputs to read_preview_input and compares the three fields it fills.
 */
#include "core/agent/preview_input.hpp"

#include <gtest/gtest.h>

namespace brelin::agent {
namespace {

// Some inputs stop inside a key, a string or an escape. A half-written escape is dropped and the
// text before it stays, as in "cut " with its space. A number as title and a quoted "true" as
// patch leave those fields at their defaults. The no-break space before "nbsp" is skipped like any
// white space.
TEST(PreviewInput, ReadsAnInputThatStopsAnywhere) {
    struct Case {
        std::string input;
        std::string code, title;
        bool patch;
    } cases[] = {
        {R"({"title": "Budget", "code": "root = Stack([a, b])\na = Te)", "root = Stack([a, b])\na = Te", "Budget",
         false},
        {R"(  {"code":"x = 1\"q\"","patch": true })", "x = 1\"q\"", "", true},
        {R"({"patch": "true", "code": "y"})", "y", "", false},
        {R"({"title": 7, "code": "z"})", "z", "", false},
        {R"({"tit)", "", "", false},
        {R"({"code": "caf\u00e9 \ud83d\ude00 \t")", "caf\u00e9 \U0001F600 \t", "", false},
        {R"({"code": "cut \u00)", "cut ", "", false},
        {R"({"code": "end\)", "end", "", false},
        {"no object", "", "", false},
        {"{\"code\":\u00a0\"nbsp\"}", "nbsp", "", false},
    };
    for (const Case& c : cases) {
        PreviewInput read = read_preview_input(c.input);
        EXPECT_EQ(read.code, c.code) << c.input;
        EXPECT_EQ(read.title, c.title) << c.input;
        EXPECT_EQ(read.patch, c.patch) << c.input;
    }
}

}  // namespace
}  // namespace brelin::agent
