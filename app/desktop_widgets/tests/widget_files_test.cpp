/*
 * Checks the readers and writers of two JSON files, the widget list and the app windows'
 * rectangles, against literal texts. The readers fail differently: the list reader answers a bad
 * file with an empty list, the window reader with nullopt. Each writer's text is compared exactly
 * and then read back, so that writer and reader cannot drift apart.
 */
#include "app/desktop_widgets/widget_files.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

struct WidgetsCase {
    const char* text;
    std::vector<SavedWidget> expected;
};

TEST(DesktopWidgetsFile, ReadsTheListAndForgivesOnlyRectangles) {
    const Rect r{10, -20, 300, 200};
    // A refused file and an empty list both come out as {}. The first refused text therefore
    // starts with a valid entry, which shows that one bad entry also drops the good ones before
    // it. The byte-order mark case is an ordinary literal because a raw string would not decode
    // the \x escapes.
    const WidgetsCase cases[] = {
        {R"([{"app_id":7,"x":10,"y":-20,"w":300,"h":200,"pinned":true}])", {{7, r, true}}},
        {" [ ] ", {}},
        // A partial rectangle only costs the widget its place.
        {R"([{"app_id":7,"x":1,"y":2,"w":3}])", {{7, std::nullopt, false}}},
        // A repeated rectangle field too.
        {R"([{"app_id":7,"x":1,"x":1,"y":2,"w":3,"h":4}])", {{7, std::nullopt, false}}},
        // Out of range: w is unsigned, x signed 32-bit.
        {R"([{"app_id":7,"x":1,"y":2,"w":-3,"h":4}])", {{7, std::nullopt, false}}},
        {R"([{"app_id":7,"x":2147483648,"y":2,"w":3,"h":4}])", {{7, std::nullopt, false}}},
        // Other keys are ignored; "pinned": false is accepted.
        {R"([{"app_id":7,"title":"Clock","pinned":false},{"app_id":9}])",
         {{7, std::nullopt, false}, {9, std::nullopt, false}}},
        // The same app twice gives two widgets.
        {R"([{"app_id":7},{"app_id":7}])", {{7, std::nullopt, false}, {7, std::nullopt, false}}},
        // The whole file counts as empty:
        {R"([{"app_id":7},{"x":1}])", {}},
        {R"([{"app_id":7,"pinned":"yes"}])", {}},
        {R"([{"app_id":7,"app_id":8}])", {}},
        {R"([{"app_id":7,"pinned":true,"pinned":true}])", {}},
        {R"([{"app_id":-7}])", {}},
        {R"([{"app_id":7.5}])", {}},
        {R"({"app_id":7})", {}},
        {R"([7])", {}},
        {R"([{"app_id":7},])", {}},
        {"\xEF\xBB\xBF[{\"app_id\":7}]", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_desktop_widgets(c.text), c.expected) << c.text;
}

TEST(DesktopWidgetsFile, WritesKeysInOrderAndReadsItsOwnText) {
    // The second widget has neither a place nor a pin. Both are left out of the text, and reading
    // must give the same defaults back.
    const std::vector<SavedWidget> widgets = {{7, Rect{1, -2, 420, 600}, true}, {9, std::nullopt, false}};
    const std::string text = desktop_widgets_text(widgets);
    EXPECT_EQ(text,
              "[\n  {\n    \"app_id\": 7,\n    \"x\": 1,\n    \"y\": -2,\n    \"w\": 420,\n    \"h\": 600,\n"
              "    \"pinned\": true\n  },\n  {\n    \"app_id\": 9\n  }\n]");
    EXPECT_EQ(parse_desktop_widgets(text), widgets);
    EXPECT_EQ(desktop_widgets_text({}), "[]");
}

struct AppWindowsCase {
    const char* text;
    std::optional<AppWindowRects> expected;
};

TEST(AppWindowsFile, ReadsObjectsAndArraysAndRefusesTheRest) {
    // Here nullopt means refused, while "{}" is a valid file that gives an empty map. The id
    // 18446744073709551616 is 2^64, one more than 64 bits can hold.
    const AppWindowsCase cases[] = {
        {R"({"12":[10,20,800,600]})", AppWindowRects{{12, Rect{10, 20, 800, 600}}}},
        {R"({"12":{"h":600,"w":800,"y":20,"x":10,"z":1}})", AppWindowRects{{12, Rect{10, 20, 800, 600}}}},
        // A later duplicate id counts, also when it is written differently.
        {R"({"12":[1,1,1,1],"012":[2,2,2,2]})", AppWindowRects{{12, Rect{2, 2, 2, 2}}}},
        {"{}", AppWindowRects{}},
        {R"({"x12":[1,2,3,4]})", std::nullopt},
        {R"({"-1":[1,2,3,4]})", std::nullopt},
        {R"({"18446744073709551616":[1,2,3,4]})", std::nullopt},
        {R"({"12":[1,2,3]})", std::nullopt},
        {R"({"12":[1,2,3,4,5]})", std::nullopt},
        {R"({"12":{"x":1,"y":2,"w":3}})", std::nullopt},
        {R"({"12":{"x":1,"x":1,"y":2,"w":3,"h":4}})", std::nullopt},
        {R"({"12":{"x":1,"y":2,"w":-3,"h":4}})", std::nullopt},
        {R"({"12":[1,2,3.5,4]})", std::nullopt},
        {R"([[1,2,3,4]])", std::nullopt},
        {R"({"12":[1,2,3,4]})"
         " trailing",
         std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_app_windows(c.text), c.expected) << c.text;
}

TEST(AppWindowsFile, WritesAscendingIdsAsObjects) {
    // The ids are given as 12, 3 to show that the output is ordered by number; ordered as text,
    // "12" would come before "3".
    const AppWindowRects rects{{12, Rect{10, 20, 800, 600}}, {3, Rect{-5, 0, 1, 2}}};
    const std::string text = app_windows_text(rects);
    EXPECT_EQ(text,
              "{\n  \"3\": {\n    \"x\": -5,\n    \"y\": 0,\n    \"w\": 1,\n    \"h\": 2\n  },\n"
              "  \"12\": {\n    \"x\": 10,\n    \"y\": 20,\n    \"w\": 800,\n    \"h\": 600\n  }\n}");
    EXPECT_EQ(parse_app_windows(text), rects);
    EXPECT_EQ(app_windows_text({}), "{}");
}

}  // namespace
}  // namespace brelin
