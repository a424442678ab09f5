#include "app/commands/guarded_args.hpp"

#include <gtest/gtest.h>

namespace brelin {
namespace {

CommandCall call_with(std::string_view args) {
    CommandCall call;
    call.name = "rename";
    call.args = Json::parse(args);
    return call;
}

// Refuses every token but "good" and counts how often it ran.
struct CountingGuard {
    int* runs;
    GuardResult operator()(std::string_view token) const {
        ++*runs;
        if (token == "good") return std::nullopt;
        return std::string("unauthorized");
    }
};

TEST(ReadGuarded, ReportsTokenThenArgumentsThenGuard) {
    struct Case {
        std::string_view args;
        std::string_view error;
        int guard_runs;
    };
    const Case cases[] = {
        {R"({})", "command rename missing required key token", 0},
        {R"({"token":"bad"})", "command rename missing required key id", 0},
        {R"({"token":"good","id":"a"})", "command rename missing required key count", 0},
        {R"({"token":"bad","id":7,"count":1})",
         "invalid args `id` for command `rename`: invalid type: integer `7`, expected a string", 0},
        {R"({"token":"bad","id":"a","count":1})", "unauthorized", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        CommandCall call = call_with(c.args);
        int runs = 0;
        auto args = read_guarded(call, CountingGuard{&runs}, call.text("id"), call.u64("count"));
        ASSERT_FALSE(args.has_value());
        EXPECT_EQ(args.error(), c.error);
        EXPECT_EQ(runs, c.guard_runs);
    }
}

TEST(ReadGuarded, AnswersTheArgumentsOnceThroughTheGuard) {
    CommandCall call = call_with(R"({"token":"good","id":"a","count":3})");
    int runs = 0;
    auto args = read_guarded(call, CountingGuard{&runs}, call.text("id"), call.u64("count"));
    ASSERT_TRUE(args.has_value()) << args.error();
    auto& [id, count] = *args;
    EXPECT_EQ(id, "a");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(runs, 1);

    CommandCall bare = call_with(R"({"token":"good"})");
    EXPECT_TRUE(read_guarded(bare, CountingGuard{&runs}).has_value());
}

}  // namespace
}  // namespace brelin
