// Reading the privacy log from a real privacy store: the listing with each entry's request, one entry in
// parts with and without real values, the JSON layout, the search by text and by real value, and clearing.
#include "core/privacy/privacy_log_reading.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_log.hpp"
#include "core/privacy/privacy_store.hpp"
#include "core/privacy/tests/fake_vault.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

// Gives each test a new store in its own folder. Rows go in through `write`, straight to the open
// store, and come back through the reading functions; `joined` glues an entry's parts together so
// that a test can compare the whole text.
class PrivacyLogReading : public ::testing::Test {
  protected:
    // The opening sits here and not in a constructor because ASSERT_TRUE returns from its
    // function, and a fatal failure in SetUp keeps the test body from running on a null store.
    void SetUp() override {
        auto opened = open_placeholder_store(dir.path() / "privacy.sqlite", vault);
        ASSERT_TRUE(opened) << opened.error();
        store = std::move(*opened);
    }
    // The fixed time is far older than the thirty days that opening a store keeps. The rows stay
    // because they are written after the open and no test here opens the store again.
    void write(std::uint64_t task, std::string_view kind, std::string_view source, std::string_view sent) {
        ASSERT_TRUE(insert_privacy_log(*store, 1700000000, task, kind, source, "anthropic/claude", sent));
    }
    std::string joined(const PrivacyLogShown& shown) {
        std::string text;
        for (const PrivacyLogPart& part : shown.parts) text += part.text;
        return text;
    }

    testing::TempDir dir;
    testing::FakeVault vault;
    std::unique_ptr<PlaceholderStore> store;
};

TEST_F(PrivacyLogReading, AnEmptyLog) {
    auto listing = list_privacy_log(*store);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_TRUE(listing->entries.empty());
    EXPECT_TRUE(listing->total.empty());
    // A search without matches is a success with an empty list, not an error.
    EXPECT_EQ(search_privacy_log(*store, "anything").value(), std::vector<std::int64_t>{});
}

TEST_F(PrivacyLogReading, EntriesOfATaskCarryTheirRequestsFirstLine) {
    // 160 characters but 161 bytes, since the accented letter takes two bytes in UTF-8. It shows
    // that the limit on a request's line counts characters.
    const std::string line160 = std::string(159, 'a') + "\u00e9";
    // The first two lines are blank and are passed over; the third loses its outer spaces and the
    // carriage return.
    write(7, "request", "", "\n  \n  Find [name-0a1b2c3d]'s orders  \r\nand more");
    write(7, "tool", "sqlite_query", R"({"rows":[],"rows_withheld":3})");
    write(0, "clarifier", "classify", "[withheld] [withheld]");
    write(8, "request", "", line160 + "\nrest");
    write(9, "request", "", line160 + "b");
    write(10, "tool", "run_command", "no request of its own");
    auto listing = list_privacy_log(*store);
    ASSERT_TRUE(listing) << listing.error();
    ASSERT_EQ(listing->entries.size(), 6u);
    const auto& e = listing->entries;
    // Entries come newest first, so the last one written, for task 10, is at index 0 and the first
    // one at index 5.
    EXPECT_EQ(e[0].task, 10);
    EXPECT_FALSE(e[0].prompt);
    // The line has 161 characters: the first 160 are kept, with the accented letter whole, and an
    // ellipsis marks the cut.
    EXPECT_EQ(e[1].prompt, std::string(159, 'a') + "\u00e9\u2026");
    EXPECT_EQ(e[2].prompt, line160);
    EXPECT_FALSE(e[3].prompt);  // task 0
    EXPECT_EQ(e[3].kind, "clarifier");
    EXPECT_EQ(e[3].source, "classify");
    // This is the tool entry of task 7, which shows the line of the request that shares its task
    // number.
    EXPECT_EQ(e[4].prompt, "Find [name-0a1b2c3d]'s orders");
    EXPECT_EQ(e[4].kind, "tool");
    EXPECT_EQ(e[5].prompt, "Find [name-0a1b2c3d]'s orders");
    EXPECT_GT(e[0].id, e[1].id);
    // Tokens and [withheld] marks add one for each occurrence, while a withheld count in JSON adds
    // its own number: one name, two marks, and 3 from rows_withheld.
    EXPECT_EQ(listing->total, (std::map<std::string, std::int64_t>{{"name", 1}, {"rows_withheld", 3}, {"withheld", 2}}));
}

TEST_F(PrivacyLogReading, PromptLines) {
    EXPECT_EQ(privacy_log_prompt(" \n\t\n first \r\nsecond"), "first");
    // With nothing but blank lines there is no prompt at all, which differs from an empty one.
    EXPECT_EQ(privacy_log_prompt("  \n \n"), std::nullopt);
    EXPECT_EQ(privacy_log_prompt(std::string(160, 'x')), std::string(160, 'x'));
    EXPECT_EQ(privacy_log_prompt(std::string(161, 'x')), std::string(160, 'x') + "\u2026");
}

TEST_F(PrivacyLogReading, AnEntryInPartsWithAndWithoutRealValues) {
    const std::string ana = mint_placeholder(*store, PrivacyCategory::name, Json("Ana Silva"));
    const std::string age = mint_placeholder(*store, PrivacyCategory::value, Json(42));
    write(3, "request", "", "Write to " + ana + " (" + age + ") [withheld] and [name-ffffffff]");
    const std::int64_t id = list_privacy_log(*store)->entries.at(0).id;

    auto hidden = show_privacy_log_entry(*store, id, false);
    ASSERT_TRUE(hidden) << hidden.error();
    // Text and marks alternate: "Write to ", the name, " (", the number, ") ", [withheld], " and
    // ", and the unknown token. That makes eight, with marks at the odd indexes.
    ASSERT_EQ(hidden->parts.size(), 8u);
    EXPECT_EQ(hidden->parts[0].text, "Write to ");
    EXPECT_EQ(hidden->parts[1].kind, PrivacyLogPart::Kind::placeholder);
    EXPECT_EQ(hidden->parts[1].text, ana);
    EXPECT_EQ(hidden->parts[1].category, "name");
    EXPECT_FALSE(hidden->parts[1].real);
    EXPECT_EQ(hidden->parts[5].kind, PrivacyLogPart::Kind::withheld);
    EXPECT_EQ(hidden->parts[5].text, "[withheld]");
    EXPECT_EQ(joined(*hidden), "Write to " + ana + " (" + age + ") [withheld] and [name-ffffffff]");

    auto shown = show_privacy_log_entry(*store, id, true);
    ASSERT_TRUE(shown) << shown.error();
    // Real values read as plain text: the string has no JSON quotes, and the number appears as 42.
    EXPECT_EQ(joined(*shown), "Write to Ana Silva (42) [withheld] and [name-ffffffff]");
    EXPECT_TRUE(shown->parts[1].real);
    // Once `text` holds the real value, this field is where the token can still be found.
    EXPECT_EQ(shown->parts[1].placeholder, ana);
    EXPECT_TRUE(shown->parts[3].real);
    // A token whose value is not known stays a placeholder.
    EXPECT_EQ(shown->parts[7].text, "[name-ffffffff]");
    EXPECT_FALSE(shown->parts[7].real);

    // The entry just written has the highest id, so the next number belongs to no row.
    EXPECT_EQ(show_privacy_log_entry(*store, id + 1, false).error(), "That log entry is no longer kept.");
}

// The layout works on the text and does not parse and print it again: 2.50e3 keeps its spelling
// and escapes stay as written. Text that merely starts like JSON, is not closed, or nests a
// hundred brackets deep comes back unchanged.
TEST_F(PrivacyLogReading, JsonIsLaidOutAndOtherTextKeptAsItIs) {
    struct {
        std::string sent;
        std::string shown;
    } cases[] = {
        {R"({"a":[],"b":{"c":1}})", "{\n  \"a\": [],\n  \"b\": {\n    \"c\": 1\n  }\n}"},
        {" [1, 2.50e3,\"x, \\\"y\\\\\"]", "[\n  1,\n  2.50e3,\n  \"x, \\\"y\\\\\"\n]"},
        {"[1] is a note", "[1] is a note"},
        {"[not json", "[not json"},
        {"plain {\"a\":1}", "plain {\"a\":1}"},
        {std::string(100, '[') + std::string(100, ']'), std::string(100, '[') + std::string(100, ']')},
    };
    for (const auto& c : cases) {
        write(1, "tool", "t", c.sent);
        // Newest first, so index 0 is the row written one line above, whatever earlier rounds left
        // behind.
        const std::int64_t id = list_privacy_log(*store)->entries.at(0).id;
        auto shown = show_privacy_log_entry(*store, id, false);
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(joined(*shown), c.shown) << c.sent;
    }
    // Wide and non-breaking spaces between the JSON marks are dropped like ordinary ones, but the
    // one inside the key belongs to the string and stays.
    EXPECT_EQ(reindent_json_text("{\u00a0\"k\u00a0\" :\u2003\"\u00e9\"}"), "{\n  \"k\u00a0\": \"\u00e9\"\n}");
    // Unbalanced closing never goes below the left edge.
    EXPECT_EQ(reindent_json_text("]]"), "\n]\n]");
}

TEST_F(PrivacyLogReading, SearchByTextAndByRealValue) {
    const std::string ana = mint_placeholder(*store, PrivacyCategory::name, Json("Ana Silva"));
    write(1, "request", "", "Orders of " + ana);
    write(2, "request", "", "Weather in Lisbon");
    write(3, "request", "", "Unknown [name-ffffffff]");
    // Ids run newest first: ids[0] is task 3, ids[1] task 2 and ids[2] task 1. The listing is held
    // in a local so that its entries outlive the loop over them.
    const auto ids = [&] {
        std::vector<std::int64_t> all;
        const auto listing = list_privacy_log(*store);
        for (const auto& entry : listing->entries) all.push_back(entry.id);
        return all;
    }();
    // The query is trimmed and matched without regard to case. The stored text has just the token,
    // so this match comes from the value behind it.
    EXPECT_EQ(search_privacy_log(*store, "  SILVA ").value(), std::vector<std::int64_t>{ids[2]});
    EXPECT_EQ(search_privacy_log(*store, "LISBON").value(), std::vector<std::int64_t>{ids[1]});
    EXPECT_EQ(search_privacy_log(*store, "o").value(), (std::vector<std::int64_t>{ids[0], ids[1], ids[2]}));
    EXPECT_EQ(search_privacy_log(*store, "name-ffffffff").value(), std::vector<std::int64_t>{ids[0]});
    // The query is taken literally. As a pattern it would match the bracketed tokens of tasks 1
    // and 3.
    EXPECT_EQ(search_privacy_log(*store, "[.*]").value(), std::vector<std::int64_t>{});
    // A blank query finds nothing, although an empty string is contained in any text.
    EXPECT_EQ(search_privacy_log(*store, " \t ").value(), std::vector<std::int64_t>{});
}

TEST_F(PrivacyLogReading, ClearingKeepsThePlaceholders) {
    const std::string ana = mint_placeholder(*store, PrivacyCategory::name, Json("Ana Silva"));
    write(1, "request", "", "Orders of " + ana);
    ASSERT_TRUE(clear_privacy_log(*store));
    EXPECT_TRUE(list_privacy_log(*store)->entries.empty());
    // Clearing removes log rows alone; the map from tokens to values is still there for texts that
    // carry the token.
    EXPECT_EQ(store->by_token.at(ana), Json("Ana Silva"));
}

}  // namespace
}  // namespace brelin
