/*
 * Pins the layout that format_script gives to a script, byte for byte. The table tests hold named
 * inputs beside their expected output and hand each row to check, which compares the whole text;
 * other tests split the output with lines_of to count or measure its lines. Generated input from
 * shapes.hpp covers what tables cannot: that no token is lost, that the output stays small, and
 * that its size and hash equal recorded numbers. The tests share helpers but no state. A
 * deliberate layout change shows in the tables and in the recorded numbers, so both need updating
 * together.
 */
#include "core/pretty/script.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/pretty/tests/shapes.hpp"

namespace brelin::pretty {
namespace {

// Leaves the prefix empty by default, so that check can pass the input alone.
std::string laid_out(std::string_view script, std::string_view prefix = "") {
    return format_script(script, prefix);
}

// The lines of a layout, each without its line feed.
std::vector<std::string> lines_of(std::string_view laid_out) {
    // An empty layout gives an empty list. Blank lines come out as empty strings, so the count of
    // entries equals the count of line feeds.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < laid_out.size()) {
        const std::size_t end = laid_out.find('\n', start);
        EXPECT_NE(end, std::string_view::npos) << "the last line has no line feed";
        // EXPECT_NE records the failure and carries on, so the loop has to stop by itself: npos +
        // 1 wraps to 0, and the search would start again at the first line without end.
        if (end == std::string_view::npos) break;
        lines.emplace_back(laid_out.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> format_lines(std::string_view script, std::string_view prefix) {
    return lines_of(format_script(script, prefix));
}

// Input and expected are std::string rather than pointers, because some rows are put together at
// run time around the 64-byte limit.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// The rows of a table share one EXPECT_EQ, so its source line does not tell them apart; the name
// and the input in the message do.
void check(const Case& c) {
    EXPECT_EQ(laid_out(c.input), c.expected) << c.name << "\ninput: " << c.input;
}

// The token before a slash decides its meaning. After a name, a number, ")" or "]" it divides and
// gets spaces; after return, typeof, a comma, "=", "&&" or "!" it opens a regular expression that
// is copied whole. In the last row no second slash follows on the line, so the slash is plain and
// the open parenthesis indents the next line.
TEST(FormatScript, DivisionAndRegularExpressions) {
    const Case cases[] = {
        {"division after operands", "a=b/c;d=4/2;e=(x)/2;f=y[0]/3;",
         "a = b / c;\nd = 4 / 2;\ne = (x) / 2;\nf = y[0] / 3;\n"},
        {"after return", "return/ab+c/g.test(s);", "return/ab+c/g.test(s);\n"},
        {"after typeof, comma, assignment, && and !",
         "x=typeof/re/;f(/a/,/b/);y=a&&/x/.test(z);if(!/q/i.test(s)){}",
         "x = typeof/re/;\nf(/a/, /b/);\ny = a && /x/.test(z);\nif (!/q/i.test(s)) {}\n"},
        {"slashes inside a class", "r=/[/]+/;", "r = /[/]+/;\n"},
        {"a regular expression cut by its line is a plain slash", "x=(/\nb)", "x = (/\n  b)\n"},
    };
    for (const auto& c : cases) check(c);
}

TEST(FormatScript, BracesBreakOnStatementsOrLength) {
    // One byte on each side of the limit: 64 bytes between the braces stay on one line and 65
    // break. In the row about blanks the 63 letters and two spaces make 65 bytes between the
    // braces, yet the block stays whole, because blanks are left out of the count.
    const std::string a63(63, 'a');
    const std::string a64(64, 'a');
    const Case cases[] = {
        {"short block", "if(a){b()}", "if (a) { b() }\n"},
        {"block with a statement", "if(a){b();}", "if (a) {\n  b();\n}\n"},
        {"object literal", "f({a:1,b:2})", "f({ a: 1, b: 2 })\n"},
        {"64 bytes stay on one line", "if(x){" + a64 + "}", "if (x) { " + a64 + " }\n"},
        {"65 bytes break", "if(x){" + a64 + "a}", "if (x) {\n  " + a64 + "a\n}\n"},
        {"blanks do not count", "if (x) { " + a63 + " }", "if (x) { " + a63 + " }\n"},
        {"empty braces stay closed", "function f(){}", "function f() {}\n"},
    };
    for (const auto& c : cases) check(c);
}

// A semicolon ends a line unless it sits in a for header or an else follows. A closing brace keeps
// else, catch, finally and the while of a do loop on its line, as it does punctuation such as ")"
// or ","; another word after a block starts a new line, while after an object literal it does not.
TEST(FormatScript, StatementsAndKeywords) {
    const Case cases[] = {
        {"for header keeps its semicolons", "for(let i=0;i<n;i++){s+=i;}",
         "for (let i = 0; i < n; i++) {\n  s += i;\n}\n"},
        {"if with else on one line", "if(a)b();else c();", "if (a) b(); else c();\n"},
        {"closing braces joined by keywords",
         "if(a){b();}else{c();}try{d();}catch(e){f();}finally{g();}do{h();}while(x);",
         "if (a) {\n  b();\n} else {\n  c();\n}\ntry {\n  d();\n} catch (e) {\n  f();\n} finally {\n  "
         "g();\n}\n"
         "do {\n  h();\n} while (x);\n"},
        {"closing braces followed by punctuation",
         "f(function(){a();});g(function(){a();},1);function k(){b();}k();",
         "f(function() {\n  a();\n});\ng(function() {\n  a();\n}, 1);\nfunction k() {\n  b();\n}\nk();\n"},
        {"a word after a block starts a line", "if(a){b()}c()", "if (a) { b() }\nc()\n"},
        {"a word after an object literal does not", "x={a:1}in y", "x = { a: 1 }in y\n"},
        {"switch and labels", "switch(x){case 1:y();break;default:z()} label:for(;;){}",
         "switch (x) {\n  case 1:y();\n  break;\n  default:z()\n}\nlabel:for (;;) {}\n"},
    };
    for (const auto& c : cases) check(c);
}

// A sign is unary when no operand stands before it, so it stays attached to what follows. The row
// with the optional chain separates "?." before a name from "?" before the number .5. In the last
// row 1e-5 is one number, but the e of 0x1e is a hexadecimal digit, so the minus after it is a
// subtraction.
TEST(FormatScript, OperatorsAndSpaces) {
    const Case cases[] = {
        {"unary and binary", "x=-1;y=a- -b;z=a*-2;w=!a;v=~b;u=a?-1:+2;q=i++ + ++j;",
         "x = -1;\ny = a - -b;\nz = a * -2;\nw = !a;\nv = ~b;\nu = a ? -1 : +2;\nq = i++ + ++j;\n"},
        {"spread, optional chaining and a number after ?", "const o={a:1},p={...o,b:2};obj?.prop;a?.5:1;",
         "const o = { a: 1 }, p = { ...o, b: 2 };\nobj?.prop;\na ? .5 : 1;\n"},
        {"arrow functions", "xs.map(x=>x*2);f=(a,b)=>{return a+b}",
         "xs.map(x => x * 2);\nf = (a, b) => { return a + b }\n"},
        {"conditional inside an object literal", "o={a:b?c:d,e:f}", "o = { a: b ? c : d, e: f }\n"},
        {"existing spaces are kept", "x  =  1 ;  y=2", "x  =  1 ;\ny = 2\n"},
        {"exponent numbers stay whole", "n=1e-5+2E+3-0x1e-1", "n = 1e-5 + 2E+3 - 0x1e - 1\n"},
    };
    for (const auto& c : cases) check(c);
}

// Past the limit an object literal puts each property on its own line, while the inner object,
// being short, stays whole.
TEST(FormatScript, LongObjectsBreakPerPropertyButCallsAndArraysDoNot) {
    check({"object",
           "const big={alpha:1,beta:\"two\",gamma:[3,4,5],delta:{x:1,y:2},epsilon:function(){return 5}};",
           "const big = {\n  alpha: 1,\n  beta: \"two\",\n  gamma: [3, 4, 5],\n  delta: { x: 1, y: 2 },\n"
           "  epsilon: function() { return 5 }\n};\n"});
    // Longer than the limit that breaks braces, to show that the limit does not apply to
    // parentheses.
    const std::string call =
        "call(aaaaaaaaaaaaaaa,bbbbbbbbbbbbbbbbbbbbb,ccccccccccccccccccccccc,dddddddddddddddddddd);";
    check({"call", call,
           "call(aaaaaaaaaaaaaaa, bbbbbbbbbbbbbbbbbbbbb, ccccccccccccccccccccccc, dddddddddddddddddddd);\n"});
    // The digits and commas between the brackets come to 74 bytes, and the array still stays on
    // one line.
    check({"array", "arr=[1111111111,2222222222,3333333333,4444444444,5555555555,6666666666,77777777];",
           "arr = [1111111111, 2222222222, 3333333333, 4444444444, 5555555555, 6666666666, 77777777];\n"});
}

// Blank lines at the start and the end are dropped, and a run between statements shrinks to one,
// which carries no prefix and so leaves no trailing spaces. CRLF counts as one line end.
TEST(FormatScript, BlankLinesAndPrefix) {
    EXPECT_EQ(format_script("\n\n\na;\n\n\n\nb;\r\n\r\n\n", "    "), "    a;\n\n    b;\n");
    // Without tokens nothing is written, not even a prefix or a line feed.
    EXPECT_TRUE(format_script("", "  ").empty());
    EXPECT_TRUE(format_script(" \n\t\n", "  ").empty());
    EXPECT_EQ(format_lines("if(a){\n  b();\n}", "> "),
              (std::vector<std::string>{"> if (a) {", ">   b();", "> }"}));
    // Appended to what the output already holds.
    std::string out = "<script>\n";
    // Two line starts of 2 bytes each take 4 of the 100 bytes, so the budget has no effect here;
    // the case is about appending to text that is already there.
    IndentBudget budget(100);
    format_script("a;\n\nb", "  ", budget, out);
    EXPECT_EQ(out, "<script>\n  a;\n\n  b\n");
}

// Strings, templates and names are copied as they stand, so no space goes around the "+" inside a
// template. A string that is never closed ends at its line and the layout resumes after it; a
// template that is never closed takes the rest of the script, semicolons and braces included.
TEST(FormatScript, TokensAreNeverChanged) {
    const Case cases[] = {
        {"nested templates", "x=`a${b+`c${d}`}e${ {f:1}.f }`;", "x = `a${b+`c${d}`}e${ {f:1}.f }`;\n"},
        {"unterminated string ends at its line", "y=\"open\nz=1;", "y = \"open\nz = 1;\n"},
        {"unterminated template runs to the end", "t=`a\n${b;c}", "t = `a\n${b;c}\n"},
        {"strings with braces and semicolons", "s='{;}'+\"a;b\"", "s = '{;}' + \"a;b\"\n"},
        {"unicode names", "const café=1;", "const café = 1;\n"},
    };
    for (const auto& c : cases) check(c);
}

// A line comment hides what follows on its line, so the line must end after it and nothing may be
// joined to it. That is why the break due at a semicolon waits for a comment right behind it. A
// block comment has its own end and goes with the code after it.
TEST(FormatScript, CommentsAtLineEnds) {
    check({"line comments stay", "a; // one\nif (x) { // two\nb(); // three\n}",
           "a; // one\nif (x) { // two\n  b(); // three\n}\n"});
    check({"line comment after a semicolon the layout breaks", "a();// note\nb();", "a(); // note\nb();\n"});
    check({"block comments move to the next line", "/* lead */ a(); /* mid */ b();",
           "/* lead */ a();\n/* mid */ b();\n"});
    check({"CRLF comment", "a; // c\r\nb;", "a; // c\nb;\n"});
}

// Without its partner a brace still indents the lines that follow, but it adds no break of its
// own. Stray closers cannot push the indentation below zero.
TEST(FormatScript, UnmatchedBracketsIndentButNeverBreak) {
    check({"open brace", "if (x) {\na;\nb;", "if (x) {\n  a;\n  b;\n"});
    check({"stray closers", "a);\n]b;\n}c;", "a);\n]b;\n}c;\n"});
}

// The outermost brace stands where a statement starts, so it is laid out as a block: it breaks for
// its length, but its properties share a line and get no space after the colon. Braces after a
// colon or a bracket are object literals and do get that space.
TEST(FormatScript, JsonDocument) {
    check(
        {"json",
         R"({"name":"demo","version":"1.0.0","dependencies":{"left-pad":"^1.3.0","react":"18"},"list":[{"a":1}]})",
         "{\n  \"name\":\"demo\", \"version\":\"1.0.0\", \"dependencies\":{ \"left-pad\": \"^1.3.0\", "
         "\"react\": "
         "\"18\" }, \"list\":[{ \"a\": 1 }]\n}\n"});
    check({"short json", R"({"a":1})", "{ \"a\":1 }\n"});
}

TEST(FormatScript, DeepNestingStaysBounded) {
    // 100,000 nested brackets: each pairs within reach, nothing overflows.
    const std::string deep = std::string(100000, '(') + "x" + std::string(100000, ')');
    // 200,001 bytes without a break or an added space.
    const auto lines = format_lines(deep, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], deep);

    // Brace after brace, each breaking: the indentation stops growing at 200 levels.
    std::string braces;
    for (int i = 0; i < 1000; ++i) braces += "{a;";
    const auto broken = format_lines(braces, "");
    ASSERT_FALSE(broken.empty());
    std::size_t widest = 0;
    for (const auto& line : broken) widest = std::max(widest, line.size());
    // 200 levels of two spaces make 400 bytes, which leaves 4 for the text of a line.
    EXPECT_LE(widest, 400u + 4u);

    // Templates nested past the limit run to the end of the script as one token.
    const auto nested = [](int depth) {
        // Depth 1 gives one template around x, then a semicolon, then y; on a second line.
        std::string t;
        for (int i = 0; i < depth; ++i) t += "`${";
        t += "x";
        for (int i = 0; i < depth; ++i) t += "}`";
        return t + ";\ny;";
    };
    // At the limit the template still ends where it should, leaving one line for it and one for y.
    EXPECT_EQ(format_lines(nested(200), "").size(), 2u);
    // One level deeper the token takes in everything after it, so the output is the input plus a
    // final line feed.
    EXPECT_EQ(format_script(nested(201), ""), nested(201) + "\n");
}

// Layouts as the writer that kept tables per token made them, where the two-pass writer works differently:
// the look past a ";" for "else", conditionals inside brackets, closers that pass unpaired openers.
TEST(FormatScript, LookAheadsAndUnpairedBracketsKeepTheirLayout) {
    // The break after a semicolon depends on whether the word else comes next, looking past blanks
    // and comments: elsewhere does not count, and neither does an else that could only lie inside
    // an unclosed comment. In the bracket rows a closer finds its opener across unpaired ones of
    // other kinds, so the brace pair around "(]" is still laid out as a block.
    const Case cases[] = {
        {"else after a block comment", "if(a)b();/* c */else c();", "if (a) b(); /* c */else c();\n"},
        {"else after a line comment", "if(a)b();// c\nelse c();", "if (a) b(); // c\nelse c();\n"},
        {"else after CRLF and blanks", "if(a)b();\r\n\t else{c();}", "if (a) b();\nelse {\n  c();\n}\n"},
        {"a word that starts with else", "if(a)b(); elsewhere();", "if (a) b();\nelsewhere();\n"},
        {"else after a block", "if(a){b();}else c();d();", "if (a) {\n  b();\n} else c();\nd();\n"},
        {"a comment that never closes", "if(a)b();/* open", "if (a) b();\n/* open\n"},
        {"else at the end", "if(a)b();else", "if (a) b(); else\n"},
        {"conditionals inside brackets", "x=a?(b?c:d):e;y={k:f?(g):h,m:1};",
         "x = a ? (b ? c : d) : e;\ny = { k: f ? (g) : h, m: 1 };\n"},
        {"conditionals around an object in an array", "o={a:[b?{c:1}:2],d:e?f:g}",
         "o = { a: [b ? { c: 1 } : 2], d: e ? f : g }\n"},
        {"closers that pass unpaired openers", "f({a:1,b:2});{(]}x;{[(}y;",
         "f({ a: 1, b: 2 });\n{ (] }\nx;\n{ [(}\ny;\n"},
        {"a block around unpaired openers", "{a;(b;[c;}d;e;", "{\n  a;\n  (b; [c;\n}\nd;\ne;\n"},
        {"slashes after closers", "a(/x/,b)/2;c=(d)/e/f;", "a(/x/, b) / 2;\nc = (d) / e / f;\n"},
        {"stray closers before else", "}}else{a;}", "}} else {\n  a;\n}\n"},
    };
    for (const auto& c : cases) check(c);
}

// Adds back the line feed that lines_of removed, giving the size of the whole layout without
// keeping it.
std::size_t laid_out_size(const std::vector<std::string>& lines) {
    std::size_t size = 0;
    for (const auto& line : lines) size += line.size() + 1;
    return size;
}

using shapes::repeated;

// A "[" opens a class in which a slash ends nothing, so each scan here runs to the end of the line
// and fails. In the second row the first slash therefore becomes punctuation, while "/(/a" further
// on is a complete expression with a flag. A failure holds for its own line: g(/a/) on the next
// one is unaffected.
TEST(FormatScript, SlashesThatFailAsRegularExpressionsStayPunctuation) {
    // Every "/" here may start a regular expression that its line never ends; a later one may still end
    // one ("/(/a" after the class that swallowed the first).
    const Case cases[] = {
        {"open classes", "(/[(/[(/[", "(/[(/[(/[\n"},
        {"a later slash ends one", "x=(/[/(/a/\ny", "x = (/[/(/a /\n  y\n"},
        {"an escaped slash in a failed scan", "f(/\\/[/)\ng(/a/)", "f(/\\ / [/)\ng(/a/)\n"},
    };
    for (const auto& c : cases) check(c);
    // A quarter of a megabyte of them is one line, unchanged.
    const std::string hostile = repeated("(/[", 1 << 18);
    // Scanning to the end of the line again from each of these slashes would take quadratic time.
    const auto lines = format_lines(hostile, "");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], hostile);
}

TEST(FormatScript, IndentationOfDeepNestingKeepsTheOutputSmall) {
    // Each brace on a line of its own, nested far past the indentation cap: without a budget every line
    // would carry up to 400 spaces and a prefix.
    const std::string braces = repeated("{\n", 1 << 18) + repeated("}\n", 1 << 18);
    // 131,072 opening and as many closing lines, two bytes each.
    const auto lines = format_lines(braces, "    ");
    EXPECT_EQ(lines.size(), braces.size() / 2);
    // This allows 16 bytes a line on average. Full starts of up to 404 bytes on 262,144 lines
    // would come to about 100 MB.
    EXPECT_LE(laid_out_size(lines), braces.size() * 8);
    // The start is laid out as usual, the rest comes without prefix and indentation, the text unchanged.
    EXPECT_EQ(lines[0], "    {");
    EXPECT_EQ(lines[1], "      {");
    // With budget left this line would carry the four spaces of the prefix.
    EXPECT_EQ(lines.back(), "}");
    std::string text;
    for (const auto& line : lines) {
        // Removes the line starts again, so that what remains can be compared with the input.
        const auto start = line.find_first_not_of(' ');
        text += line.substr(start == std::string::npos ? line.size() : start) + "\n";
    }
    EXPECT_EQ(text, braces);

    // The budget is counted in bytes of line starts; once a start does not fit, the rest is bare.
    IndentBudget budget(8);
    std::string out;
    format_script("if(a){\nb;\nc;\n}", "> ", budget, out);
    EXPECT_EQ(out, "> if (a) {\n>   b;\nc;\n}\n");
}

// Drops blanks inside strings and comments as well, so a comparison of two results covers the
// other bytes and their order, not the spacing.
std::string without_white_space(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
    }
    return out;
}

// Odd seeds run without a prefix and even ones with two spaces. Some scripts may hold nothing but
// blanks, hence the allowance for empty output.
TEST(FormatScript, RandomScriptsKeepEveryToken) {
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        const std::string script = shapes::random_script(seed, 200);
        const std::string out = format_script(script, seed % 2 ? "" : "  ");
        EXPECT_EQ(without_white_space(out), without_white_space(script)) << "seed " << seed;
        EXPECT_TRUE(out.empty() || out.ends_with('\n')) << "seed " << seed;
    }
}

// The layouts of the benchmark's shapes and of a few thousand random scripts, pinned by size and fingerprint
// as the line-by-line writer made them: a faster writer must write the same bytes.
TEST(FormatScript, BenchmarkShapesAndRandomScriptsKeepTheirLayout) {
    struct Shape {
        const char* name;
        std::string script;
        const char* prefix;
        std::size_t size;
        std::uint64_t fingerprint;
    };
    // The recorded numbers depend on the generators too: changing a chunk, a piece or the order of
    // pieces in shapes.hpp changes them. Some can be checked by hand: the slashes are 1,048,578
    // bytes of input, plus 4 for the prefix and 1 for the line feed, which makes 1,048,583. The
    // array may share its name with the namespace, since a name before "::" is not looked up among
    // variables.
    const Shape shapes[] = {
        {"minified", shapes::minified_script(1 << 20), "    ", 1583120, 0x595ae3dc68528fbc},
        {"nested brackets", shapes::nested_brackets(10000), "", 1528202, 0xbe15ab69f5382eba},
        {"deeper nested brackets", shapes::nested_brackets(100000), "", 5848202, 0x72bf650ce61cb31a},
        {"nested parentheses", shapes::nested_parentheses(100000), "", 200002, 0xd14e9da39f61c337},
        {"slashes", shapes::hostile_script(0), "    ", 1048583, 0x4163f30468886155},
        {"braces on lines", shapes::hostile_script(1), "    ", 6291080, 0x1d99c5858717a525},
        {"nested blocks", shapes::hostile_script(2), "    ", 7077708, 0xd28f23a24191a855},
    };
    for (const auto& shape : shapes) {
        const std::string out = format_script(shape.script, shape.prefix);
        EXPECT_EQ(out.size(), shape.size) << shape.name;
        EXPECT_EQ(shapes::fingerprint(out), shape.fingerprint) << shape.name;
    }
    std::uint64_t all = shapes::fingerprint("");
    std::size_t size = 0;
    for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
        const std::string out = format_script(shapes::random_script(seed, 200), seed % 2 ? "" : "  ");
        size += out.size();
        // Each hash starts from the previous one, so one number covers the 3000 layouts in order.
        // The "|" marks where a layout ends; without it, bytes moving from one layout to its
        // neighbour would go unnoticed.
        all = shapes::fingerprint("|", shapes::fingerprint(out, all));
    }
    EXPECT_EQ(size, 1209314u);
    EXPECT_EQ(all, 0xeaf3a6c579abfc30);
}

}  // namespace
}  // namespace brelin::pretty
