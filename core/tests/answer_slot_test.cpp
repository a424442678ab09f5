// An answer slot answered by a thread of its own (blocking work, a dialog, a child process) that may end
// after the waiter's event loop is gone: the answering side must hold nothing of that loop.

#include "core/async/answer_slot.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brelin {
namespace {

asio::awaitable<std::optional<std::string>> wait_for_answer(std::shared_ptr<AnswerSlot<std::string>> slot) {
    co_return co_await slot->wait();
}

// Runs one wait on a private loop and destroys the loop as soon as the wait ends.
std::optional<std::string> wait_on_own_loop(std::shared_ptr<AnswerSlot<std::string>> slot) {
    auto io = std::make_unique<asio::io_context>();
    std::future<std::optional<std::string>> answer =
        asio::co_spawn(*io, wait_for_answer(std::move(slot)), asio::use_future);
    io->run();
    io.reset();
    return answer.get();
}

TEST(AnswerSlot, AnsweringThreadMayOutliveTheWaitersLoop) {
    // The answering thread keeps the slot until the loop that waited on it has been destroyed, then drops
    // the last reference.
    for (int round = 0; round < 20; ++round) {
        auto slot = std::make_shared<AnswerSlot<std::string>>();
        std::latch loop_gone(1);
        std::thread answerer([slot, &loop_gone]() mutable {
            slot->answer("done");
            loop_gone.wait();
            slot.reset();
        });
        const std::optional<std::string> answer = wait_on_own_loop(std::move(slot));
        loop_gone.count_down();
        answerer.join();
        EXPECT_EQ(answer, "done");
    }
}

TEST(AnswerSlot, AnswerRacingTheEndOfTheLoop) {
    // The waiter's loop ends and is destroyed while the answering thread is still leaving `answer`.
    for (int round = 0; round < 200; ++round) {
        auto slot = std::make_shared<AnswerSlot<std::string>>();
        std::thread answerer([slot = slot]() mutable {
            slot->answer("done");
            slot.reset();
        });
        EXPECT_EQ(wait_on_own_loop(std::move(slot)), "done");
        answerer.join();
    }
}

TEST(AnswerSlot, CancelledWaitRacingAnAnswer) {
    // The wait is cancelled on its loop while another thread answers: either outcome, no fault, and an
    // answer that came too late is kept unread.
    for (int round = 0; round < 200; ++round) {
        auto slot = std::make_shared<AnswerSlot<std::string>>();
        asio::io_context io;
        asio::cancellation_signal stop;
        std::optional<std::string> answer;
        bool aborted = false;
        asio::co_spawn(io, wait_for_answer(slot),
                       asio::bind_cancellation_slot(
                           stop.slot(), [&](std::exception_ptr error, std::optional<std::string> value) {
                               aborted = error != nullptr;
                               answer = std::move(value);
                           }));
        io.poll();
        std::thread answerer([slot]() { slot->answer("done"); });
        stop.emit(asio::cancellation_type::terminal);
        io.run();
        answerer.join();
        EXPECT_TRUE(aborted || answer == "done");
        EXPECT_TRUE(slot->is_done());
    }
}

}  // namespace
}  // namespace brelin
