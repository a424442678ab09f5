// MIDI clients through midi_call and the release paths, over the in-memory port layer: the texts in their
// check order, access and its approvals, ports, the port watcher and delayed messages.
#include "app/midi/sessions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/midi/tests/midi_fixture.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;
using testing::MidiApp;
using Clock = std::chrono::steady_clock;

// Throws on text that does not parse, so a mistyped argument fails the test instead of reaching
// the service.
OrderedJson json(std::string_view text) {
    return parse_json_ordered(text).value();
}

// Writes a JSON array of count numbers, the given first one and then ones: bytes_text(3, 240)
// gives [240,1,1]. A count of 0 would still give one element.
std::string bytes_text(std::size_t count, std::uint8_t first) {
    std::string text = "[" + std::to_string(first);
    for (std::size_t i = 1; i < count; ++i) text += ",1";
    return text + "]";
}

// Both devices are plugged in before any client asks for access, so the first listing already
// holds them. Clients name a port by its direction and the layer's id, as in:keys and out:synth.
struct MidiSessions : ::testing::Test {
    MidiSessions() {
        midi.layer->plug(PortDirection::input, "keys", "Keys");
        midi.layer->plug(PortDirection::output, "synth", "Synth");
    }
    MidiApp midi;
};

TEST_F(MidiSessions, EveryTextInItsCheckOrder) {
    // The table below relies on three clients: t1:1 has plain access and t1:2 has system
    // exclusive, both with the synth open, while t1:9 never asks for access.
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}), "null");
    // A granted access answers with the port lists as a JSON object and a failure with a text
    // starting "error: ", so the first character is enough to tell them apart.
    ASSERT_EQ(midi.outcome(1, "t1:2", "midi_access", {{"sysex", true}}).substr(0, 1), "{");
    ASSERT_EQ(midi.outcome(1, "t1:2", "midi_open", {{"id", "out:synth"}}), "null");
    struct Case {
        std::string client;
        std::string method;
        std::string args;
        std::string answer;
    };
    // The largest size allowed, 64 * 1024 = 65536 bytes, and one byte more. Both start with 240,
    // so they are sent by t1:2, the client with system exclusive access. Neither ends in 247, and
    // the smaller one is still accepted.
    const std::string large = bytes_text(65536, 240), too_large = bytes_text(65537, 240);
    // The rows share one app and run in order, so what a row opens, closes or sends stays in
    // effect for the rows after it. Closing in:keys answers null although no client opened it.
    for (const Case& c : std::vector<Case>{
             // No access needed to be refused for the shape of the id.
             {"t1:9", "midi_send", R"({"id":"in:keys","data":[144,60,100]})",
              "error: That is not a MIDI output."},
             {"t1:9", "midi_send", R"({"id":"out:synth","data":[144,60,100]})",
              "error: MIDI access was not requested."},
             {"t1:9", "midi_open", R"({"id":"out:synth"})", "error: MIDI access was not requested."},
             {"t1:9", "midi_close", R"({"id":"out:synth"})", "error: MIDI access was not requested."},
             {"t1:1", "midi_open", R"({"id":"in"})", "error: Unknown MIDI port."},
             {"t1:1", "midi_open", R"({"id":"output:1"})", "error: Unknown MIDI port."},
             {"t1:1", "midi_open", R"({"id":7})", "error: Unknown MIDI port."},
             {"t1:1", "midi_close", R"({"id":"x"})", "error: Unknown MIDI port."},
             {"t1:1", "midi_open", R"({"id":"in:"})", "error: That MIDI port is not available."},
             {"t1:1", "midi_open", R"({"id":"out:"})", "error: That MIDI port is not available."},
             {"t1:1", "midi_open", R"({"id":"out:gone"})", "error: That MIDI port is not available."},
             {"t1:1", "midi_close", R"({"id":"in:keys"})", "null"},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,60,100],"delay":"10"})",
              "error: The delay must be a number of milliseconds."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,60,100],"delay":true})",
              "error: The delay must be a number of milliseconds."},
             {"t1:1", "midi_send", R"({"id":"out:synth"})", "error: MIDI data must be an array of bytes."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":"90 3c 64"})",
              "error: MIDI data must be an array of bytes."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[]})",
              "error: A MIDI message cannot be empty."},
             {"t1:2", "midi_send", R"({"id":"out:synth","data":)" + too_large + "}",
              "error: A MIDI message can be at most 64 KiB."},
             {"t1:2", "midi_send", R"({"id":"out:synth","data":)" + large + "}", "null"},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,60,100.5]})",
              "error: Every MIDI byte must be an integer from 0 to 255."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,-1,0]})",
              "error: Every MIDI byte must be an integer from 0 to 255."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,1e2,0]})",
              "error: Every MIDI byte must be an integer from 0 to 255."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,256,0]})",
              "error: Every MIDI byte must be an integer from 0 to 255."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,"60",0]})",
              "error: Every MIDI byte must be an integer from 0 to 255."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[60,100]})",
              "error: A MIDI message must start with a status byte."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[240,1,247]})",
              "error: System exclusive was not allowed."},
             {"t1:1", "midi_send", R"({"id":"out:other","data":[144,60,100]})",
              "error: Open the MIDI output before sending."},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,60,100]})", "null"},
             {"t1:1", "midi_send", R"({"id":"out:synth","data":[144,60,100,1]})",
              "error: non-sysex message must not be longer than 3 bytes"},
             {"t1:1", "midi_poke", R"({})", "error: Unknown method: midi_poke"},
         }) {
        // The arguments are cut to 80 characters because those of the two large rows are over
        // 130,000 characters long.
        EXPECT_EQ(midi.outcome(1, c.client, c.method, json(c.args)), c.answer)
            << c.client << " " << c.method << " " << c.args.substr(0, 80);
    }
    const auto sent = midi.layer->sent();
    // Only the 64 KiB message and the one valid note were accepted, so this also proves that no
    // refused row sent anything.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].bytes.size(), 65536u);
    EXPECT_EQ(sent[1].bytes, (std::vector<std::uint8_t>{144, 60, 100}));
}

TEST_F(MidiSessions, AFrameOfAnotherTaskIsRefused) {
    // Task 7 owns names that start with "t7:". The first name belongs to task 17, the second lacks
    // the part after the colon, and the third is a desk widget's name, which a task's call may not
    // use.
    EXPECT_EQ(midi.outcome(7, "t17:1", "midi_access"), "error: Unknown widget frame.");
    EXPECT_EQ(midi.outcome(7, "t7", "midi_access"), "error: Unknown widget frame.");
    EXPECT_EQ(midi.outcome(7, "dw:deskwidget-1", "midi_access"), "error: Unknown widget frame.");
    // The client name is the task's, but the page is another task's, or no page at all.
    const auto with_page = [&](std::string page) {
        // Passes the page explicitly and writes errors in the form outcome() uses, so that both
        // kinds of call compare with the same texts.
        IpcAnswer answer = midi.call(7, "t7:3", "midi_access", OrderedJson::object(), std::move(page));
        return answer ? *answer : "error: " + answer.error();
    };
    EXPECT_EQ(with_page(midi.page_of(8)), "error: Unknown widget frame.");
    EXPECT_EQ(with_page("not-a-page"), "error: Unknown widget frame.");
    // All five refusals came before the question, so a frame with a wrong name or page cannot make
    // a prompt appear.
    EXPECT_TRUE(midi.approvals.asked().empty());
    // The same task and client name work with the task's own page, which shows that the two
    // refusals above were due to the page alone.
    EXPECT_EQ(midi.outcome(7, "t7:3", "midi_access").substr(0, 10), R"({"inputs":)");
    ASSERT_EQ(midi.approvals.asked().size(), 1u);
    EXPECT_EQ(midi.approvals.asked()[0].asker.origin, "widget");
    EXPECT_EQ(midi.approvals.asked()[0].asker.task, 7u);
    // The grant is the page's, as its other grants are.
    EXPECT_EQ(midi.approvals.asked()[0].asker.holder, midi.page_of(7));
    EXPECT_EQ(
        midi.turns.app
            .call("midi_call", R"({"token":"x","task":7,"page":"p","client":"t7:3","method":"midi_access"})")
            .error(),
        "unauthorized");
    // The token is wrong here too, but the missing key is reported first: arguments are checked
    // for presence before the token is compared.
    EXPECT_EQ(
        midi.turns.app.call("midi_call", R"({"token":"x","task":7,"client":"t7:3","method":"midi_access"})")
            .error(),
        "command midi_call missing required key page");
}

TEST_F(MidiSessions, ApprovalIsAskedOnceAndAgainOnlyForSystemExclusive) {
    // The whole text is compared, so the order of the keys and the empty manufacturer are part of
    // the contract with the app. Both ports are "closed" because this client has opened nothing
    // yet.
    ASSERT_EQ(
        midi.outcome(1, "t1:1", "midi_access"),
        R"({"inputs":[{"id":"in:keys","name":"Keys","manufacturer":"","state":"connected","connection":"closed","type":"input"}],)"
        R"("outputs":[{"id":"out:synth","name":"Synth","manufacturer":"","state":"connected","connection":"closed","type":"output"}]})");
    ASSERT_EQ(midi.approvals.asked().size(), 1u);
    EXPECT_FALSE(midi.approvals.asked()[0].sysex);
    // A second plain access, and sysex given as anything but true, ask nothing.
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access"));
    // Only the JSON value true asks for system exclusive. The string "true" and the number 1 count
    // as plain access, which this client already has.
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access", {{"sysex", "true"}}));
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access", {{"sysex", 1}}));
    EXPECT_EQ(midi.approvals.asked().size(), 1u);
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}), "null");
    // Asked again for system exclusive; refused, the plain access stays.
    midi.approvals.answer_next(false);
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_access", {{"sysex", true}}), "error: The user denied access.");
    ASSERT_EQ(midi.approvals.asked().size(), 2u);
    EXPECT_TRUE(midi.approvals.asked()[1].sysex);
    // The port was opened before the refusal and still sends, so a denied upgrade neither removes
    // the client nor closes its ports.
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,60,100]})")),
              "null");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[240,1,247]})")),
              "error: System exclusive was not allowed.");
    // Allowed: the open port now takes system exclusive, and it is never asked again.
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access", {{"sysex", true}}));
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[240,1,247]})")), "null");
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access", {{"sysex", true}}));
    // The three questions are the first plain access, the refused upgrade and the allowed one. The
    // access after that added none.
    EXPECT_EQ(midi.approvals.asked().size(), 3u);
    // A refused first access makes no client.
    midi.approvals.answer_next(false);
    EXPECT_EQ(midi.outcome(1, "t1:2", "midi_access"), "error: The user denied access.");
    // Opening a port serves as the probe here: it would answer null if the refused access had left
    // a client behind.
    EXPECT_EQ(midi.outcome(1, "t1:2", "midi_open", {{"id", "out:synth"}}),
              "error: MIDI access was not requested.");
}

// Without a MIDI system the app hears so, instead of the empty lists of a computer with no devices, and the
// person is not asked about access that cannot be given.
TEST_F(MidiSessions, NoMidiSystemIsToldApartFromNoDevices) {
    // The layer's own reason stays inside; the app gets one fixed sentence whatever the cause.
    midi.layer->set_unavailable("ALSA: cannot open the sequencer");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_access"), "error: MIDI is not available on this computer.");
    EXPECT_TRUE(midi.approvals.asked().empty());
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}),
              "error: MIDI access was not requested.");
    // The failure is not remembered: once the layer is back, the same client name gets access and
    // the person is asked for the first time.
    midi.layer->set_unavailable(std::nullopt);
    EXPECT_TRUE(midi.call(1, "t1:1", "midi_access"));
    EXPECT_EQ(midi.approvals.asked().size(), 1u);
}

TEST_F(MidiSessions, AClientReleasedDuringItsAccessIsTold) {
    // The hook runs while the layer lists its ports, which puts the release in the middle of the
    // access call. The call must notice this at its end, or it would report success to a client
    // that no longer exists.
    midi.layer->on_list = [this] { midi.midi().release_client("t1:5"); };
    EXPECT_EQ(midi.outcome(1, "t1:5", "midi_access"), "error: MIDI access was released.");
}

TEST_F(MidiSessions, AClientOpensAtMost64PortsAndEachOnce) {
    // Makes out-0 to out-64, one port more than a client may open.
    for (int i = 0; i < 65; ++i) midi.layer->plug(PortDirection::output, "out-" + std::to_string(i));
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:out-" + std::to_string(i)}}), "null")
            << i;
    // At the limit, opening a port that is already open still succeeds and adds no connection, so
    // the open ports have to be looked at before the limit is applied.
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:out-0"}}), "null");
    EXPECT_EQ(midi.layer->open_outputs(), 64);
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:out-64"}}),
              "error: Too many MIDI ports are open.");
    // Closing gives the place back at once, so the port refused just before can now be opened.
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_close", {{"id", "out:out-0"}}), "null");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:out-64"}}), "null");
}

TEST_F(MidiSessions, TheLayersOwnTextsReachTheApp) {
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    // The hold makes one open fail. The second attempt succeeds, so the failed one must not leave
    // the port recorded as open.
    midi.layer->hold_elsewhere("synth");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}),
              "error: could not create ALSA MIDI output port (EBUSY)");
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}), "null");
    // One busy answer fewer than the number of tries: the retries happen inside the call and the
    // app sees only success.
    midi.layer->make_busy(kSendTries - 1);
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,60,100]})")),
              "null");
    midi.layer->make_busy(kSendTries);
    // A message without a delay is sent during the call, so the device's error comes back as the
    // answer.
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,60,100]})")),
              "error: sending non-sysex message failed: MIDIERR_NOTREADY after 500 retries");
}

TEST_F(MidiSessions, DelaysAreClampedAndQueued) {
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}), "null");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,1,1],"delay":-5})")),
              "null");
    // Checked without waiting: a delay of 0 or less skips the queue and the message is out before
    // the call returns.
    EXPECT_EQ(midi.layer->sent().size(), 1u) << "a negative delay sends at once";
    EXPECT_EQ(midi.midi().waiting_messages(), 0u);

    // The due time is computed somewhere between the two clock readings. The delay of 700000 ms is
    // cut to 600000, so it must lie between before + 600 s and after + 600 s; uncut, it would be
    // 100 s later.
    const Clock::time_point before = Clock::now();
    EXPECT_EQ(
        midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,2,1],"delay":700000})")),
        "null");
    const Clock::time_point after = Clock::now();
    EXPECT_EQ(midi.midi().waiting_messages(), 1u);
    auto due = midi.midi().next_due();
    ASSERT_TRUE(due);
    EXPECT_GE(*due, before + 600s);
    EXPECT_LE(*due, after + 600s);

    // Half a millisecond has to survive as 500 microseconds; rounded down to 0, the message could
    // leave too early. It also overtakes the message that is due in ten minutes.
    const Clock::time_point half = Clock::now();
    EXPECT_EQ(
        midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,3,1],"delay":0.5})")),
        "null");
    ASSERT_TRUE(testing::eventually([&] { return midi.layer->sent().size() == 2; }));
    EXPECT_GE(midi.layer->sent()[1].at, half + 500us);
    EXPECT_EQ(midi.layer->sent()[1].bytes[1], 3);

    // A long short message is taken now and dropped silently when due.
    EXPECT_EQ(
        midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,4,1,1],"delay":1})")),
        "null");
    // A fixed wait, since there is no event to poll for when a message is dropped. Sent without a
    // delay, the same four bytes would give the app an error.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(midi.layer->sent().size(), 2u);
    // Only the ten-minute message is left, so the dropped one has given its place back.
    EXPECT_EQ(midi.midi().waiting_messages(), 1u);
}

TEST_F(MidiSessions, ReleasingAClientClosesItsPortsAndFreesItsQueuedPlaces) {
    // Both clients open the same synth, each over its own connection, so releasing one must leave
    // the other able to send.
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access", {{"sysex", true}}));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "out:synth"}}), "null");
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "in:keys"}}), "null");
    ASSERT_TRUE(midi.call(1, "t1:2", "midi_access"));
    ASSERT_EQ(midi.outcome(1, "t1:2", "midi_open", {{"id", "out:synth"}}), "null");
    // One client takes every place with messages due in ten minutes. The limit is shared by all
    // clients, so the other one is refused next even for a delay of 10 ms.
    for (std::size_t i = 0; i < kMaxWaitingMessages; ++i)
        ASSERT_EQ(
            midi.midi().send("t1:1", Json::parse(R"({"id":"out:synth","data":[144,60,1],"delay":600000})")),
            OrderedJson(nullptr));
    EXPECT_EQ(
        midi.outcome(1, "t1:2", "midi_send", json(R"({"id":"out:synth","data":[144,60,2],"delay":10})")),
        "error: Too many MIDI messages are waiting to be sent.");
    EXPECT_EQ(midi.turns.call("midi_release", {{"client", "t1:1"}}).json(), OrderedJson(nullptr));
    // The places are free as soon as the release returns, not when the messages would have been
    // due; otherwise the other client would stay blocked for ten minutes.
    EXPECT_EQ(midi.midi().waiting_messages(), 0u);
    EXPECT_EQ(midi.layer->open_inputs(), 0);
    // Of the two output connections, the one of t1:2 remains.
    EXPECT_EQ(midi.layer->open_outputs(), 1);
    EXPECT_EQ(
        midi.outcome(1, "t1:2", "midi_send", json(R"({"id":"out:synth","data":[144,60,2],"delay":10})")),
        "null");
    EXPECT_EQ(midi.outcome(1, "t1:1", "midi_send", json(R"({"id":"out:synth","data":[144,60,3]})")),
              "error: MIDI access was not requested.");
    ASSERT_TRUE(testing::eventually([&] { return midi.layer->sent().size() == 1; }));
    // Leaves time for a stray message of the released client to show up after the expected one.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(midi.layer->sent().size(), 1u);
    // Releasing a name that holds nothing changes nothing.
    EXPECT_EQ(midi.turns.call("midi_release", {{"client", "t1:1"}}).json(), OrderedJson(nullptr));
    // The token is checked even though releasing this name would change nothing.
    EXPECT_EQ(midi.turns.app.call("midi_release", R"({"token":"wrong","client":"t1:1"})").error(),
              "unauthorized");
}

TEST_F(MidiSessions, ATasksReleaseSparesOtherTasks) {
    // Two clients of task 1 and one of task 12, whose name also starts with "t1". The release has
    // to match up to the colon, or it would take the client of task 12 with it.
    for (std::string client : {"t1:1", "t1:7"}) ASSERT_TRUE(midi.call(1, client, "midi_access"));
    ASSERT_TRUE(midi.call(12, "t12:1", "midi_access"));
    for (std::string client : {"t1:1", "t1:7"})
        ASSERT_EQ(midi.outcome(1, client, "midi_open", {{"id", "out:synth"}}), "null");
    ASSERT_EQ(midi.outcome(12, "t12:1", "midi_open", {{"id", "out:synth"}}), "null");
    midi.turns.app.state->services.release_task_midi_clients(1);
    // Three connections were open, and only the one of task 12 is left.
    EXPECT_EQ(midi.layer->open_outputs(), 1);
    for (std::string client : {"t1:1", "t1:7"})
        EXPECT_EQ(midi.outcome(1, client, "midi_open", {{"id", "out:synth"}}),
                  "error: MIDI access was not requested.");
    EXPECT_EQ(midi.outcome(12, "t12:1", "midi_send", json(R"({"id":"out:synth","data":[144,60,100]})")),
              "null");
}

TEST_F(MidiSessions, DeviceMessagesReachOnlyTheirClientsWindowAndSysexOnlyWhereAllowed) {
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "in:keys"}}), "null");
    // The widget's client is allowed system exclusive and the task's client is not, while both
    // listen to the same input.
    ASSERT_EQ(midi.widget_call("deskwidget-a", "midi_access", {{"sysex", true}}).substr(0, 1), "{");
    ASSERT_EQ(midi.widget_call("deskwidget-a", "midi_open", {{"id", "in:keys"}}), "null");
    // A note, a system exclusive message and a single-byte message. The main window gets the first
    // and the third, the widget all three. The third shows that filtering one message out does not
    // stop those after it.
    midi.layer->deliver("keys", {144, 60, 100});
    midi.layer->deliver("keys", {240, 1, 247});
    midi.layer->deliver("keys", {248});
    // Events are collected by window: those for a task's client go to main, those for a widget's
    // client to the widget's own window.
    const auto main = midi.midi_events("main");
    const auto widget = midi.midi_events("deskwidget-a");
    ASSERT_EQ(main.size(), 2u);
    ASSERT_EQ(widget.size(), 3u);
    EXPECT_EQ(to_json_text(main[0].payload),
              R"({"client":"t1:1","msg":{"ev":"message","id":"in:keys","data":[144,60,100]}})");
    EXPECT_EQ(to_json_text(main[1].payload),
              R"({"client":"t1:1","msg":{"ev":"message","id":"in:keys","data":[248]}})");
    // The system exclusive message sits in the middle, so the order of arrival is kept.
    EXPECT_EQ(to_json_text(widget[1].payload),
              R"({"client":"dw:deskwidget-a","msg":{"ev":"message","id":"in:keys","data":[240,1,247]}})");
}

TEST(MidiWatcher, AnUnpluggedDeviceIsAnnouncedTwiceToEveryClient) {
    MidiApp midi(40ms);
    midi.layer->plug(PortDirection::input, "keys", "Keys");
    midi.layer->plug(PortDirection::output, "synth", "Synth");
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    ASSERT_EQ(midi.outcome(1, "t1:1", "midi_open", {{"id", "in:keys"}}), "null");
    ASSERT_EQ(midi.widget_call("deskwidget-a", "midi_access").substr(0, 1), "{");
    // A change found by an access is kept unannounced.
    midi.layer->plug(PortDirection::input, "pads", "Pads");
    // This access lists the ports again and already sees the new one. The watcher has to compare
    // with that newer list, or it would announce the pads on its next round.
    ASSERT_EQ(midi.widget_call("deskwidget-a", "midi_access").find("in:pads") != std::string::npos, true);
    // Long enough for three rounds at 40 ms, so a late announcement would be seen.
    std::this_thread::sleep_for(150ms);
    EXPECT_TRUE(midi.turns.desktop->named("midi://event").empty()) << "no change, no event";

    midi.layer->unplug(PortDirection::input, "keys");
    // One unplugging gives each client two events: first the lists with the device marked as
    // disconnected, then the lists without it.
    ASSERT_TRUE(testing::eventually([&] { return midi.midi_events("main").size() == 2; }));
    // Waits on after the second event so that a third one would be caught by the exact counts
    // below.
    std::this_thread::sleep_for(150ms);
    const auto main = midi.midi_events("main");
    const auto widget = midi.midi_events("deskwidget-a");
    ASSERT_EQ(main.size(), 2u);
    ASSERT_EQ(widget.size(), 2u);
    EXPECT_EQ(midi.layer->open_inputs(), 0) << "the owner's connection was closed";
    const OrderedJson first = main[0].payload;
    EXPECT_EQ(first["client"], "t1:1");
    EXPECT_EQ(first["msg"]["ev"], "ports");
    ASSERT_EQ(first["msg"]["inputs"].size(), 2u);
    EXPECT_EQ(first["msg"]["inputs"][0]["id"], "in:pads");
    // The keys were plugged in before the pads but now come second: a device that has gone is put
    // after those still present.
    EXPECT_EQ(first["msg"]["inputs"][1]["id"], "in:keys");
    EXPECT_EQ(first["msg"]["inputs"][1]["state"], "disconnected");
    // The client had this port open, so the event must be built with the connection already
    // counted as closed.
    EXPECT_EQ(first["msg"]["inputs"][1]["connection"], "closed");
    EXPECT_EQ(widget[0].payload["client"], "dw:deskwidget-a");
    // The widget never opened the keys and is told all the same, since the lists go to every
    // client with access.
    EXPECT_EQ(widget[0].payload["msg"]["inputs"][1]["state"], "disconnected");
    const OrderedJson second = main[1].payload;
    ASSERT_EQ(second["msg"]["inputs"].size(), 1u);
    EXPECT_EQ(second["msg"]["inputs"][0]["id"], "in:pads");
    EXPECT_EQ(second["msg"]["outputs"][0]["id"], "out:synth");
}

TEST(MidiWatcher, TheWatcherEndsWithTheLastClientAndComesBackWithTheNext) {
    MidiApp midi(10ms);
    ASSERT_TRUE(midi.call(1, "t1:1", "midi_access"));
    EXPECT_TRUE(midi.midi().watcher_running());
    // An access lists the ports itself, so a single listing would prove nothing; more than six can
    // only come from the watcher's repeated rounds.
    ASSERT_TRUE(testing::eventually([&] { return midi.layer->listings() > 6; }))
        << "it lists while a client is";
    midi.midi().release_client("t1:1");
    // The release does not wait for the watcher to finish. The count is read only after it has
    // ended, because a round still under way could raise it.
    ASSERT_TRUE(testing::eventually([&] { return !midi.midi().watcher_running(); }));
    const int listings = midi.layer->listings();
    // Five rounds' time at 10 ms, in which a watcher still alive would have listed again.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(midi.layer->listings(), listings);
    ASSERT_TRUE(midi.call(1, "t1:2", "midi_access"));
    // Checked without polling: the watcher is already running again when the access returns,
    // although an earlier one has ended.
    EXPECT_TRUE(midi.midi().watcher_running());
    ASSERT_TRUE(testing::eventually([&] { return midi.layer->listings() > listings + 6; }));
}

}  // namespace
}  // namespace brelin
