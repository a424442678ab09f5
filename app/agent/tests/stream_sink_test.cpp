// The turn's stream sink on its own: answer text, held text under privacy, activity labels, the OpenUI
// preview and the first-token time.

#include "app/agent/stream_sink.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/agent/tests/turn_fixture.hpp"
#include "app/agent/turn_record.hpp"
#include "app/tests/fake_screen.hpp"
#include "core/privacy/privacy.hpp"
#include "core/tools/offer.hpp"

namespace brelin::testing {
namespace {

using Event = llm::StreamEvent;

// Puts "Ada" back for "[name-0123abcd]"; counts its saves.
class FakePrivacy : public PrivacyService {
  public:
    bool model_privacy_applies(std::string_view) override { return true; }
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        return std::string(text);
    }
    // Setting can_open to false makes this fail, which stands for a placeholder store that stays
    // locked.
    std::expected<void, std::string> open_placeholders() override {
        if (!can_open) return std::unexpected(std::string("locked"));
        return {};
    }
    // The placeholder is 15 characters long. Each pass searches from the start again, and the loop
    // ends because "Ada" never contains a new placeholder.
    std::string reveal_in_text(std::string_view text) override {
        std::string out(text);
        for (std::size_t at; (at = out.find("[name-0123abcd]")) != std::string::npos;)
            out.replace(at, 15, "Ada");
        return out;
    }
    std::expected<void, std::string> save_placeholders() override {
        ++saves;
        return {};
    }
    bool can_open = true;
    int saves = 0;
};

// The recorder is built from the state inside turns, so turns must stay declared before it.
struct SinkFixture {
    TurnApp turns;
    TurnRecorder record{*turns.app.state, 7, false};

    void send(Event event) { turn_stream_sink(record, event); }
    std::vector<std::string> deltas() {
        std::vector<std::string> out;
        for (const PageEvent& event : turns.desktop->named("agent://delta"))
            out.push_back(event.payload["text"]);
        return out;
    }
    // Activity events appear under their label and others under their event name, so one list
    // shows the order of labels and text together.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        for (const PageEvent& event : turns.desktop->events())
            out.push_back(event.name == "agent://activity" ? std::string(event.payload["label"])
                                                           : event.name);
        return out;
    }
};

// The empty piece sends no event, and the placeholder passes through unchanged because nothing
// here replaces it.
TEST(StreamSink, WithoutPrivacyEveryPieceGoesOutAsItCame) {
    SinkFixture sink;
    sink.send({Event::Text{"Hel"}});
    sink.send({Event::Text{""}});
    sink.send({Event::Text{"lo [name-0123abcd]"}});
    EXPECT_EQ(sink.deltas(), (std::vector<std::string>{"Hel", "lo [name-0123abcd]"}));
    ASSERT_TRUE(sink.record.row.first_token_ms);
    EXPECT_GE(*sink.record.row.first_token_ms, 0);
}

// Traced through: "Dear [name-01" sends "Dear " and holds "[name-01". The next piece, "23abcd],
// hi", completes the placeholder, so "Ada, hi" goes out. Later " and [na" sends " and " and holds
// "[na", which the tool start then releases as it is.
TEST(StreamSink, APlaceholderSplitOverTwoPiecesIsHeldUntilItIsWhole) {
    auto privacy = std::make_shared<FakePrivacy>();
    SinkFixture sink;
    sink.turns.app.state->services.privacy = privacy;
    // An engaged but empty value, set before the first piece, gives the sink a place to keep
    // unfinished placeholders.
    sink.record.held_text.emplace();
    sink.send({Event::Text{"Dear [name-01"}});
    sink.send({Event::Text{"23abcd], hi"}});
    sink.send({Event::Text{" [" + std::string(26, 'x')}});  // too long for a placeholder: not held
    sink.send({Event::Text{" and [na"}});
    sink.send({Event::ToolStarted{"list_dir"}});  // the held text goes out before the tool's label
    EXPECT_EQ(sink.deltas(),
              (std::vector<std::string>{"Dear ", "Ada, hi", " [" + std::string(26, 'x'), " and ", "[na"}));
    auto names = sink.names();
    EXPECT_EQ(names.back(), std::string(tools::tool_status_text("list_dir")));
    EXPECT_EQ(names[names.size() - 2], "agent://delta");
    // A lower bound, so saving more often than this does not break the test.
    EXPECT_GE(privacy->saves, 4);
}

// New text must still reach the user when placeholders cannot be opened. The fragment "[name-0" is
// neither joined to "piece" nor sent by the flush, but stays where it was.
TEST(StreamSink, AStoreThatCannotOpenLetsTextThroughAndKeepsTheHeldText) {
    auto privacy = std::make_shared<FakePrivacy>();
    privacy->can_open = false;
    SinkFixture sink;
    sink.turns.app.state->services.privacy = privacy;
    sink.record.held_text = "[name-0";
    sink.send({Event::Text{"piece"}});
    flush_held_text(sink.record);
    EXPECT_EQ(sink.deltas(), (std::vector<std::string>{"piece"}));
    EXPECT_EQ(sink.record.held_text, "[name-0");
}

// Two thinking events in a row give one label. The text in between ends the run, so the third
// event is announced again.
TEST(StreamSink, ThinkingIsAnnouncedOncePerRun) {
    SinkFixture sink;
    sink.send({Event::Thinking{}});
    sink.send({Event::Thinking{}});
    sink.send({Event::Text{"a"}});
    sink.send({Event::Thinking{}});
    EXPECT_EQ(sink.names(), (std::vector<std::string>{"Thinking…", "agent://delta", "Thinking…"}));
}

// Five inputs give two previews. The first goes out at once; "hi there" comes too soon after it;
// list_dir is another tool; "ho" is as long as the code last sent; the patch is sent.
TEST(StreamSink, TheOpenUiPreviewIsThrottledAndCarriesItsPageOnce) {
    SinkFixture sink;
    auto screen = std::make_shared<FakeScreen>();
    sink.turns.app.state->services.screen = screen;
    // The program already on screen, which a patch is joined to in the preview.
    sink.record.screen_program = "root = Stack([a])";
    sink.send({Event::ToolStarted{"render_openui"}});
    // The JSON stops in the middle of the code string, as it does while the model is still
    // writing. The preview takes the part received so far, with its escapes decoded.
    sink.send({Event::ToolInput{"render_openui", R"({"title": "Plan", "code": "a = Text(\"hi)"}});
    sink.send({Event::ToolInput{"render_openui", R"({"title": "Plan", "code": "a = Text(\"hi there)"}});
    sink.send({Event::ToolInput{"list_dir", R"({"path": "/"})"}});
    // Waits out the throttle, so that the next piece can be held back only by its unchanged
    // length.
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
    // The same length as the last one sent: nothing.
    sink.send({Event::ToolInput{"render_openui", R"({"title": "Plan", "code": "a = Text(\"ho)"}});
    // Sent directly after the skipped piece, so a skipped piece must not start the throttle
    // interval again.
    sink.send({Event::ToolInput{"render_openui", R"({"title": "Plan", "patch": true, "code": "b = 12)"}});

    auto previews = sink.turns.desktop->named("agent://openui");
    ASSERT_EQ(previews.size(), 2u);
    EXPECT_EQ(previews[0].payload["code"], "a = Text(\"hi");
    EXPECT_EQ(previews[0].payload["title"], "Plan");
    ASSERT_TRUE(previews[0].payload.contains("id"));
    auto page = screen->find_widget_page(previews[0].payload["id"].get<std::string>());
    ASSERT_TRUE(page);
    EXPECT_NE(page->find("<meta name=\"openui-stream\"><title>Plan</title>"), std::string::npos);
    // The patch's line is appended to the current program, giving the whole program rather than
    // the change alone.
    EXPECT_EQ(previews[1].payload["code"], "root = Stack([a])\nb = 12");
    // Just the first preview names a page; the later one carries only new code for it.
    EXPECT_FALSE(previews[1].payload.contains("id"));
}

TEST(StreamSink, AWindowTurnDrawsNoPreview) {
    SinkFixture sink;
    sink.record.preview_off = true;
    sink.send({Event::ToolInput{"render_openui", R"({"title": "Plan", "code": "a = 1"})"}});
    EXPECT_TRUE(sink.turns.desktop->named("agent://openui").empty());
}

// The waiting time is taken off the elapsed time. A wait of 1000000 ms far exceeds what this test
// can take, so the result would be negative without the floor at 0. A thinking event counts as a
// first token here, not just text.
TEST(StreamSink, TheFirstTokenTimeNeverGoesBelowZero) {
    SinkFixture sink;
    sink.record.row.wait_ms = 1000000;
    sink.record.row.lookup_ms = 5;
    sink.send({Event::Thinking{}});
    EXPECT_EQ(sink.record.row.first_token_ms, 0);
}

}  // namespace
}  // namespace brelin::testing
