#include "core/screen_record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

std::expected<Screen, std::string> read(const char* json) {
    return screen_from_json(nlohmann::json::parse(json));
}

TEST(ScreenRecord, ReadsEachKind) {
    EXPECT_EQ(read(R"({"kind":"widget","id":"p-1","title":""})"), Screen(ScreenWidget{"p-1", ""}));
    EXPECT_EQ(read(R"({"kind":"text","text":"","extra":5})"), Screen(ScreenText{""}));
    EXPECT_EQ(read(R"({"url":" https://a.example/ ","kind":"url"})"),
              Screen(ScreenUrl{" https://a.example/ "}));
}

TEST(ScreenRecord, RefusalsNameTheProblem) {
    struct Case {
        const char* json;
        const char* error;
    };
    for (Case c : {
             Case{R"({"kind":"widget","id":"p-1"})", "missing field `title`"},
             Case{R"({"kind":"URL","url":"https://a.example/"})",
                  "unknown variant `URL`, expected one of `widget`, `text`, `url`"},
             Case{R"({"url":"https://a.example/"})", "missing field `kind`"},
             Case{R"({"kind":"url","url":5})", "invalid type: integer `5`, expected a string"},
             Case{R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
             Case{"null", "invalid type: null, expected internally tagged enum Screen"},
             Case{R"(["text","x"])", "invalid type: sequence, expected internally tagged enum Screen"},
         }) {
        auto got = read(c.json);
        ASSERT_FALSE(got) << c.json;
        EXPECT_EQ(got.error(), c.error) << c.json;
    }
}

}  // namespace
}  // namespace brelin
