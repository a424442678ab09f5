// The window commands and open_from_cache through the real IPC entry, with a recording fake of what they use
// of the agent turns and the app frames (pages by id, events, shown apps) and a real library file.

#include <gtest/gtest.h>

#include <future>

#include "app/approval/cancel.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/state/ended_host_page.hpp"
#include "app/state/state.hpp"
#include "app/tests/counting_store.hpp"
#include "app/tests/fake_screen.hpp"
#include "app/tests/test_app.hpp"
#include "core/async/answer_slot.hpp"
#include "core/async/runtime.hpp"
#include "core/screen.hpp"

namespace brelin {
namespace {

using testing::Event;
using testing::FakeScreen;
using testing::TestApp;

// Runs the window commands and open_from_cache by name against one AppState whose services point
// at a FakeScreen and a real Runtime. A test first puts a task into the state it needs by editing
// its conversation under the task lock, then sends the command with the token added to its
// arguments. It then checks four traces: the answer or error text, the events the screen recorded,
// the number of saves, and the conversation left behind. Arranging, commands and checks share the
// same task locks, so a lock a test takes itself must be released before the next snapshot or the
// next command that should succeed.
class WindowCommands : public ::testing::Test {
  protected:
    // The members are already built when this body runs. It moves the state out of `app` and
    // straight back in through use_state, so the default state and one made by a test are wired
    // the same way.
    WindowCommands() { use_state(std::move(app.state)); }

    // Puts the fake and the runtime into the state's services and makes the dispatcher over them.
    void use_state(std::unique_ptr<AppState> state) {
        // The old dispatcher's commands were registered with the services inside the old state, so
        // it goes before that state is replaced.
        app.dispatcher.reset();
        app.state = std::move(state);
        app.state->services.screen = screen;
        app.state->services.runtime = runtime.get();
        CommandRegistry registry;
        register_all_commands(registry, app.state->services);
        // The second argument runs handed-over work at once on the calling thread, with no queue
        // in between.
        auto made = Dispatcher::create(std::move(registry), [](std::function<void()> work) { work(); });
        EXPECT_TRUE(made) << (made ? "" : made.error());
        app.dispatcher = std::move(*made);
    }

    // For commands whose answer is there when the call returns. open_from_cache goes through
    // call_task, because its answer arrives through a callback.
    testing::Answer call(std::string name, OrderedJson args) {
        return app.call_with_token(std::move(name), args);
    }

    // Calls a command that answers later; waits for its answer.
    IpcAnswer call_task(std::string name, OrderedJson args) {
        args["token"] = std::string(testing::kTestToken);
        // A std::promise can only be moved, so the shared pointer keeps the callback copyable and
        // keeps the promise alive until the callback has run.
        auto answer = std::make_shared<std::promise<IpcAnswer>>();
        auto future = answer->get_future();
        ipc_entry(*app.dispatcher, app.state.get(),
                  IpcRequest{std::move(name), to_json_text(args), {}, "main", "app://localhost"},
                  [answer](IpcAnswer a) { answer->set_value(std::move(a)); });
        EXPECT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return future.get();
    }

    // Also used for numbers no command has touched yet: a test may begin by arranging task 2
    // before anything else has mentioned it.
    std::shared_ptr<TaskState> task(std::uint64_t number) { return task_state(*app.state, number); }

    // Runs `body` on task `number`'s conversation under its lock.
    template <typename Body>
    void with_conversation(std::uint64_t number, Body&& body) {
        auto entry = task(number);
        // try_lock fails the test at once where waiting for a lock the test itself holds would
        // hang it. On failure ASSERT_TRUE leaves only this helper: `body` is skipped and the
        // caller goes on, so snapshot then returns an empty Conversation.
        auto held = entry->task_lock.try_lock();
        ASSERT_TRUE(held);
        body(entry->conversation(*held));
    }

    // Returns a copy so that checks read it with the lock already released; a lock kept through
    // the checks would make the next command answer busy.
    Conversation snapshot(std::uint64_t number) {
        Conversation copy;
        with_conversation(number, [&](Conversation& c) { copy = c; });
        return copy;
    }

    // Gives task `number` a screen of `count` extra app windows and a conversation that has begun.
    void fill(std::uint64_t number, std::uint32_t count, bool talked = true) {
        // Window n gets the title "App n" and the page "<p>n". With count 2 the tree becomes
        // right[33% 0, 33% 1, 34% 2], the starting point for the layouts expected in the tests
        // below.
        with_conversation(number, [&](Conversation& c) {
            for (std::uint32_t n = 1; n <= count; ++n)
                ASSERT_TRUE(show_in_window(
                    c.windows, n, Window{"App " + std::to_string(n), "<p>" + std::to_string(n), false},
                    std::nullopt, 4));
            // The id 5 is set by hand with no matching insert into the library, so a check for {5,
            // "Main"} shows that a command left the current app alone or carried it along
            // unchanged.
            c.current_app = CurrentApp{5, "Main"};
            if (talked)
                c.messages.push_back(
                    llm::ChatMessage{llm::MessageRole::User, {llm::AnswerBlock::text("hi")}});
        });
    }

    // Gives an empty string both when there are no messages and when the last one opens with
    // something other than text, such as a tool call. `text` points into `c`, so the copy has to
    // stay alive until the return.
    std::string last_message_text(std::uint64_t number) {
        Conversation c = snapshot(number);
        if (c.messages.empty()) return {};
        const auto* text = c.messages.back().content.front().get_if<llm::AnswerBlock::Text>();
        return text ? text->text : std::string();
    }

    // Members are destroyed in reverse order: `app` with its dispatcher and state goes first, then
    // the screen, then the runtime. The services hold the runtime as a plain pointer, so it must
    // stay declared ahead of `app`.
    std::unique_ptr<Runtime> runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    std::shared_ptr<FakeScreen> screen = std::make_shared<FakeScreen>();
    TestApp app;
};

// OrderedJson keeps the order in which keys are inserted, so the arguments are sent as written in
// the test. A repeated key would overwrite the earlier value.
OrderedJson args(std::initializer_list<std::pair<const char*, OrderedJson>> entries) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [key, value] : entries) out[key] = value;
    return out;
}

// `beside` is a window number, where 0 is the app itself, and `side` is the text form the commands
// read, "right" or "below" in these tests.
OrderedJson place(std::uint32_t beside, const char* side) {
    return args({{"beside", beside}, {"side", side}});
}

TEST_F(WindowCommands, AddWindowOnAFreshTask) {
    auto answer = call("add_window", args({{"task", 1}, {"place", place(0, "right")}}));
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The answer is the number of the new window. Window 0 is the app, so the first added window
    // is 1.
    EXPECT_EQ(answer.json(), OrderedJson(1));
    auto events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "agent://split");
    OrderedJson split = events[0].payload;
    // The page id is made during the call, so it is read from the event and spliced into the
    // expected text. Comparing the whole text also pins the order of the fields.
    const std::string id = split["id"].get<std::string>();
    EXPECT_EQ(to_json_text(split),
              R"({"columns":4,"tree":{"split":"right","sizes":[50,50],"children":[0,1]},)"
              R"("pending":null,"index":1,"id":")" +
                  id + R"(","title":"Window 1","task":1})");
    EXPECT_EQ(screen->find_widget_page(id), placeholder_page("Window 1"));
    EXPECT_EQ(screen->saves(), 0);
    EXPECT_TRUE(snapshot(1).messages.empty()) << "no note in a conversation that has not begun";

    // Only windows 0 and 1 exist by now, so a place beside window 3 is refused.
    EXPECT_EQ(call("add_window", args({{"task", 1}, {"place", place(3, "right")}})).error(),
              "That window is no longer on screen.");
}

TEST_F(WindowCommands, NotesTellTheModelInABegunConversation) {
    fill(1, 1);
    // A name is set first so that the check at the end can show that adding a window clears it.
    with_conversation(1, [](Conversation& c) { c.layout_name = "Desk"; });
    ASSERT_TRUE(call("add_window", args({{"task", 1}, {"place", place(1, "below")}})).ok());
    // Before the call the tree is right[50% 0, 50% 1]. Placing the new window below window 1
    // splits only that half, giving down[50% 1, 50% 2], while window 0 keeps its 50%.
    EXPECT_EQ(
        last_message_text(1),
        "(I added an empty window 2 below window 1. 3 windows (0 is the app), tiled as right[50% 0, 50% "
        "down[50% 1, 50% 2]].)");
    EXPECT_EQ(snapshot(1).layout_name, std::nullopt);
}

TEST_F(WindowCommands, EveryCommandAnswersBusyWhileTheScreenIsHeld) {
    fill(1, 2);
    const std::string widget = screen->register_widget_page(2, "<p>aside");
    // Holding the task lock stands in for work in progress on this screen. The numbers, sizes and
    // widget below fit the two-window screen, so the lock is what makes these calls fail.
    auto held = task(1)->task_lock.try_lock();
    ASSERT_TRUE(held);
    const std::pair<const char*, OrderedJson> calls[] = {
        {"add_window", args({{"task", 1}, {"place", place(0, "right")}})},
        {"cancel_split", args({{"task", 1}})},
        {"close_window", args({{"task", 1}, {"index", 1}})},
        {"close_in_window", args({{"task", 1}, {"index", 1}})},
        {"move_window", args({{"task", 1}, {"window", 1}, {"place", place(0, "below")}})},
        {"swap_windows", args({{"task", 1}, {"a", 1}, {"b", 2}})},
        {"resize_split", args({{"task", 1}, {"path", OrderedJson::array()}, {"sizes", {50, 25, 25}}})},
        {"take_app", args({{"task", 1}, {"to", 1}, {"from", 2}, {"widget", widget}})},
        {"set_aside_app", args({{"task", 1}, {"index", 1}, {"into", 3}})},
    };
    for (const auto& [name, arguments] : calls)
        EXPECT_EQ(call(name, arguments).error(), "Still working on this screen; try again in a moment.")
            << name;
    EXPECT_TRUE(screen->events().empty());
    // snapshot takes the same lock with try_lock, so it has to be released first.
    held.reset();
    Conversation after = snapshot(1);
    EXPECT_EQ(after.windows.extra.size(), 2u);
    EXPECT_EQ(layout_text(after.windows.tree), "right[33% 0, 33% 1, 34% 2]");
}

TEST_F(WindowCommands, ResizeSplit) {
    fill(1, 1);
    struct Case {
        OrderedJson path;
        OrderedJson sizes;
        const char* error;
    };
    // The path lists child positions from the root of the tree. An empty array names the root
    // split, here with two parts, and {0} leads to window 0, which is a window and not a split.
    // The last case fails while the arguments are being read, which is why its message names the
    // argument and the command.
    for (const Case& c :
         {Case{OrderedJson::array(), {0, 100}, "Sizes must be positive numbers."},
          Case{OrderedJson::array(), {1, 1, 1}, "That split has 2 parts; give one size for each."},
          Case{{0}, {50, 50}, "There is no split there."},
          Case{OrderedJson::array(),
               {"a", 1},
               "invalid args `sizes` for command `resize_split`: "
               "invalid type: string \"a\", expected f64"}}) {
        EXPECT_EQ(call("resize_split", args({{"task", 1}, {"path", c.path}, {"sizes", c.sizes}})).error(),
                  c.error);
    }
    EXPECT_TRUE(screen->events().empty());
    // A share of 1 comes back as 5 and the other part as 95: a very small share is raised, and the
    // sizes still add up to 100.
    ASSERT_TRUE(
        call("resize_split", args({{"task", 1}, {"path", OrderedJson::array()}, {"sizes", {1, 99}}})).ok());
    auto events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(to_json_text(events[0].payload["tree"]),
              R"({"split":"right","sizes":[5,95],"children":[0,1]})");
    EXPECT_EQ(screen->saves(), 1);
    // The one message is the "hi" that fill put there.
    EXPECT_EQ(snapshot(1).messages.size(), 1u) << "resizing adds no note";

    // Task 9 has no extra windows, so its tree is a single window and even the empty path finds no
    // split.
    EXPECT_EQ(
        call("resize_split", args({{"task", 9}, {"path", OrderedJson::array()}, {"sizes", {100}}})).error(),
        "There is no split there.");
}

TEST_F(WindowCommands, ClosingAndEmptyingWindows) {
    fill(1, 2);
    // Window 0 is refused by both commands but with different texts: close_window says why, while
    // close_in_window treats it like a number that is not on screen, the same as 3 here.
    EXPECT_EQ(call("close_window", args({{"task", 1}, {"index", 0}})).error(),
              "Window 0 is the app itself and cannot be closed.");
    EXPECT_EQ(call("close_in_window", args({{"task", 1}, {"index", 0}})).error(),
              "That window is no longer on screen.");
    EXPECT_EQ(call("close_in_window", args({{"task", 1}, {"index", 3}})).error(),
              "That window is no longer on screen.");

    // The first close takes the app out but keeps the window: number 2 stays, holding a
    // placeholder titled "Window 2", and the tiling is untouched.
    ASSERT_TRUE(call("close_in_window", args({{"task", 1}, {"index", 2}})).ok());
    Conversation c = snapshot(1);
    // `extra` leaves out window 0, so window n is at extra[n - 1].
    EXPECT_TRUE(is_placeholder_window(c.windows.extra[1]));
    EXPECT_EQ(c.windows.extra[1].title, "Window 2");
    EXPECT_EQ(last_message_text(1),
              "(I closed \u201cApp 2\u201d in window 2; the window is empty now, where it was.)");
    auto events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["index"], 2);
    EXPECT_EQ(events[0].payload["title"], "Window 2");

    screen->clear_events();
    // The same call on a window that is already empty removes it. The event then names the number
    // under "close", and the two remaining windows go from 33% each to 50% each.
    ASSERT_TRUE(call("close_in_window", args({{"task", 1}, {"index", 2}})).ok());
    events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload["close"], 2);
    EXPECT_EQ(to_json_text(events[0].payload["tree"]),
              R"({"split":"right","sizes":[50,50],"children":[0,1]})");
    EXPECT_EQ(snapshot(1).windows.extra.size(), 1u);
    EXPECT_EQ(screen->saves(), 2);
}

TEST_F(WindowCommands, MoveAndSwapChangeNoteAndNeverAnswerBusy) {
    fill(1, 2);
    auto moved = call("move_window", args({{"task", 1}, {"window", 2}, {"place", place(0, "below")}}));
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_EQ(moved.json(), OrderedJson(nullptr));
    // Window 2 leaves the row right[33% 0, 33% 1, 34% 2] and shares window 0's place as down[50%
    // 0, 50% 2]. The row then has two parts, at 50% each.
    EXPECT_EQ(last_message_text(1),
              "(I moved window 2 below window 0. 3 windows (0 is the app), tiled as "
              "right[50% down[50% 0, 50% 2], 50% 1].)");
    EXPECT_EQ(call("move_window", args({{"task", 1}, {"window", 1}, {"place", place(1, "right")}})).error(),
              "A window cannot be placed next to itself.");
    EXPECT_EQ(call("swap_windows", args({{"task", 1}, {"a", 1}, {"b", 4}})).error(),
              "There is no window 4; the windows on screen are 0 to 2.");

    // Swapping a window with itself changes nothing on screen but still tells the page, saves and notes.
    screen->clear_events();
    // The successful move above may already have been saved, so the swap is measured from the
    // count at this point.
    const int saves = screen->saves();
    ASSERT_TRUE(call("swap_windows", args({{"task", 1}, {"a", 2}, {"b", 2}})).ok());
    EXPECT_EQ(screen->event_names(), std::vector<std::string>{"agent://split"});
    EXPECT_EQ(screen->saves(), saves + 1);
    EXPECT_EQ(last_message_text(1),
              "(I swapped the places of windows 2 and 2. 3 windows (0 is the app), tiled as "
              "right[50% down[50% 0, 50% 2], 50% 1].)");
    ASSERT_TRUE(call("swap_windows", args({{"task", 1}, {"a", 0}, {"b", 1}})).ok());
    // A swap exchanges the numbers and leaves the shape and sizes alone: 0 and 1 trade places, and
    // window 2 stays in the lower part of the left column.
    EXPECT_EQ(layout_text(snapshot(1).windows.tree), "right[50% down[50% 1, 50% 2], 50% 0]");
}

TEST_F(WindowCommands, CancelSplitDropsTheRoom) {
    fill(1, 1);
    // The pending place is written straight into the conversation, so cancel_split is tested
    // without the step that would normally ask for the room.
    with_conversation(1, [](Conversation& c) { c.windows.pending = Place{1, Side::Below}; });
    ASSERT_TRUE(call("cancel_split", args({{"task", 1}})).ok());
    auto events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].payload["pending"].is_null());
    EXPECT_EQ(screen->saves(), 1);
}

TEST_F(WindowCommands, TakeAppIntoWindowZeroOfAnEmptyConversation) {
    with_conversation(2, [](Conversation& c) { c.current_app = CurrentApp{44, "Timer"}; });
    const std::string widget = screen->register_widget_page(2, "<p>timer");
    // The refusals come in turn: a widget id with no page, a task taking from itself, a source
    // task that is busy, and a target window that does not exist. The event check after them shows
    // that none of them touched the screen.
    EXPECT_EQ(call("take_app", args({{"task", 1}, {"to", 0}, {"from", 2}, {"widget", "gone"}})).error(),
              "That app is no longer available.");
    EXPECT_EQ(call("take_app", args({{"task", 2}, {"to", 0}, {"from", 2}, {"widget", widget}})).error(),
              "That app is no longer available.");
    {
        // The lock is on the source task, not the target, and the error text says so. The inner
        // block releases it before the next call, which would otherwise get this same answer.
        auto busy = task(2)->task_lock.try_lock();
        EXPECT_EQ(call("take_app", args({{"task", 1}, {"to", 0}, {"from", 2}, {"widget", widget}})).error(),
                  "That task is still working; try again when it is done.");
    }
    EXPECT_EQ(call("take_app", args({{"task", 1}, {"to", 1}, {"from", 2}, {"widget", widget}})).error(),
              "That window is no longer on screen.");
    EXPECT_TRUE(screen->events().empty());

    ASSERT_TRUE(
        call("take_app", args({{"task", 1}, {"to", 0}, {"from", 2}, {"widget", widget}, {"title", "Timer"}}))
            .ok());
    Conversation c = snapshot(1);
    EXPECT_EQ(c.current_app, (CurrentApp{44, "Timer"}));
    EXPECT_EQ(c.requests, std::vector<std::string>{"Open \u201cTimer\u201d"});
    // The move is written into the conversation as if the model had shown the app: the second
    // message holds a render_ui call with the page as its input, and the third holds that call's
    // result. The model can then go on from an app it did not make in this conversation.
    ASSERT_EQ(c.messages.size(), 3u);
    const auto* call_block = c.messages[1].content[0].get_if<llm::ToolCall>();
    ASSERT_TRUE(call_block);
    EXPECT_EQ(call_block->name, "render_ui");
    // Only the start of the id is compared, because the rest is not fixed here.
    EXPECT_TRUE(call_block->id.starts_with("toolu_taken_moxalt-")) << call_block->id;
    EXPECT_EQ(call_block->input["html"], "<p>timer");
    const auto* result = c.messages[2].content[0].get_if<llm::ToolResult>();
    ASSERT_TRUE(result);
    EXPECT_EQ(
        result->content,
        "Showed the app. The interface is now on screen (moved here from a task the user had set aside).");
    auto events = screen->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "agent://render");
    EXPECT_EQ(events[0].payload["moved"], true);
    EXPECT_EQ(events[0].payload["title"], "Timer");
    EXPECT_EQ(screen->saves(), 0);
}

TEST_F(WindowCommands, TakeAppIntoAnExtraWindowKeepsTheCurrentApp) {
    fill(1, 2);
    // Task 2 has a registered page but no current app, and that is enough for take_app here.
    const std::string widget = screen->register_widget_page(2, "<p>clock");
    ASSERT_TRUE(
        call("take_app", args({{"task", 1}, {"to", 2}, {"from", 2}, {"widget", widget}, {"title", "Clock"}}))
            .ok());
    Conversation c = snapshot(1);
    EXPECT_EQ(c.windows.extra[1], (Window{"Clock", "<p>clock", false}));
    // Only window 2 gets the taken app. Compare the test above, where window 0 is the target and
    // the current app changes too.
    EXPECT_EQ(c.current_app, (CurrentApp{5, "Main"}));
    EXPECT_EQ(last_message_text(1),
              "(I put \u201cClock\u201d, from a task I had set aside, in window 2, in place of "
              "what was there, which is gone. The windows are tiled as before.)");
    EXPECT_EQ(screen->saves(), 1);
}

TEST_F(WindowCommands, SetAsideApp) {
    fill(1, 1);
    // Empties window 1 first, so that the next call meets a placeholder and is refused for having
    // no app.
    ASSERT_TRUE(call("close_in_window", args({{"task", 1}, {"index", 1}})).ok());
    EXPECT_EQ(call("set_aside_app", args({{"task", 1}, {"index", 1}, {"into", 3}})).error(),
              "This window is empty: there is no app to set aside.");
    // Window 0 needs the widget id of its page; without one the app counts as gone.
    EXPECT_EQ(call("set_aside_app", args({{"task", 1}, {"index", 0}, {"into", 3}})).error(),
              "That app is no longer available.");
    EXPECT_EQ(call("set_aside_app", args({{"task", 1}, {"index", 2}, {"into", 3}})).error(),
              "That window is no longer on screen.");
    const std::string widget = screen->register_widget_page(1, "<p>main");
    // Here the source and the target are the same task, and the answer is the busy text although
    // the test holds no lock.
    EXPECT_EQ(
        call("set_aside_app", args({{"task", 1}, {"index", 0}, {"into", 1}, {"widget", widget}})).error(),
        "Still working on this screen; try again in a moment.");
    // Drops the event from emptying window 1, so that the two counted below belong to the
    // successful call.
    screen->clear_events();

    ASSERT_TRUE(call("set_aside_app",
                     args({{"task", 1}, {"index", 0}, {"into", 3}, {"widget", widget}, {"title", "Main"}}))
                    .ok());
    Conversation left = snapshot(1);
    EXPECT_EQ(left.current_app, std::nullopt);
    // The app arrives in task 3 with its id 5 and its title, along with a request naming it, so
    // that task can go on with it.
    Conversation aside = snapshot(3);
    EXPECT_EQ(aside.current_app, (CurrentApp{5, "Main"}));
    EXPECT_EQ(aside.requests, std::vector<std::string>{"Open \u201cMain\u201d"});
    auto events = screen->events();
    // The target task is told first and the source second. The source's event puts a placeholder
    // page titled "Window 0" where the app was.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].task, 3u);
    EXPECT_EQ(events[1].task, 1u);
    EXPECT_EQ(events[1].payload["title"], "Window 0");
    EXPECT_EQ(screen->find_widget_page(events[1].payload["id"].get<std::string>()),
              placeholder_page("Window 0"));
    EXPECT_EQ(last_message_text(1),
              "(I set \u201cMain\u201d aside from window 0; the window is empty now, where it "
              "was. The windows are tiled as before.)");
}

TEST_F(WindowCommands, SetAsideAnExtraWindowFindsItsLibraryApp) {
    auto id = app.store->insert_app("a clock", "Clock", "<p>clock", "anthropic", "model-1", "");
    ASSERT_TRUE(id);
    with_conversation(1, [](Conversation& c) {
        ASSERT_TRUE(show_in_window(c.windows, 1, Window{"Clock", "<p>clock", false}, std::nullopt, 4));
    });
    // No widget is given: the page of an extra window is already in the conversation. A Window
    // holds no library id, so the id expected in task 4 has to come from finding the stored app
    // again.
    ASSERT_TRUE(call("set_aside_app", args({{"task", 1}, {"index", 1}, {"into", 4}})).ok());
    EXPECT_EQ(snapshot(4).current_app, (CurrentApp{*id, "Clock"}));
    EXPECT_TRUE(is_placeholder_window(snapshot(1).windows.extra[0]));
}

// An app in the library with the given windows and request chain.
std::int64_t saved_app(TestApp& app, const std::string& request, std::uint32_t windows) {
    // `request` may be a whole chain joined by arrows, as in "a board → make it blue"; it is
    // stored as given and shortened only when the app is opened.
    auto id = app.store->insert_app(request, "Board", "<p>board", "anthropic", "model-1", "");
    EXPECT_TRUE(id);
    std::vector<Window> extra;
    // The number at the end makes the pages differ. With `windows` 0 the loop does not run and an
    // empty list is saved.
    for (std::uint32_t n = 1; n <= windows; ++n)
        extra.push_back(
            Window{"Part " + std::to_string(n), std::string(100, 'x') + std::to_string(n), false});
    EXPECT_TRUE(app.store->set_windows(
        *id, windows_from_saved(std::move(extra), 4, std::nullopt, std::nullopt, std::nullopt)));
    return *id;
}

TEST_F(WindowCommands, OpenFromCacheFreshWithSavedWindows) {
    const auto id = saved_app(app, "a board \u2192 make it blue", 2);
    // One window on screen against two saved ones, so the count of 2 at the end shows that the old
    // screen was replaced rather than kept or added to.
    fill(1, 1);
    const std::string old_id = task(1)->id.get();
    auto answer = call_task("open_from_cache", args({{"task", 1}, {"id", id}}));
    ASSERT_TRUE(answer) << answer.error();
    // The prompt is the first request of the stored chain; "make it blue" is left out.
    EXPECT_EQ(*answer, R"({"title":"Board","prompt":"a board","path":""})");
    // One render for the app, one split for each of its two saved windows, then done.
    EXPECT_EQ(screen->event_names(),
              (std::vector<std::string>{"agent://render", "agent://split", "agent://split", "agent://done"}));
    EXPECT_EQ(screen->events().back().payload["text"], "Opened from your library.");
    // A new task id marks the fresh conversation; the routes that keep the conversation are
    // checked by this id staying the same.
    EXPECT_NE(task(1)->id.get(), old_id);
    Conversation c = snapshot(1);
    EXPECT_EQ(c.requests, std::vector<std::string>{"a board"});
    EXPECT_EQ(c.current_app, (CurrentApp{id, "Board"}));
    EXPECT_EQ(c.windows.extra.size(), 2u);
}

// The page loaded after its web process ended brings a task back in a task of its own: named with "from",
// the ended page's task goes on there with its requests, the model's messages and its extra windows, shown
// again as they were; once only, and only for the app it showed.
TEST_F(WindowCommands, OpenFromCacheGoesOnWithTheConversationOfTheEndedPagesTask) {
    const auto id = saved_app(app, "a board", 1);
    fill(1, 2);
    fill(2, 1);
    // Task 1 must show the library app before its page is ended, because the kept conversation is
    // matched against the app being opened.
    with_conversation(1, [&](Conversation& c) {
        c.current_app = CurrentApp{id, "Board"};
        c.requests = {"a board", "make it blue"};
    });
    // forget_host_page_tasks hands over the ended page's tasks, and keep_conversations stores them
    // in the state for a later "from" to claim.
    keep_conversations(*app.state, forget_host_page_tasks(*app.state));

    auto answer = call_task("open_from_cache", args({{"task", 7}, {"id", id}, {"from", 1}}));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(screen->event_names(),
              (std::vector<std::string>{"agent://render", "agent://split", "agent://split", "agent://done"}));
    EXPECT_EQ(screen->events()[0].payload["keep"], false);
    // Going on with a conversation ends with an empty text, where a fresh opening says "Opened
    // from your library."
    EXPECT_EQ(screen->events().back().payload["text"], "");
    Conversation c = snapshot(7);
    EXPECT_EQ(c.requests, (std::vector<std::string>{"a board", "make it blue"}));
    EXPECT_EQ(c.messages.size(), 1u);
    // The saved app has one window and the old task had two, so 2 here, with "App 2" as the
    // second, proves that they came from the conversation.
    ASSERT_EQ(c.windows.extra.size(), 2u);
    EXPECT_EQ(c.windows.extra[1].title, "App 2");
    EXPECT_EQ(c.current_app, (CurrentApp{id, "Board"}));

    // Taken once: asked again, the app opens as a fresh conversation with its saved window.
    ASSERT_TRUE(call_task("open_from_cache", args({{"task", 8}, {"id", id}, {"from", 1}})));
    EXPECT_EQ(snapshot(8).requests, std::vector<std::string>{"a board"});
    EXPECT_EQ(snapshot(8).windows.extra.size(), 1u);
    // Task 2 showed another app: its conversation does not go on under this one.
    ASSERT_TRUE(call_task("open_from_cache", args({{"task", 9}, {"id", id}, {"from", 2}})));
    EXPECT_EQ(snapshot(9).requests, std::vector<std::string>{"a board"});
    EXPECT_EQ(snapshot(9).current_app, (CurrentApp{id, "Board"}));
}

TEST_F(WindowCommands, OpenFromCacheRoutes) {
    const auto id = saved_app(app, "a board", 1);
    // Window 2 of a three-window screen: the app goes there and the conversation stays.
    fill(1, 3);
    const std::string kept_id = task(1)->id.get();
    ASSERT_TRUE(call_task("open_from_cache", args({{"task", 1}, {"id", id}, {"window", 2}})));
    EXPECT_EQ(task(1)->id.get(), kept_id);
    Conversation c = snapshot(1);
    EXPECT_EQ(c.windows.extra[1].title, "Board");
    EXPECT_EQ(c.current_app, (CurrentApp{5, "Main"}));
    EXPECT_EQ(c.messages.size(), 1u);

    // Window 0 keeps the screen's windows as shell windows and opens none of the app's.
    screen->clear_events();
    fill(2, 2);
    ASSERT_TRUE(call_task("open_from_cache", args({{"task", 2}, {"id", id}, {"window", 0}})));
    // No split events: the app's own saved window is not opened on this route.
    EXPECT_EQ(screen->event_names(), (std::vector<std::string>{"agent://render", "agent://done"}));
    EXPECT_EQ(screen->events()[0].payload["keep"], true);
    c = snapshot(2);
    ASSERT_EQ(c.windows.extra.size(), 2u);
    EXPECT_TRUE(c.windows.extra[0].shell && c.windows.extra[1].shell);
    EXPECT_EQ(c.current_app, (CurrentApp{id, "Board"}));

    // A window past the last takes the fresh route.
    fill(3, 1);
    const std::string old_id = task(3)->id.get();
    // The screen has windows 0 and 1 only. Number 5 is not refused but handled as if no window had
    // been named.
    ASSERT_TRUE(call_task("open_from_cache", args({{"task", 3}, {"id", id}, {"window", 5}})));
    EXPECT_NE(task(3)->id.get(), old_id);
    c = snapshot(3);
    EXPECT_EQ(c.windows.extra.size(), 1u);
    // "Part 1" comes from the library; the window that fill had put there was "App 1".
    EXPECT_EQ(c.windows.extra[0].title, "Part 1");
    EXPECT_FALSE(c.windows.extra[0].shell);
}

TEST_F(WindowCommands, OpenFromCacheOfAGoneAppKeepsTheConversation) {
    // Two ways of missing: an id that was once stored and then deleted, and 999, which was not
    // inserted here. Both get the same answer, and the unchanged id, message count and empty event
    // list show that nothing is replaced before the app is found.
    const auto id = saved_app(app, "a board", 0);
    ASSERT_TRUE(app.store->delete_app(id));
    fill(1, 1);
    const std::string kept_id = task(1)->id.get();
    auto answer = call_task("open_from_cache", args({{"task", 1}, {"id", id}}));
    EXPECT_EQ(answer, std::unexpected(std::string("That app is no longer in the library.")));
    EXPECT_EQ(call_task("open_from_cache", args({{"task", 1}, {"id", 999}})),
              std::unexpected(std::string("That app is no longer in the library.")));
    EXPECT_EQ(task(1)->id.get(), kept_id);
    EXPECT_EQ(snapshot(1).messages.size(), 1u);
    EXPECT_TRUE(screen->events().empty());
}

TEST_F(WindowCommands, OpenFromCacheOnABusyTaskMakesNoStoreCall) {
    auto counting = std::make_shared<testing::CountingStore>(app.store);
    // Starts over with a new state on the counting wrapper, so the calls listed below come from
    // this state alone.
    use_state(std::make_unique<AppState>(std::string(testing::kTestToken), Config{}, counting, nullptr));
    auto release = std::make_shared<AnswerSlot<bool>>();
    // The slot is passed as a parameter because a coroutine keeps its parameters in its own frame.
    // A capture would live in the temporary lambda, which is gone after this statement while the
    // coroutine still waits.
    TaskHandle turn = runtime->spawn(
        [](std::shared_ptr<AnswerSlot<bool>> go) -> asio::awaitable<void> { co_await go->wait(); }(release));
    // The task is busy here through a running turn, not through its lock, and the error text is a
    // different one that tells the user how to stop it.
    task(1)->turn.set(turn);
    EXPECT_EQ(call_task("open_from_cache", args({{"task", 1}, {"id", 1}})),
              std::unexpected(std::string("Still working on the previous request. Press Esc to stop it.")));
    // Only the session guard's look at the vault setting reaches the library.
    EXPECT_EQ(counting->calls(), std::vector<std::string>{"meta_get"});
    release->answer(true);
    // The turn has to be over, not just released, before the next call; otherwise that call could
    // still find the task busy.
    ASSERT_TRUE(turn.wait_for(std::chrono::seconds(20)));
    // Once the turn is over the same call reaches the library.
    EXPECT_EQ(call_task("open_from_cache", args({{"task", 1}, {"id", 1}})),
              std::unexpected(std::string("That app is no longer in the library.")));
    EXPECT_EQ(counting->calls().back(), "get");
}

TEST_F(WindowCommands, ReopenInAFreshConversation) {
    const auto id = saved_app(app, "a board", 1);
    fill(1, 2);
    const std::string old_id = task(1)->id.get();
    auto cached = app.store->get(id);
    ASSERT_TRUE(cached);
    // The step works on references to the screen and the state, so the test waits for it to finish
    // before checking anything or letting them go.
    TaskHandle step = runtime->spawn(
        reopen_in_fresh_conversation(*screen, *app.state, 1, std::move(*cached), "a board", "Restored."));
    ASSERT_TRUE(step.wait_for(std::chrono::seconds(20)));
    EXPECT_NE(task(1)->id.get(), old_id);
    Conversation c = snapshot(1);
    EXPECT_EQ(c.requests, std::vector<std::string>{"a board"});
    EXPECT_EQ(c.windows.extra.size(), 1u) << "the app's own saved window, none of the old screen";
    EXPECT_EQ(c.current_app, (CurrentApp{id, "Board"}));
    // The closing text is the one the caller passed in, unlike open_from_cache, which sends its
    // own.
    EXPECT_EQ(screen->events().back().payload["text"], "Restored.");
}

TEST(RequestHead, FirstRequestOfTheChain) {
    EXPECT_EQ(request_head("a board \u2192 blue \u2192 bigger"), "a board");
    EXPECT_EQ(request_head("a board"), "a board");
    EXPECT_EQ(request_head(""), "");
    // The separator is the arrow with a space on each side. An arrow without spaces belongs to the
    // request itself, so this text comes back whole.
    EXPECT_EQ(request_head("a\u2192b"), "a\u2192b");
}

}  // namespace
}  // namespace brelin
