// The program's lane for IPC calls: every call runs on the ordered strand in the order it came, none on the
// thread that delivers it (the GTK thread in the program).
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/ipc/ipc_entry.hpp"
#include "app/tests/test_app.hpp"

namespace brelin {
namespace {

using testing::kTestToken;
using testing::TestApp;

// A strand the test runs by hand: work waits until the test lets it through, in order.
struct HandStrand {
    std::deque<std::function<void()>> queued;
    TaskSpawner spawner() {
        return [this](std::function<void()> work) { queued.push_back(std::move(work)); };
    }
    void run_all() {
        while (!queued.empty()) {
            auto work = std::move(queued.front());
            queued.pop_front();
            work();
        }
    }
};

struct LaneTest : ::testing::Test {
    TestApp app;
    HandStrand strand;
    IpcLane lane{strand.spawner(), *app.dispatcher};
    std::vector<std::string> answers;  // in the order they came: "<command>: <answer or error>"

    void deliver(const std::string& command, OrderedJson args = OrderedJson::object()) {
        args["token"] = std::string(kTestToken);
        lane.deliver(app.state.get(), IpcRequest{command, to_json_text(args), {}, "main", "app://localhost"},
                     [this, command](IpcAnswer answer) {
                         answers.push_back(command + ": " + (answer ? *answer : "error " + answer.error()));
                     });
    }
    std::optional<OrderedJson> status_answer(std::size_t index) const {
        const std::string prefix = "get_status: ";
        if (index >= answers.size() || !answers[index].starts_with(prefix)) return std::nullopt;
        return parse_json_ordered(answers[index].substr(prefix.size())).value_or(OrderedJson());
    }
};

TEST_F(LaneTest, EveryCallGoesToTheStrandEvenWhenItIsIdle) {
    for (const char* command : {"get_status", "no_such_command", "get_settings", "set_multitask"}) {
        deliver(command, {{"enabled", true}});
        EXPECT_TRUE(answers.empty()) << command << " ran on the delivering thread";
    }
    EXPECT_EQ(strand.queued.size(), 4u);
    strand.run_all();
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[1], "no_such_command: error Command no_such_command not found");
}

// A status asked right after a change sees the change: calls are answered in the order they came.
TEST_F(LaneTest, AStatusBehindAChangeSeesIt) {
    deliver("set_multitask", {{"enabled", false}});
    deliver("get_status");
    ASSERT_EQ(strand.queued.size(), 2u);
    strand.run_all();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].starts_with("set_multitask: {")) << answers[0];
    ASSERT_TRUE(status_answer(1).has_value()) << answers[1];
    EXPECT_EQ((*status_answer(1))["multitask"], false);
}

}  // namespace
}  // namespace brelin
