/*
 * Exercises the shared state without a store or a real server: the task map, the task lock, roles,
 * the choice of clarifier and the session token. Most tests build a fresh AppState through
 * local_state() or server_state(), which differ in whether a server session is present, and that
 * decides the role. Tests of waiting work run coroutines on a real Runtime and hold them at a
 * known point before checking. Races are provoked by threads that start together on a latch.
 */
#include "app/state/state.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <atomic>
#include <latch>
#include <set>
#include <thread>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/clarifier/client.hpp"

namespace brelin {
namespace {

// Gives a fixed sign-in answer. For current_role() the mere presence of a session matters, and the
// role comes from the state's user.
class FakeServer final : public ServerSession {
  public:
    explicit FakeServer(bool signed_in) : signed_in_(signed_in) {}
    bool is_signed_in() const override { return signed_in_; }

  private:
    bool signed_in_;
};

// The null session is what makes the library local. The store can be null too, because the
// functions tested here do not use it.
std::unique_ptr<AppState> local_state() {
    return std::make_unique<AppState>("token", Config{}, nullptr, nullptr);
}

std::unique_ptr<AppState> server_state() {
    return std::make_unique<AppState>("token", Config{}, nullptr, std::make_shared<FakeServer>(true));
}

TEST(TaskStateMap, OneStatePerTaskNumberUnderConcurrentCalls) {
    auto state = local_state();
    constexpr int kThreads = 8;
    // Sized in advance so that each thread writes a slot of its own and the vector needs no lock.
    std::vector<std::shared_ptr<TaskState>> seen(kThreads);
    // Holds every thread until all 8 have arrived, which makes it likely that their first calls
    // for task 42 overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = task_state(*state, 42);
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const auto& task : seen) EXPECT_EQ(task, seen[0]);
    EXPECT_EQ(state->tasks.lock()->size(), 1u);
    EXPECT_EQ(seen[0]->task, 42u);
    const std::string id = seen[0]->id.get();
    EXPECT_TRUE(id.starts_with("moxalt-")) << id;
    // The prefix "moxalt-" has 7 characters and a UUID in text form has 36, so the id has 43.
    EXPECT_EQ(id.size(), 7u + 36u);
    EXPECT_NE(task_state(*state, 43), seen[0]);
    EXPECT_NE(task_state(*state, 43)->id.get(), id);
}

TEST(TaskStateMap, FreshTaskIsEmptyAndNewConversationKeepsTheEntry) {
    auto state = local_state();
    std::shared_ptr<TaskState> task = task_state(*state, 1);
    const std::string first_id = task->id.get();
    {
        std::optional<AsyncMutex::Lock> held = task->task_lock.try_lock();
        ASSERT_TRUE(held);
        Conversation& talk = task->conversation(*held);
        EXPECT_EQ(talk.current_prompt, std::nullopt);
        EXPECT_TRUE(talk.requests.empty());
        EXPECT_EQ(talk.current_app, std::nullopt);
        talk.current_prompt = 5;
        talk.requests.push_back("a clock");
        talk.current_app = CurrentApp{9, "Clock"};
        // The new conversation is assigned into the same member, so the reference taken above
        // stays valid but now shows empty fields.
        task->start_new_conversation(*held);
        EXPECT_EQ(task->conversation(*held).requests.size(), 0u);
        EXPECT_EQ(task->conversation(*held).current_app, std::nullopt);
        EXPECT_EQ(task->conversation(*held).current_prompt, std::nullopt);
    }
    EXPECT_NE(task->id.get(), first_id);
    // Starting over must not replace the map's entry, or holders of the old pointer would be
    // working on a different task.
    EXPECT_EQ(task_state(*state, 1), task);
    EXPECT_EQ(task->task, 1u);
}

TEST(TaskStateMap, BusyOnlyWhileTheStoredWorkRuns) {
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    auto state = local_state();
    std::shared_ptr<TaskState> task = task_state(*state, 7);
    EXPECT_FALSE(task_is_busy(*task));

    auto release = std::make_shared<AnswerSlot<bool>>();
    // The slot is passed as a parameter, not captured: parameters are kept in the coroutine's
    // frame, while this temporary lambda is gone once the statement ends.
    TaskHandle turn = runtime->spawn(
        [](std::shared_ptr<AnswerSlot<bool>> go) -> asio::awaitable<void> { co_await go->wait(); }(release));
    task->turn.set(turn);
    EXPECT_TRUE(task_is_busy(*task));
    release->answer(true);
    // The time limit turns work that never ends into a failed test instead of a hang.
    ASSERT_TRUE(turn.wait_for(std::chrono::seconds(20)));
    EXPECT_FALSE(task_is_busy(*task)) << "a finished turn whose handle is still stored is not busy";
    // Nothing empties the slot when the work ends, so task_is_busy() has to ask the handle and not
    // just look for one.
    EXPECT_TRUE(task->turn.get().has_value());
}

TEST(CurrentApp, NowAnswersAtOnceAndRequireWaits) {
    auto runtime = Runtime::start({.io_threads = 2, .blocking_threads = 1});
    auto state = local_state();
    std::shared_ptr<TaskState> task = task_state(*state, 3);

    EXPECT_EQ(current_app_id_now(*state, 3), std::unexpected(std::string("Open or build an app first.")));
    {
        // The block gives the lock back at its end; otherwise the next check would get the busy
        // message instead of 12.
        auto held = task->task_lock.try_lock();
        task->conversation(*held).current_app = CurrentApp{12, "Notes"};
    }
    EXPECT_EQ(current_app_id_now(*state, 3), 12);

    // A running turn holds the task lock.
    std::optional<AsyncMutex::Lock> turn_lock = task->task_lock.try_lock();
    ASSERT_TRUE(turn_lock);
    EXPECT_EQ(current_app_id_now(*state, 3),
              std::unexpected(std::string("Still working on the previous request. Press Esc to stop it.")));

    // Starts as an error, so a coroutine that never stores its result cannot pass the check for
    // 12.
    std::expected<std::int64_t, std::string> required = std::unexpected(std::string("not yet"));
    AppState& shared = *state;
    // Captures by reference, so the lambda must stay a named local that lives until the coroutine
    // has ended.
    auto body = [&]() -> asio::awaitable<void> { required = co_await require_current_app(shared, 3); };
    TaskHandle waiter = runtime->spawn(body());
    // Waits until the coroutine is queued on the lock. The second condition ends the loop if the
    // call returned without waiting, and the next check then reports it.
    while (task->task_lock.waiting() == 0 && !waiter.finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(waiter.finished()) << "require_current_app waits behind the turn";
    // Gives up the turn's lock, which lets the queued coroutine take it and read the app.
    turn_lock.reset();
    ASSERT_TRUE(waiter.wait_for(std::chrono::seconds(20)));
    EXPECT_EQ(required, 12);
    // The lock taken by require_current_app() must be released when that call ends, or the task
    // would stay blocked.
    EXPECT_FALSE(task->task_lock.is_locked());
}

TEST(Roles, CurrentRoleFollowsTheLibraryPlace) {
    auto local = local_state();
    // The stored user has a lower role on purpose: a local library must ignore it.
    local->user.set(AuthUser{"u", "u@example.test", "U", Role::User});
    EXPECT_EQ(current_role(*local), Role::Administrator);

    auto server = server_state();
    // The fake session says it is signed in, yet with no user stored the role is Guest.
    EXPECT_EQ(current_role(*server), Role::Guest);
    server->user.set(AuthUser{"u", "u@example.test", "U", Role::PowerUser});
    EXPECT_EQ(current_role(*server), Role::PowerUser);
}

TEST(Roles, ClarifierInForce) {
    auto own = std::make_shared<ClarifierClient>("https://own.example", "k", "own");
    auto servers = std::make_shared<ClarifierClient>("https://server.example", "k", "theirs");
    auto local = local_state();
    EXPECT_EQ(clarifier_login_in_force(*local), nullptr);
    local->server_clarifier.set(servers);
    // An administrator without a client of their own falls back to the server's.
    EXPECT_EQ(clarifier_login_in_force(*local), servers);
    local->clarifier.set(own);
    EXPECT_EQ(clarifier_login_in_force(*local), own);

    auto server = server_state();
    server->clarifier.set(own);
    server->server_clarifier.set(servers);
    // Both clients are set, so from here on the role alone decides between them.
    server->user.set(AuthUser{"u", "", "", Role::User});
    EXPECT_EQ(clarifier_login_in_force(*server), servers);
    server->user.set(AuthUser{"a", "", "", Role::Administrator});
    EXPECT_EQ(clarifier_login_in_force(*server), own);
}

// Handed out once; a renewal (the shell's reload after a crash) voids the old token and hands out the new
// one once more.
TEST(SessionToken, OnceThenRenewedOnceMore) {
    SessionToken token("first");
    EXPECT_TRUE(token.matches("first"));
    EXPECT_FALSE(token.matches(""));
    // A prefix of the right token must fail like any other wrong one.
    EXPECT_FALSE(token.matches("firs"));
    EXPECT_EQ(token.issue(), "first");
    EXPECT_EQ(token.issue(), std::nullopt);
    // Handing the token out does not use it up for matching; the page needs it for its later
    // calls.
    EXPECT_TRUE(token.matches("first"));

    token.renew("second");
    EXPECT_FALSE(token.matches("first"));
    EXPECT_TRUE(token.matches("second"));
    EXPECT_EQ(token.issue(), "second");
    EXPECT_EQ(token.issue(), std::nullopt);
    // Reading the token with current() works even after it has been handed out.
    EXPECT_EQ(token.current(), "second");
}

TEST(SessionToken, OneOfManyFirstAskersGetsIt) {
    SessionToken token("t");
    std::atomic<int> given{0};
    std::latch go(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            go.arrive_and_wait();
            // Counts the threads that received a token. A total of 1 rules out both two winners
            // and none.
            if (token.issue()) ++given;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(given.load(), 1);
}

}  // namespace
}  // namespace brelin
