#include "core/llm/sse.hpp"

#include <gtest/gtest.h>

#include "core/llm/tests/fake_provider.hpp"

namespace brelin::llm {
namespace {

// Every event of the body, read piece by piece as a stream reads it: one vector of events handed back each
// time, so what one piece leaves in it must never show up again.
std::vector<SseEvent> parse_in_pieces(std::string_view body, std::size_t piece) {
    SseBuffer buffer;
    std::vector<SseEvent> all, events;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        auto ok = parse_sse_events(buffer, body.substr(at, piece), events);
        EXPECT_TRUE(ok) << ok.error();
        all.insert(all.end(), events.begin(), events.end());
    }
    return all;
}

TEST(ParseSseEvents, ReadsTheStandardsFields) {
    struct Case {
        const char* bytes;
        std::vector<SseEvent> events;
    };
    const Case cases[] = {
        {"data: a\r\n\r\n", {{"", "a"}}},
        {"event: ping\n\n", {{"ping", ""}}},
        {": keep-alive\n\n", {}},
        {"data: a\ndata: b\n\n", {{"", "a\nb"}}},
        {"data:x y\n\n", {{"", "x y"}}},
        {"data:  two\n\n", {{"", " two"}}},
        {"event:  first \nevent: second\ndata: d\nid: 7\nretry: 10\n\n", {{"second", "d"}}},
        {"data:\ndata: b\n\n", {{"", "b"}}},
        {"id: 1\n\ndata: 1\n\ndata: 2\n\n", {{"", "1"}, {"", "2"}}},
        {"data: bad \xff byte\n\n", {{"", "bad \xEF\xBF\xBD byte"}}},
        {"data: unfinished\n", {}},
        // A name is trimmed of Unicode white space only: U+001F is none, U+00A0 is.
        {"event:\x1f ping\t\n\n", {{"\x1f ping", ""}}},
        {"event: \xC2\xA0ping\xC2\xA0\ndata: \xC3\xA9t\xC3\xA9\n\n", {{"ping", "\xC3\xA9t\xC3\xA9"}}},
    };
    for (const auto& c : cases) {
        SseBuffer buffer;
        auto events = parse_sse_events(buffer, c.bytes);
        ASSERT_TRUE(events) << c.bytes;
        EXPECT_EQ(*events, c.events) << c.bytes;
    }
}

TEST(ParseSseEvents, KeepsAnIncompleteEventForTheNextPiece) {
    SseBuffer buffer;
    auto first = parse_sse_events(buffer, "data: {\"text\": \"hel");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    auto second = parse_sse_events(buffer, "lo\"}\n");
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->empty());
    auto third = parse_sse_events(buffer, "\ndata: next");
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, (std::vector<SseEvent>{{"", "{\"text\": \"hello\"}"}}));
    EXPECT_EQ(buffer.pending_bytes(), std::string("data: next").size());
}

TEST(ParseSseEvents, GivesTheSameEventsWhateverTheChunking) {
    for (const char* name : {"anthropic_tool_use.sse", "openai_chat_tool_calls.sse", "openai_responses.sse",
                             "local_think.sse"}) {
        const std::string body = testing::FakeProvider::stream(name);
        const auto whole = parse_in_pieces(body, body.size());
        EXPECT_GT(whole.size(), 5u) << name;
        std::string with_returns;
        for (char c : body) with_returns += c == '\n' ? std::string("\r\n") : std::string(1, c);
        for (std::size_t piece : {1, 2, 3, 7, 64, 1000}) {
            EXPECT_EQ(parse_in_pieces(body, piece), whole) << name << " in pieces of " << piece;
            EXPECT_EQ(parse_in_pieces(with_returns, piece), whole)
                << name << " with CRLF in pieces of " << piece;
        }
    }
}

TEST(ParseSseEvents, GivesTheSameEventsWhereverAPieceEnds) {
    struct Case {
        std::string bytes;
        std::vector<SseEvent> events;
    };
    const Case cases[] = {
        {"event: delta\ndata: {\"a\":1}\n\ndata: two\n\n", {{"delta", "{\"a\":1}"}, {"", "two"}}},
        {"event: delta\r\ndata: one\r\n\r\ndata: two\r\n\r\n", {{"delta", "one"}, {"", "two"}}},
        // A lone carriage return is dropped, never read as a line's end.
        {"data: a\rb\n\ndata: c\r\r\n\n", {{"", "ab"}, {"", "c"}}},
        {": comment\ndata: x\n: another\n\n: only a comment\n\n", {{"", "x"}}},
        {"data\nevent\ndata:\n\nevent:\n\ndata: y\n\n", {{"", "y"}}},
        {"\n\n\ndata: after blank lines\n\n\n\n\ndata: z\n\n", {{"", "after blank lines"}, {"", "z"}}},
        {"data: caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\ndata: \xE2\x82\n\n",
         {{"", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\n\xEF\xBF\xBD"}}},
        // Past the first words of a long line, a bad byte and a good character are still seen.
        {"data: " + std::string(45, 'a') + "\xff" + std::string(20, 'b') + "\xC3\xA9\n\n",
         {{"", std::string(45, 'a') + "\xEF\xBF\xBD" + std::string(20, 'b') + "\xC3\xA9"}}},
        {"event: \xC2\xA0n\xC3\xA4me\ndata: d\n\ndata: e\n\ndata: cut", {{"n\xC3\xA4me", "d"}, {"", "e"}}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<std::string_view>> splits;
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            const std::string_view bytes = c.bytes;
            splits.push_back({bytes.substr(0, cut), bytes.substr(cut)});
        }
        std::vector<std::string_view> bytes_one_by_one;
        for (std::size_t at = 0; at < c.bytes.size(); ++at)
            bytes_one_by_one.push_back(std::string_view(c.bytes).substr(at, 1));
        splits.push_back(bytes_one_by_one);
        for (const auto& pieces : splits) {
            SseBuffer buffer;
            std::vector<SseEvent> all, events;
            for (std::string_view piece : pieces) {
                ASSERT_TRUE(parse_sse_events(buffer, piece, events));
                all.insert(all.end(), events.begin(), events.end());
            }
            EXPECT_EQ(all, c.events) << c.bytes << " cut after " << pieces.front().size() << " of "
                                     << pieces.size() << " pieces";
        }
    }
}

TEST(ParseSseEvents, HandsBackOnlyThePiecesEvents) {
    SseBuffer buffer;
    std::vector<SseEvent> events;
    ASSERT_TRUE(
        parse_sse_events(buffer, "event: a_long_event_name\ndata: one\n\ndata: two\n\ndata: th", events));
    EXPECT_EQ(events, (std::vector<SseEvent>{{"a_long_event_name", "one"}, {"", "two"}}));
    ASSERT_TRUE(parse_sse_events(buffer, "ree\n\n", events));
    EXPECT_EQ(events, (std::vector<SseEvent>{{"", "three"}}));
    ASSERT_TRUE(parse_sse_events(buffer, ": nothing\n\n", events));
    EXPECT_TRUE(events.empty());
}

TEST(ParseSseEvents, FailsOnAnEventPastTheBound) {
    SseBuffer buffer;
    const std::string piece(1024 * 1024, 'x');
    ASSERT_TRUE(parse_sse_events(buffer, "data: "));
    std::expected<std::vector<SseEvent>, std::string> last;
    for (std::size_t i = 0; i <= kMaxSseEventBytes / piece.size(); ++i) {
        last = parse_sse_events(buffer, piece);
        if (!last) break;
    }
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error(), "The stream sent an event larger than 32 MiB; reading stopped.");
}

}  // namespace
}  // namespace brelin::llm
