// The output queue and its scheduler thread over the in-memory port layer: order, due times, closed outputs,
// the limit of waiting messages.
#include "app/midi/scheduler.hpp"

#include <gtest/gtest.h>

#include "app/midi/tests/fake_port_layer.hpp"
#include "app/midi/tests/midi_fixture.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Each test gets its own layer, with one output already plugged in and opened. The scheduler is
// declared last and so destroyed first, while the connection and the layer still exist.
struct SchedulerTest : ::testing::Test {
    SchedulerTest() {
        layer.plug(PortDirection::output, "synth");
        output = open();
    }
    // Every call makes a separate connection to the same device, with its own open flag, so a test
    // can close one and keep sending on the other.
    std::shared_ptr<OutputConnection> open() {
        return std::make_shared<OutputConnection>(std::move(layer.open_output({"synth", "synth"}).value()));
    }
    // The sequence number grows with each call, so messages due at the same instant still have an
    // order.
    std::expected<void, std::string> queue(std::uint8_t note, Clock::time_point due,
                                           const std::shared_ptr<OutputConnection>& to) {
        return scheduler.queue({{144, note, 100}, due, to, sequence++});
    }
    // Reads the second byte, where queue() puts the note, so the notes act as labels that show the
    // order of sending.
    std::vector<std::uint8_t> notes() {
        std::vector<std::uint8_t> played;
        for (const auto& sent : layer.sent()) played.push_back(sent.bytes[1]);
        return played;
    }

    testing::FakePortLayer layer;
    std::shared_ptr<OutputConnection> output;
    std::uint64_t sequence = 0;
    OutputScheduler scheduler;
};

TEST_F(SchedulerTest, MessagesLeaveByDueInstantThenInSendOrderAndNeverEarly) {
    const Clock::time_point start = Clock::now();
    const Clock::time_point same = start + 30ms;
    // Note 1 is queued first but due last, and note 6 the other way round, so neither queue order
    // nor note order gives the expected 6, 2, 3, 4, 5, 1. Notes 2 to 5 differ only in sequence.
    ASSERT_TRUE(queue(1, start + 500ms, output));
    for (std::uint8_t note : {2, 3, 4, 5}) ASSERT_TRUE(queue(note, same, output));
    ASSERT_TRUE(queue(6, start + 10ms, output));
    ASSERT_TRUE(testing::eventually([&] { return layer.sent().size() == 6; }));
    EXPECT_EQ(notes(), (std::vector<std::uint8_t>{6, 2, 3, 4, 5, 1}));
    // Listed in the expected order of leaving, to match sent by index. Only earliness is checked,
    // because a busy machine may wake the thread late.
    const std::vector<Clock::time_point> due{start + 10ms, same, same, same, same, start + 500ms};
    const auto sent = layer.sent();
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_GE(sent[i].at, due[i]) << "message " << i << " left early";
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(SchedulerTest, AClosedOutputSendsNothingAndFreesItsPlacesAtOnce) {
    auto other = open();
    // Due in ten minutes, so within the test these ten can leave the queue only by being dropped.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue(1, Clock::now() + 600s, output));
    ASSERT_TRUE(queue(2, Clock::now() + 20ms, other));
    EXPECT_EQ(scheduler.pending(), 11u);
    output->open = false;
    output.reset();
    scheduler.drop_closed();
    EXPECT_EQ(scheduler.pending(), 1u);
    ASSERT_TRUE(testing::eventually([&] { return layer.sent().size() == 1; }));
    EXPECT_EQ(notes(), std::vector<std::uint8_t>{2});

    // Closed without drop_closed (the device still held elsewhere): still nothing is sent at its time.
    ASSERT_TRUE(queue(3, Clock::now() + 5ms, other));
    other->open = false;
    // That nothing happens cannot be polled for, so the test waits well past the 5 ms. The message
    // then gives up its place although it was not sent.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(notes(), std::vector<std::uint8_t>{2});
    EXPECT_EQ(scheduler.pending(), 0u);
}

TEST_F(SchedulerTest, At4096WaitingTheNextIsRefusedUntilOneLeaves) {
    for (std::size_t i = 0; i < kMaxWaitingMessages - 1; ++i)
        ASSERT_TRUE(queue(1, Clock::now() + 600s, output));
    // Takes the last place and is the only message due during the test. The next call has to come
    // within its 50 ms, while the queue is still full.
    ASSERT_TRUE(queue(2, Clock::now() + 50ms, output));
    auto refused = queue(3, Clock::now() + 1ms, output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Too many MIDI messages are waiting to be sent.");
    EXPECT_EQ(scheduler.pending(), kMaxWaitingMessages);
    ASSERT_TRUE(testing::eventually([&] { return layer.sent().size() == 1; }));
    EXPECT_TRUE(queue(3, Clock::now() + 600s, output));
}

TEST_F(SchedulerTest, AStoppedSchedulerRefusesAndForgetsWhatWaits) {
    ASSERT_TRUE(queue(1, Clock::now() + 600s, output));
    scheduler.stop();
    EXPECT_EQ(scheduler.pending(), 0u);
    // Due now, yet refused with an error instead of being sent directly.
    auto refused = queue(2, Clock::now(), output);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The MIDI timer stopped.");
}

TEST(MidiSend, ABusyDeviceIsTriedFiveHundredTimes) {
    testing::FakePortLayer layer;
    layer.plug(PortDirection::output, "synth");
    auto port = layer.open_output({"synth", "synth"}).value();
    const std::vector<std::uint8_t> note{144, 60, 100}, sysex{240, 1, 2, 3, 247};
    // With 499 busy answers the 500th try succeeds; with 500 no try is left.
    layer.make_busy(kSendTries - 1);
    EXPECT_TRUE(send_midi_message(*port, note));
    layer.make_busy(kSendTries);
    EXPECT_EQ(send_midi_message(*port, note).error(),
              "sending non-sysex message failed: MIDIERR_NOTREADY after 500 retries");
    layer.make_busy(kSendTries);
    EXPECT_EQ(send_midi_message(*port, sysex).error(),
              "sending sysex message failed: MIDIERR_NOTREADY after 500 retries");
    EXPECT_EQ(send_midi_message(*port, std::vector<std::uint8_t>{144, 60, 100, 1}).error(),
              "non-sysex message must not be longer than 3 bytes");
    layer.unplug(PortDirection::output, "synth");
    EXPECT_EQ(send_midi_message(*port, note).error(), "sending non-sysex message failed");
    EXPECT_EQ(send_midi_message(*port, sysex).error(), "sending sysex message failed");
    // Of the six sends only the first reached the device.
    EXPECT_EQ(layer.sent().size(), 1u);
}

}  // namespace
}  // namespace brelin
