/*
 * Checks how a screen record is read out of a command's arguments, in a required and in an
 * optional form. The tests build a call by hand, pass it straight to the reader and compare the
 * parsed value or the whole error text, so a change of wording in an error fails here too.
 */
#include "app/commands/screen_arg.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

CommandCall call_with(const char* args) {
    CommandCall call;
    call.name = "save_app";
    call.args = Json::parse(args);
    return call;
}

TEST(ScreenArg, RequiredRecordWithTheArgumentErrors) {
    EXPECT_EQ(screen_arg(call_with(R"({"screen":{"kind":"text","text":"hi"}})"), "screen"),
              Screen(ScreenText{"hi"}));
    EXPECT_EQ(screen_arg(call_with("{}"), "screen").error(), "command save_app missing required key screen");
    EXPECT_EQ(
        screen_arg(call_with(R"({"screen":null})"), "screen").error(),
        "invalid args `screen` for command `save_app`: invalid type: null, expected internally tagged enum "
        "Screen");
    // The kind is known here, so the error names the field that the variant lacks.
    EXPECT_EQ(screen_arg(call_with(R"({"screen":{"kind":"widget","id":"p"}})"), "screen").error(),
              "invalid args `screen` for command `save_app`: missing field `title`");
}

TEST(ScreenArg, OptionalRecordTakesNullAndAbsenceAsNothing) {
    EXPECT_EQ(optional_screen_arg(call_with("{}"), "screen").value(), std::nullopt);
    EXPECT_EQ(optional_screen_arg(call_with(R"({"screen":null})"), "screen").value(), std::nullopt);
    EXPECT_EQ(
        optional_screen_arg(call_with(R"({"screen":{"kind":"url","url":"https://a.example/"}})"), "screen")
            .value(),
        std::optional<Screen>(ScreenUrl{"https://a.example/"}));
    // The kind is matched by exact case. A record that is present but malformed stays an error in
    // the optional form.
    EXPECT_EQ(
        optional_screen_arg(call_with(R"({"screen":{"kind":"URL"}})"), "screen").error(),
        "invalid args `screen` for command `save_app`: unknown variant `URL`, expected one of `widget`, "
        "`text`, `url`");
}

}  // namespace
}  // namespace brelin
