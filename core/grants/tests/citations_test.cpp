/*
 * Checks read_citations from JSON literals: a table of refused lists, each with its exact message,
 * and one accepted list compared with its exact stored text. Rewording a message or reordering the
 * stored fields therefore needs a matching change here.
 */
#include "core/grants/citations.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::grants {
namespace {

// The argument is pasted in as raw JSON, so it may be any value, not just an array. Malformed JSON
// makes `parse` throw before read_citations is reached.
std::expected<CitationList, std::string> read(std::string_view citations) {
    return read_citations(Json::parse("{\"citations\": " + std::string(citations) + "}"));
}

// A case aimed at a later check passes the earlier ones, so the message shows which check stopped
// the list. The number in it counts from 1: the second item without an id is "Citation 2".
TEST(ReadCitations, TheFirstFailingCheckAnswers) {
    struct Case {
        const char* citations;
        const char* error;
    } cases[] = {
        {"[]", "`citations` must be a non-empty array."},
        {"{}", "`citations` must be a non-empty array."},
        {R"([{"id": 2.0, "title": "T", "claim": "C"}])", "Citation 1: `id` must be a whole number from 1."},
        {R"([{"id": "2", "title": "T", "claim": "C"}])", "Citation 1: `id` must be a whole number from 1."},
        {R"([{"id": 0, "title": "T", "claim": "C"}])", "Citation 1: `id` must be a whole number from 1."},
        {R"([{"id": -3, "title": "T", "claim": "C"}])", "Citation 1: `id` must be a whole number from 1."},
        {R"([{"id": 1, "title": "T", "claim": "C"}, {"title": "T", "claim": "C"}])",
         "Citation 2: `id` must be a whole number from 1."},
        {R"([{"id": 1, "title": "T", "url": 5, "claim": "C"}])", "Citation 1: `url` must be a string."},
        {R"([{"id": 1, "title": "  ", "claim": "C"}])", "Citation 1: `title` is required."},
        {R"([{"id": 1, "title": "T", "claim": null}])", "Citation 1: `claim` is required."},
        {R"([{"id": 1, "title": "T", "claim": "C", "authors": "Ann"}])",
         "Citation 1: `authors` must be an array of strings."},
        {R"([{"id": 1, "title": "T", "claim": "C", "authors": ["Ann", 3]}])",
         "Citation 1: `authors` must be strings."},
        {R"([{"id": 1, "title": "T", "claim": "C"}, {"id": 2, "title": "T", "claim": "C"},
             {"id": 2, "title": "U", "claim": "D"}])",
         "Two citations have the id 2."},
    };
    for (const Case& c : cases) {
        auto list = read(c.citations);
        // Must stop the test here, as reading `error()` from a result that holds a value is
        // undefined.
        ASSERT_FALSE(list) << c.citations;
        EXPECT_EQ(list.error(), c.error) << c.citations;
    }
    // The helper always writes the key, so an input without "citations" has to be passed directly.
    EXPECT_EQ(read_citations(Json::object()).error(), "`citations` must be a non-empty array.");
}

// The ids come in as 3, 1, 7, 2 and leave as 1, 2, 3, 7; gaps are allowed. The blank `url`, the
// null `quote` and the authors [" "] leave no key behind.
TEST(ReadCitations, StoredTrimmedInKeyOrderAndSortedById) {
    auto list = read(R"([
        {"claim": " C3 ", "id": 3, "title": "Third", "url": "   ", "quote": null},
        {"authors": ["  ", "Ann Lee "], "title": " First ", "id": 1, "claim": "C1", "published": "2024-05",
         "publisher": "Press", "locator": "p. 4", "accessed": "2025-01-02", "quote": "q"},
        {"id": 7, "title": "Seventh", "claim": "C7", "authors": [" "]},
        {"id": 2, "title": "Second", "claim": "C2", "url": "https://example.org/a"}
    ])");
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->count, 4u);
    // Compared as text, because the order of the keys is part of what is tested: "authors" is
    // given first for id 1 but stored last.
    EXPECT_EQ(list->json,
              R"([{"id":1,"title":"First","publisher":"Press","published":"2024-05","accessed":"2025-01-02",)"
              R"("locator":"p. 4","quote":"q","claim":"C1","authors":["Ann Lee"]},)"
              R"({"id":2,"title":"Second","url":"https://example.org/a","claim":"C2"},)"
              R"({"id":3,"title":"Third","claim":"C3"},)"
              R"({"id":7,"title":"Seventh","claim":"C7"}])");
}

}  // namespace
}  // namespace brelin::grants
