// The port list and its refresh, port ids, the ports answer and the input callback, as pure functions.
#include "app/midi/ports.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/midi/tests/fake_port_layer.hpp"

namespace brelin {
namespace {

// Parsing accepts exactly the prefixes "in:" and "out:", in lower case, and takes the whole rest
// as the identifier. So "out:synth:1" gives "synth:1", colon included, and "in:" gives an empty
// identifier rather than an error.
TEST(MidiPorts, PortIdsNameADirectionAndAnyIdentifier) {
    struct Case {
        std::string id;
        bool ok;
        PortDirection direction;
        std::string identifier;
    };
    for (const Case& c : std::vector<Case>{
             {"in:keys", true, PortDirection::input, "keys"},
             {"out:synth:1", true, PortDirection::output, "synth:1"},
             {"in:", true, PortDirection::input, ""},
             {"out:", true, PortDirection::output, ""},
             {"in", false, {}, {}},
             {"output:1", false, {}, {}},
             {"x", false, {}, {}},
             {"", false, {}, {}},
             {"IN:keys", false, {}, {}},
         }) {
        auto parsed = parse_port_id(c.id);
        // Ends the test on a mismatch, because the lines below read either the error or the value,
        // and reading the one that is absent is not allowed.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.id;
        if (!c.ok) {
            EXPECT_EQ(parsed.error(), "Unknown MIDI port.");
            continue;
        }
        EXPECT_EQ(parsed->direction, c.direction) << c.id;
        EXPECT_EQ(parsed->identifier, c.identifier) << c.id;
    }
}

// The devices are plugged in as o1, i1, i2, o2, so a list in plugging order would fail. Within
// each direction the device order stays: i1 before i2, o1 before o2.
TEST(MidiPorts, ListingPutsInputsBeforeOutputsInDeviceOrder) {
    testing::FakePortLayer layer;
    layer.plug(PortDirection::output, "o1", "Synth");
    layer.plug(PortDirection::input, "i1", "Keys");
    layer.plug(PortDirection::input, "i2", "Pads");
    layer.plug(PortDirection::output, "o2", "Drums");
    EXPECT_EQ(current_ports(layer), (std::vector<PortInfo>{{"in:i1", "Keys", false, true},
                                                           {"in:i2", "Pads", false, true},
                                                           {"out:o1", "Synth", true, true},
                                                           {"out:o2", "Drums", true, true}}));
}

// `merge_ports` updates `stored` in place and returns whether it changed. A port missing from the
// new listing moves behind the listed ones with `connected` false, stays for that one refresh, and
// is dropped by the next if still absent.
TEST(MidiPorts, AVanishedPortIsShownDisconnectedByExactlyOneRefresh) {
    const PortInfo keys{"in:keys", "Keys", false, true};
    const PortInfo synth{"out:synth", "Synth", true, true};
    PortInfo keys_gone = keys;
    keys_gone.connected = false;

    std::vector<PortInfo> stored;
    // Filling an empty list already counts as a change.
    EXPECT_TRUE(merge_ports(stored, {keys, synth}));
    EXPECT_FALSE(merge_ports(stored, {keys, synth})) << "no change, no news";
    EXPECT_TRUE(merge_ports(stored, {synth}));
    EXPECT_EQ(stored, (std::vector<PortInfo>{synth, keys_gone}));
    // Plugged back before the next refresh: listed again under the same id.
    std::vector<PortInfo> replugged = stored;
    // Works on a copy taken while keys was marked as gone, so the return of the port and its
    // removal below both start from the same state.
    EXPECT_TRUE(merge_ports(replugged, {keys, synth}));
    EXPECT_EQ(replugged, (std::vector<PortInfo>{keys, synth}));
    // Still gone: the next refresh forgets it.
    EXPECT_TRUE(merge_ports(stored, {synth}));
    // Dropping the disconnected entry was itself a change, although the listing was {synth} both
    // times; only the third identical listing reports none.
    EXPECT_EQ(stored, (std::vector<PortInfo>{synth}));
    EXPECT_FALSE(merge_ports(stored, {synth}));
    // Order alone is a change.
    EXPECT_TRUE(merge_ports(stored, {keys, synth}));
    EXPECT_TRUE(merge_ports(stored, {synth, keys}));
}

// `state` comes from the port list and `connection` from the predicate, which is asked with the
// full id, prefix included. The two are independent: synth is unplugged yet still open for this
// client.
TEST(MidiPorts, TheAnswerDescribesEachPortForOneClient) {
    std::vector<PortInfo> ports{{"in:keys", "Keys", false, true}, {"out:synth", "Synth", true, false}};
    OrderedJson answer = ports_answer(ports, [](std::string_view id) { return id == "out:synth"; });
    // Compared as text, so the order of the keys is checked too.
    EXPECT_EQ(to_json_text(answer),
              R"({"inputs":[{"id":"in:keys","name":"Keys","manufacturer":"","state":"connected",)"
              R"("connection":"closed","type":"input"}],"outputs":[{"id":"out:synth","name":"Synth",)"
              R"("manufacturer":"","state":"disconnected","connection":"open","type":"output"}]})");
    // Without ports both arrays are still present, just empty.
    EXPECT_EQ(to_json_text(ports_answer({}, [](std::string_view) { return false; })),
              R"({"inputs":[],"outputs":[]})");
}

TEST(MidiPorts, AnInputPassesEverythingButUnallowedSystemExclusive) {
    struct Sent {
        std::string label;
        std::string event;
        std::string payload;
    };
    std::vector<Sent> sent;
    MidiEmit emit = [&](const std::string& label, std::string_view event, std::string payload) {
        // The event name is copied because a `string_view` does not own its text.
        sent.push_back({label, std::string(event), std::move(payload)});
    };
    MidiInputCallback plain = on_midi_input(emit, "in:keys", "main", "t1:1", false);
    MidiInputCallback sysex = on_midi_input(emit, "in:keys", "deskwidget-a", "dw:deskwidget-a", true);
    const std::vector<std::uint8_t> note{144, 60, 100}, clock{248}, exclusive{240, 1, 247}, empty{};
    // Both callbacks see every message in turn, so the results interleave: note (plain, sysex),
    // clock (plain, sysex), then the exclusive message from `sysex` alone, which makes indices 0
    // to 4.
    for (const auto* bytes : {&note, &clock, &exclusive, &empty}) {
        plain(*bytes);
        sysex(*bytes);
    }
    // Eight calls give five events: the empty message is dropped by both callbacks, and the one
    // starting with 240 by `plain`. The assertion also guards the indexing below.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[0].event, "midi://event");
    EXPECT_EQ(sent[0].payload,
              R"({"client":"t1:1","msg":{"ev":"message","id":"in:keys","data":[144,60,100]}})");
    EXPECT_EQ(sent[1].label, "deskwidget-a");
    EXPECT_EQ(sent[2].payload, R"({"client":"t1:1","msg":{"ev":"message","id":"in:keys","data":[248]}})");
    EXPECT_EQ(sent[4].payload,
              R"({"client":"dw:deskwidget-a","msg":{"ev":"message","id":"in:keys","data":[240,1,247]}})");
}

}  // namespace
}  // namespace brelin
