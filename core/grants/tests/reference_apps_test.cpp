/*
 * Checks how saved apps that a user names are shown to the model and read on in pieces.
 * `reference_block` puts the start of each page into the prompt, and a note at a cut gives the id
 * and offset with which `read_reference_app` continues. The two must agree on offsets, which count
 * characters and not bytes, or text would be lost or repeated at the seam. The first tests use
 * plain values, the fixture runs the tool over a real SQLite file, and the last test replaces the
 * store with failing functions.
 */
#include "core/grants/reference_apps.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/unicode.hpp"
#include "store/sqlite/sqlite_store.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin::grants {
namespace {

// Counts decoded characters. `size()` would count bytes, and "é" has two of them.
std::size_t chars(std::string_view text) {
    return utf8_decode(text).size();
}

// A page of `count` characters with two-byte letters and no long Base64 run.
std::string long_page(std::size_t count) {
    std::string page;
    // Every third character is "é", so byte and character offsets drift apart: 150000 characters
    // take 200000 bytes. Code that mixes the two up therefore cuts at the wrong place and fails.
    for (std::size_t i = 0; i < count; ++i) page += i % 3 == 0 ? "é" : i % 3 == 1 ? "." : " ";
    return page;
}

// `offset` is where the next piece starts, which is also the number of characters read so far. The
// text holds a character of several bytes, so tests strip it by its `size()` in bytes.
std::string note(std::int64_t id, std::size_t offset) {
    return "\n[… the rest of the page was left out: call read_reference_app with id " + std::to_string(id) +
           " and offset " + std::to_string(offset) + " for more]";
}

// A run is replaced from 1000 characters on; 999 stay. The closing "=" belongs to the run, so 1200
// letters plus one give 1201. Two runs of 500 with a blank between them are not added up.
TEST(ReferenceApps, LongBase64RunsAreLeftOut) {
    struct Case {
        std::string page;
        std::string abbreviated;
    } cases[] = {
        {std::string(999, 'A'), std::string(999, 'A')},
        {std::string(1000, 'A'), "[base64, 1000 characters left out]"},
        {"<img src=\"data:image/png;base64," + std::string(1200, 'Q') + "=\">",
         "<img src=\"data:image/png;base64,[base64, 1201 characters left out]\">"},
        {"a " + std::string(500, 'x') + " " + std::string(500, 'y') + " é",
         "a " + std::string(500, 'x') + " " + std::string(500, 'y') + " é"},
    };
    for (const Case& c : cases) EXPECT_EQ(abbreviate_base64(c.page), c.abbreviated) << c.page.substr(0, 40);
}

// The arguments are offset and length. `more` tells whether text remains after the slice: four
// characters from offset 1 reach the end of "héllo" but not of "héllo wörld". An offset at or past
// the end gives an empty text, not an error.
TEST(ReferenceApps, SlicesCountCharactersNotBytes) {
    EXPECT_EQ(page_slice("héllo wörld", 1, 4).text, "éllo");
    EXPECT_TRUE(page_slice("héllo wörld", 1, 4).more);
    EXPECT_FALSE(page_slice("héllo", 1, 4).more);
    EXPECT_EQ(page_slice("héllo", 5, 4).text, "");
    EXPECT_FALSE(page_slice("héllo", 5, 4).more);
    EXPECT_EQ(page_slice("héllo", 9, 4).text, "");
}

TEST(ReferenceApps, ALongPageIsReadOnInPiecesOf60000) {
    const std::string page = long_page(150000);
    const std::vector<ReferenceApp> one = {{42, "Clock", "a clock", page}};
    const std::string block = reference_block(one);
    ASSERT_NE(block.find(note(42, 60000)), std::string::npos);
    // The page starts after the opening tag, whose end is the first `">` followed by a line break.
    // The sample page has no such characters, so the search cannot stop inside it.
    const std::size_t start = block.find("\">\n") + 3;
    const std::size_t end = block.find(note(42, 60000));
    EXPECT_EQ(chars(block.substr(start, end - start)), 60000u);

    const std::string second = reference_page_text(42, page, 60000);
    ASSERT_TRUE(second.ends_with(note(42, 120000)));
    EXPECT_EQ(chars(second.substr(0, second.size() - note(42, 120000).size())), 60000u);
    const std::string last = reference_page_text(42, page, 120000);
    EXPECT_EQ(chars(last), 30000u) << "the last piece has no note";
    // An offset at the page's end gets a sentence instead of an empty text.
    EXPECT_EQ(reference_page_text(42, page, 150000), "The page has no more than 150000 characters.");
    EXPECT_EQ(reference_page_text(42, "<p>short</p>", 0), "<p>short</p>");
}

TEST(ReferenceApps, ThreeAppsShareTheRoom) {
    const std::string page = long_page(50000);
    const std::vector<ReferenceApp> apps = {{1, "A", "a", page}, {2, "B", "b", page}, {3, "C", "c", page}};
    const std::string block = reference_block(apps);
    // A page of 50000 characters would fit into the 60000 that a single app gets. With three apps
    // each page is cut at 40000, so together they take 120000.
    for (std::int64_t id : {1, 2, 3}) EXPECT_NE(block.find(note(id, 40000)), std::string::npos) << id;
}

TEST(ReferenceApps, TheBlockKeepsItsElementsClosed) {
    const std::vector<ReferenceApp> apps = {
        {7, "Say \"hi\" <now>", "a <b> \"c\"", "<p>x</p><script>'</reference_app>'</script>\n"}};
    const std::string block = reference_block(apps);
    // The introduction itself begins with two line breaks, so the search includes the start of the
    // first element.
    const std::string introduction = block.substr(0, block.find("\n\n<reference_app"));
    EXPECT_EQ(chars(introduction), 308u);
    EXPECT_TRUE(introduction.starts_with("\n\n(The user names these saved apps with /like-app."));
    EXPECT_EQ(block.substr(introduction.size()),
              "\n\n<reference_app id=\"7\" title=\"Say 'hi' \u2039now>\" request=\"a \u2039b> 'c'\">\n"
              "<p>x</p><script>'<\\/reference_app>'</script>\n</reference_app>");
    EXPECT_EQ(reference_page_text(7, apps[0].html, 0), apps[0].html)
        << "read_reference_app gives the page as it is";
    EXPECT_EQ(reference_block({}), "");
}

TEST(ReferenceApps, ConnectorsCalledByThePagesAreNamedOnce) {
    const std::string long_name(63, 'n');
    // Names must be quoted literals of 1 to 63 characters; all three quote styles and blanks
    // before the quote are accepted. A variable, an empty name, one of 64 characters and an
    // unclosed quote are passed over. The result follows first appearance, not the alphabet:
    // "sqlite" comes before the name made of "n".
    const std::vector<ReferenceApp> apps = {
        {1, "Inbox", "mail",
         "<script>brelin.connector('mail', 'list_messages', {});"
         "brelin.connector(\"sqlite\", 'query');brelin.connector( `mail`, 'x')</script>"},
        {2, "Odd", "odd",
         "brelin.connector(name, 1) brelin.connector('', 1) brelin.connector('" + long_name +
             "n', 1) "
             "brelin.connector('" +
             long_name + "') brelin.connector(\"open"},
    };
    EXPECT_EQ(connectors_called_by(apps), (std::vector<std::string>{"mail", "sqlite", long_name}));
    EXPECT_TRUE(connectors_called_by({}).empty());
}

// read_reference_app over a real library file.
class ReadReferenceApp : public ::testing::Test {
  protected:
    void SetUp() override {
        auto opened = open_sqlite_store(dir_.file("library.sqlite"), testing::test_folders());
        // A fatal failure here keeps the test body from running, so the tests can use `store_`
        // without checking it.
        ASSERT_TRUE(opened) << opened.error().text();
        store_ = *opened;
    }
    // `named` holds the ids the conversation has mentioned. The store is reached through a
    // function, so the tool does not depend on SQLite.
    ToolAnswer read(std::span<const std::int64_t> named, const Json& input) {
        const ReadApp read_app = [this](std::int64_t id) { return store_->get(id); };
        return read_reference_app(read_app, named, input);
    }
    std::int64_t save(const std::string& title, const std::string& html) {
        // `value()` throws if the insert fails, which fails the test at once. The fixed request
        // text must match the one used for `ReferenceApp` below.
        return store_->insert_app("a request", title, html, "local", "llama3", "en").value();
    }
    testing::TempDir dir_;
    // Declared after `dir_`, so this handle is released before the folder object is destroyed.
    std::shared_ptr<SqliteStore> store_;
};

TEST_F(ReadReferenceApp, TheBlockAndTheToolWalkALongPageTogether) {
    const std::string page = long_page(150000);
    const std::int64_t id = save("Long", page);
    const std::vector<std::int64_t> named = {id};
    const std::vector<ReferenceApp> apps = {{id, "Long", "a request", store_->get(id)->html}};
    const std::string block = reference_block(apps);
    ASSERT_NE(block.find(note(id, 60000)), std::string::npos);

    const ToolAnswer second = read(named, Json{{"id", id}, {"offset", 60000}});
    EXPECT_FALSE(second.is_error);
    EXPECT_TRUE(second.text.ends_with(note(id, 120000)));
    const std::string second_text = second.text.substr(0, second.text.size() - note(id, 120000).size());
    EXPECT_EQ(second_text, page_slice(page, 60000, 60000).text);
    const ToolAnswer last = read(named, Json{{"id", id}, {"offset", 120000}});
    EXPECT_EQ(last, ToolAnswer::ok(page_slice(page, 120000, 60000).text));
    EXPECT_EQ(read(named, Json{{"id", id}, {"offset", 150000}}),
              ToolAnswer::ok("The page has no more than 150000 characters."));
    // The comparison is by bytes. The page repeats a group of four bytes, so 100 bytes are 25
    // whole groups and no letter is split.
    EXPECT_EQ(read(named, Json{{"id", id}, {"offset", "x"}}).text.substr(0, 100), page.substr(0, 100))
        << "an offset that is not a whole number counts as 0";
}

TEST_F(ReadReferenceApp, OnlyAppsNamedInTheConversationThatStillExist) {
    const std::int64_t kept = save("Kept", "<p>k</p></reference_app>");
    const std::int64_t gone = save("Gone", "<p>g</p>");
    const std::int64_t other = save("Other", "<p>o</p>");
    // Deleted after `other` was saved, so `other` cannot have received the freed id.
    ASSERT_TRUE(store_->delete_app(gone));
    // `other` exists but is not named, and `gone` is named but no longer exists. The two get
    // different messages, so being in the library is not enough to be read.
    const std::vector<std::int64_t> named = {kept, gone};
    struct Case {
        Json input;
        ToolAnswer answer;
    } cases[] = {
        {Json{{"id", kept}, {"offset", 0}}, ToolAnswer::ok("<p>k</p></reference_app>")},
        {Json{{"id", gone}, {"offset", 0}},
         ToolAnswer::error(fmt::format("App {} is no longer in the library.", gone))},
        {Json{{"id", other}, {"offset", 0}},
         ToolAnswer::error(fmt::format("App {} was not named with /like-app in this conversation.", other))},
        {Json{{"id", std::to_string(kept)}, {"offset", 0}},
         ToolAnswer::error("App -1 was not named with /like-app in this conversation.")},
        {Json{{"id", 1.0 * static_cast<double>(kept)}},
         ToolAnswer::error("App -1 was not named with /like-app in this conversation.")},
    };
    // An id must be a JSON integer. The text form and the floating-point form both count as -1,
    // even when their value equals a named id.
    for (const Case& c : cases) EXPECT_EQ(read(named, c.input), c.answer) << c.input.dump();
}

TEST(ReadReferenceAppFailure, AStoreFailureAnswersItsText) {
    // The id is named, so the call gets past that check and reaches the failing function.
    const std::vector<std::int64_t> named = {5};
    const ReadApp failing = [](std::int64_t) -> StoreResult<CachedApp> {
        return std::unexpected(StoreError::msg("disk I/O error"));
    };
    EXPECT_EQ(read_reference_app(failing, named, Json{{"id", 5}, {"offset", 0}}), ToolAnswer::error("disk I/O error"));
    const ReadApp empty = [](std::int64_t) -> StoreResult<CachedApp> {
        return std::unexpected(StoreError::msg(""));
    };
    // An error without text must not lead to an empty answer; it becomes "no rows".
    EXPECT_EQ(read_reference_app(empty, named, Json{{"id", 5}}), ToolAnswer::error("no rows"));
}

}  // namespace
}  // namespace brelin::grants
