// The library listings through the real IPC entry on a real library file: pages with their counts, a table
// of queries answered alike by the Store's pages and by the page built from the whole list, the brief list's
// fallback, pictures, categories, citations and the request history.

#include <gtest/gtest.h>

#include <limits>

#include "app/commands/library_page.hpp"
#include "app/tests/library_fixture.hpp"
#include "store/turn_record.hpp"

namespace brelin {
namespace {

using testing::LibraryFixture;
using testing::object;

// Runs the listing commands against a fixture library and reads back their answers. The page
// helper nests a query under the argument key the command expects, ids reduces an answer to its
// app ids in order, and seven_apps loads the rows that the query table is written against. Two
// tests ask the same questions twice: first of the plain store, then after wrap_store with
// refuse_apps_page set, so that the second round is answered from the whole list.
class LibraryCommands : public LibraryFixture {
  protected:
    OrderedJson page(OrderedJson query) { return json(call("list_apps_page", object({{"query", query}}))); }

    // Keeps the order of the page, so one comparison checks the filter and the sort together.
    static std::vector<std::int64_t> ids(const OrderedJson& page) {
        std::vector<std::int64_t> out;
        for (const auto& app : page["apps"]) out.push_back(app["id"].get<std::int64_t>());
        return out;
    }

    // Seven apps with ties in every order, a downloaded one, categories listed, unlisted and none.
    void seven_apps() {
        // The expected lists name apps by id, 1 to 7 in the order of these rows. A row added
        // anywhere but at the end shifts the ids and breaks the table of queries.
        struct Row {
            const char* prompt;
            const char* title;
            std::optional<std::string> category;
            bool downloaded;
            // These three numbers decide the sorts "used", "newest" and "recent". Rows 1 and 2 tie
            // on use_count and last_used_at, and rows 5 and 6 tie on all three, which forces the
            // tie-breaks to show.
            std::int64_t use_count, created_at, last_used_at;
        };
        // The downloaded app has the highest use count and the latest use, so a sort that forgot
        // to put downloaded apps last would show it first. "mystery" is not a listed category, and
        // two rows have none.
        const Row rows[] = {
            {"a countdown timer \u2192 make it blue", "Kitchen Timer", "tools", false, 5, 100, 1000},
            {"a work timer for focus", "Pomodoro", "work", false, 5, 300, 1000},
            {"notes about trouble", "\u00c4rger Notizen", std::nullopt, false, 1, 200, 900},
            {"a clock", "Shared Clock", "games", true, 9, 500, 2000},
            {"board", "alpha board", "other", false, 0, 50, 800},
            {"board game", "Beta", "mystery", false, 0, 50, 800},
            {"notes", "beta", std::nullopt, false, 2, 600, 700},
        };
        for (const Row& row : rows) {
            const std::int64_t id = insert(row.prompt, row.title);
            // insert takes just a prompt and a title, so the other columns are written by SQL. The
            // provider "shared" is what makes a row count as downloaded, and a missing category is
            // bound as NULL rather than as empty text.
            sql("UPDATE apps SET use_count = ?2, created_at = ?3, last_used_at = ?4, category = ?5, provider "
                "= "
                "?6 WHERE id = ?1",
                {id, row.use_count, row.created_at, row.last_used_at,
                 row.category ? SqlValue(*row.category) : SqlValue(),
                 row.downloaded ? "shared" : "anthropic"});
        }
    }
};

TEST_F(LibraryCommands, PagesCountAndClampTheirBounds) {
    // One app more than the page size of 60, so the first page is full and the second holds a
    // single app.
    for (int i = 0; i < 61; ++i) insert("request " + std::to_string(i), "App " + std::to_string(i));
    OrderedJson first = page(object({{"limit", 60}}));
    ASSERT_EQ(first["apps"].size(), 60u) << first;
    // next is the offset to ask for next, here 0 + 60. It is null once a page reaches the end, as
    // the second page shows.
    EXPECT_EQ(first["next"], 60);
    EXPECT_EQ(first["total"], 61);
    EXPECT_EQ(first["all"], 61);
    std::vector<std::string> keys;
    // Collects the keys in the order they are written, so the test fixes their order as well as
    // their names.
    for (const auto& [key, value] : first.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"apps", "next", "total", "all"}));
    keys.clear();
    for (const auto& [key, value] : first["apps"][0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "prompt", "use_count", "created_at",
                                              "last_used_at", "language", "public", "downloaded", "category",
                                              "design_system", "completed"}));

    OrderedJson second = page(object({{"limit", 60}, {"offset", 60}}));
    EXPECT_EQ(second["apps"].size(), 1u);
    EXPECT_EQ(second["next"], nullptr);
    EXPECT_EQ(second["total"], 61);

    // The offsets are 61, the first with nothing behind it; 2^63, one more than a signed 64-bit
    // number can hold; and the largest unsigned value, where adding the limit of 60 would wrap
    // round to 59. Each has to give an empty page with its counts intact.
    const std::uint64_t far = std::uint64_t{1} << 63;
    for (std::uint64_t offset : {std::uint64_t{61}, far, std::numeric_limits<std::uint64_t>::max()}) {
        OrderedJson past = page(object({{"limit", 60}, {"offset", offset}}));
        EXPECT_EQ(to_json_text(past), R"({"apps":[],"next":null,"total":61,"all":61})") << offset;
    }
    // A limit of 0 is raised to 1, and a null limit counts as not given.
    EXPECT_EQ(page(object({{"limit", 0}}))["apps"].size(), 1u);
    EXPECT_EQ(page(object({{"limit", 5000}}))["apps"].size(), 61u);
    EXPECT_EQ(page(object({{"limit", nullptr}}))["apps"].size(), 61u);
    // With 61 apps in the library the upper clamp cannot be seen in an answer, so it is read from
    // the parsed query: 5000 becomes 1000. The largest offset parses without an error too.
    EXPECT_EQ(apps_query_from_page(Json::parse(R"({"limit":5000,"offset":18446744073709551615})"))->limit,
              1000);

    // A page from the whole list clamps alike.
    auto counting = wrap_store();
    // Makes the store refuse the page query, which sends the command to its other path: reading
    // the whole list and cutting the page from it.
    counting->refuse_apps_page = true;
    for (std::uint64_t offset : {std::uint64_t{61}, far}) {
        OrderedJson past = page(object({{"limit", 60}, {"offset", offset}}));
        EXPECT_EQ(to_json_text(past), R"({"apps":[],"next":null,"total":61,"all":61})") << offset;
    }
    EXPECT_EQ(page(object({{"limit", 0}}))["apps"].size(), 1u);
    OrderedJson fallback_first = page(object({{"limit", 60}}));
    EXPECT_EQ(fallback_first["next"], 60);
    // Compares the whole answer, counts and app fields included, with the one the store gave
    // before it was wrapped.
    EXPECT_EQ(fallback_first, first);
}

// Both paths have to filter, sort and cut alike, or a listing would change with the path that
// happened to serve it. The first pass checks the ids against the table, and the second checks the
// full answers against the first.
TEST_F(LibraryCommands, QueriesAnswerAlikeThroughTheStoreAndTheWholeList) {
    seven_apps();
    struct Case {
        OrderedJson query;
        std::vector<std::int64_t> expected;
    };
    // In "recent" order apps 2 and 1 tie at 1000 and app 4 comes last in spite of its 2000. The
    // search "tim  BLU" needs both words, in any case and as parts of words: app 1 has "timer" and
    // "blue", app 2 lacks the second. "other" also gathers apps with no category or an unlisted
    // one. By name, case is ignored and the umlaut sorts after the plain letters. With "newest",
    // offset 1 and limit 2 cut 2, 3 out of 7, 2, 3, 1.
    const Case cases[] = {
        {object({}), {2, 1, 3, 6, 5, 7, 4}},
        {object({{"q", "tim  BLU"}}), {1}},
        {object({{"q", "\u00c4RGER"}}), {3}},
        {object({{"q", "notes"}}), {3, 7}},
        {object({{"category", "other"}}), {3, 6, 5, 7}},
        {object({{"category", "tools"}}), {1}},
        {object({{"kind", "mine"}}), {2, 1, 3, 6, 5, 7}},
        {object({{"kind", "downloaded"}}), {4}},
        {object({{"kind", "all"}, {"sort", "recent"}}), {2, 1, 3, 6, 5, 7, 4}},
        {object({{"sort", "newest"}}), {7, 2, 3, 1, 6, 5, 4}},
        {object({{"sort", "used"}}), {2, 1, 7, 3, 6, 5, 4}},
        {object({{"sort", "name"}}), {5, 7, 6, 1, 2, 3, 4}},
        {object({{"sort", "newest"}, {"limit", 2}, {"offset", 1}}), {2, 3}},
        {object({{"q", "board"}, {"category", "other"}, {"kind", "mine"}, {"sort", "name"}}), {5, 6}},
    };
    std::vector<OrderedJson> through_store;
    for (const Case& c : cases) {
        // The query is left unchanged here because the second pass sends it again.
        OrderedJson answer = page(c.query);
        EXPECT_EQ(ids(answer), c.expected) << c.query;
        through_store.push_back(std::move(answer));
    }
    // Only the first request of a chain is on a page.
    EXPECT_EQ(through_store[1]["apps"][0]["prompt"], "a countdown timer");

    // Wrapped after the first pass, so the answers kept above come from the store's own pages.
    auto counting = wrap_store();
    counting->refuse_apps_page = true;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(page(cases[i].query), through_store[i]) << cases[i].query;
    // Proves that the answers were built from the whole list. Without this check the second pass
    // could succeed by taking the same path as the first.
    EXPECT_EQ(counting->calls().back(), "list_apps");
}

TEST_F(LibraryCommands, ListingsOfAppsAndTheirFallback) {
    // Inserted first, so it is at index 1 below: the later app leads the list.
    insert("a timer \u2192 make it blue", "Timer");
    insert("a clock", "Clock");
    OrderedJson briefs = json(call("list_app_briefs", object({})));
    ASSERT_EQ(briefs.size(), 2u) << briefs;
    EXPECT_EQ(briefs[1]["prompt"], "a timer");
    EXPECT_EQ(json(call("list_app_briefs", object({{"limit", 1}}))).size(), 1u);
    // A huge limit is accepted and gives all there is, instead of an error or a wrapped number.
    EXPECT_EQ(
        json(call("list_app_briefs", object({{"limit", std::numeric_limits<std::uint64_t>::max()}}))).size(),
        2u);
    // The full list keeps the whole chain of requests, whereas the brief list cuts it at the first
    // arrow.
    EXPECT_EQ(json(call("list_apps"))[1]["prompt"], "a timer \u2192 make it blue");

    auto counting = wrap_store();
    counting->refuse_app_briefs = true;
    // The limit still holds when the brief list is refused and the whole list stands in for it.
    briefs = json(call("list_app_briefs", object({{"limit", 1}})));
    ASSERT_EQ(briefs.size(), 1u);
    OrderedJson whole = json(call("list_app_briefs", object({})));
    EXPECT_EQ(whole[1]["prompt"], "a timer \u2192 make it blue") << "the whole list keeps whole chains";

    // Compares the first 39 characters, up to "list_", which leaves the rest of the parser's
    // message free to change.
    EXPECT_EQ(call("list_apps_page", object({{"query", "all"}})).error().substr(0, 39),
              "invalid args `query` for command `list_")
        << "a query of the wrong type";
    EXPECT_EQ(call("list_apps_page", object({})), error("command list_apps_page missing required key query"));
    // A negative offset is refused outright, unlike one that is too large, which gives an empty
    // page.
    EXPECT_FALSE(call("list_apps_page", object({{"query", object({{"offset", -1}})}})));
    // Goes past the fixture's own call to send a token of its choosing. The query is valid, so the
    // token alone can cause the refusal.
    EXPECT_EQ(app.call("list_apps_page", R"({"token":"wrong","query":{}})").answer, error("unauthorized"));
}

TEST_F(LibraryCommands, PicturesByNumberAndByFingerprint) {
    const std::int64_t three = insert("three", "Three");
    insert("four", "Four");
    // One of the two apps gets a picture, so an answer with a single entry shows that apps without
    // one are left out.
    ASSERT_TRUE(app.store->set_app_thumb(three, std::string("data:image/png;base64,AAA")));
    // The unknown id 99 is dropped without an error and the repeated id gives one entry. The keys
    // are ids written as text.
    EXPECT_EQ(*call("app_thumbs", object({{"ids", OrderedJson::array({three, 99, three})}})),
              R"({")" + std::to_string(three) + R"(":"data:image/png;base64,AAA"})");
    // An empty list asks for no pictures, while null or a missing key asks for all of them.
    // Treating the two alike would make a page with nothing to show load every picture.
    EXPECT_EQ(*call("app_thumbs", object({{"ids", OrderedJson::array()}})), "{}");
    EXPECT_EQ(json(call("app_thumbs", object({{"ids", nullptr}}))).size(), 1u);
    EXPECT_EQ(json(call("app_thumbs")).size(), 1u);
    OrderedJson revs = json(call("app_thumb_revs"));
    ASSERT_EQ(revs.size(), 1u);
    EXPECT_TRUE(revs.contains(std::to_string(three)));
    // Text in place of a list is an error, even though it looks like an id.
    EXPECT_FALSE(call("app_thumbs", object({{"ids", "3"}})));
}

TEST_F(LibraryCommands, CategoriesOfAppsAndOfTheAppOnScreen) {
    const std::int64_t id = insert("a game", "Game");
    OrderedJson categories = json(call("list_categories"));
    // The catch-all category closes the list.
    EXPECT_EQ(categories.back(), "other");
    EXPECT_EQ(*call("set_app_category", object({{"id", id}, {"category", "games"}})), "true");
    // An app that does not exist answers false, whereas an unknown category is an error even for
    // an app that does.
    EXPECT_EQ(*call("set_app_category", object({{"id", 999}, {"category", "games"}})), "false");
    EXPECT_EQ(call("set_app_category", object({{"id", id}, {"category", "nope"}})),
              error("Unknown category \u201cnope\u201d."));

    // Nothing is open in task 1 yet, so this has to run before open_in_task.
    EXPECT_EQ(call("set_current_app_category", object({{"task", 1}, {"category", "art"}})),
              error("Open or build an app first."));
    open_in_task(1, id);
    EXPECT_EQ(*call("set_current_app_category", object({{"task", 1}, {"category", "art"}})), "true");
    EXPECT_EQ(json(call("list_apps"))[0]["category"], "art");
    // Stands in for a build in progress. The lock has to stay in a named variable, since a
    // temporary would be gone before the next call.
    auto held = task(1)->task_lock.try_lock();
    EXPECT_EQ(call("set_current_app_category", object({{"task", 1}, {"category", "art"}})),
              error("Still working on the previous request. Press Esc to stop it."));
}

TEST_F(LibraryCommands, CitationsAreAListOrNothing) {
    const std::int64_t id = insert("a report", "Report");
    open_in_task(1, id);
    // No citations have been stored yet, which reads as an empty list.
    EXPECT_EQ(*call("app_citations", object({{"task", 1}})), R"({"title":"Report","citations":[]})");
    // Pairs of stored text and the citations expected back. A lone object and text that does not
    // parse both read as an empty list, so one bad row cannot break the answer.
    const std::pair<std::string, std::string> stored[] = {
        {R"([{"url":"https://example.org","title":"Example"}])",
         R"([{"url":"https://example.org","title":"Example"}])"},
        {R"({"url":"https://example.org"})", "[]"},
        {"not json [", "[]"},
    };
    for (const auto& [text, citations] : stored) {
        // The store accepts any of these texts as they are, so the check of their shape happens on
        // reading.
        ASSERT_TRUE(app.store->set_app_citations(id, text));
        EXPECT_EQ(*call("app_citations", object({{"task", 1}})),
                  R"({"title":"Report","citations":)" + citations + "}")
            << text;
    }
}

TEST_F(LibraryCommands, RequestHistoryAndItsDeletion) {
    auto first = app.store->log_prompt("a timer");
    auto follow = app.store->log_prompt("make it blue");
    ASSERT_TRUE(first && follow);
    // Puts the second request under the first. The history then shows one thread with a follow-up
    // instead of two threads.
    ASSERT_TRUE(app.store->set_prompt_root(*follow, *first));
    TurnRecord turn;
    turn.prompt_id = *first;
    turn.model = "model-1";
    turn.outcome = "ok";
    turn.duration_ms = 1200;
    // The tokens in the answer are the sum of the four numbers: 10 + 20 + 3 + 4 = 37.
    turn.usage = TurnUsage{10, 20, 3, 4};
    ASSERT_TRUE(app.store->insert_turn(turn));
    OrderedJson threads = json(call("get_prompt_threads"));
    ASSERT_EQ(threads.size(), 1u) << threads;
    // Costs are keyed by the text of the request. The follow-up has no turn of its own and so no
    // entry.
    EXPECT_EQ(to_json_text(threads[0]), R"({"text":"a timer","follow_ups":["make it blue"],)"
                                        R"("costs":{"a timer":{"ms":1200,"tokens":37,"model":"model-1"}}})");
    // The answer is the number of requests deleted: the first one and its follow-up.
    EXPECT_EQ(*call("delete_prompt", object({{"text", "a timer"}, {"thread", true}})), "2");
    EXPECT_EQ(*call("get_prompt_threads"), "[]");
}

TEST(LibraryGuest, DeletingARequestIsRefusedToAGuest) {
    // Builds its own app instead of using the fixture, because the role has to be a guest on a
    // server library.
    testing::TestApp app(testing::TestApp::Options{.server_library = true});
    app.sign_in(Role::Guest);
    ASSERT_TRUE(app.store->log_prompt("a timer"));
    EXPECT_EQ(app.call_with_token("delete_prompt", testing::object({{"text", "a timer"}, {"thread", false}}))
                  .answer,
              IpcAnswer(std::unexpected(std::string("Your account cannot change apps."))));
    // Reads the store directly, so the check does not depend on what a guest may list.
    auto left = app.store->recent_prompts(10);
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, std::vector<std::string>{"a timer"});
    // No token, no session: the platform has no symbols to give.
    EXPECT_EQ(app.call("sf_symbol", R"({"name":"star.fill"})").answer, IpcAnswer("null"));
}

}  // namespace
}  // namespace brelin
