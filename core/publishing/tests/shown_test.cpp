/*
 * Checks the record of the pictures a page has shown: how it is keyed to one version of the page,
 * written as JSON, read back and added to. content_key turns the page's text into a version,
 * add_shown files entries under it, and shown_for_page gives them out only while the page still
 * has that version. A stored text that cannot be read yields an empty record and no error.
 */
#include "core/publishing/shown.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelin::publish {
namespace {

TEST(Shown, ContentKeysAndPictureTypes) {
    // The part after the hyphen is the length of the text, 3 here and 0 below. The part before it
    // is a hash in hexadecimal.
    EXPECT_EQ(content_key("abc"), "e71fa2190541574b-3");
    EXPECT_EQ(content_key(""), "cbf29ce484222325-0");
    EXPECT_NE(content_key("abd"), content_key("abc"));
    EXPECT_EQ(shown_key(42), "app-shown:42");

    // Blanks around the type and its case do not matter, but the slash does: imagex/png and a bare
    // image are refused.
    EXPECT_TRUE(is_image_mime(" IMAGE/PNG "));
    EXPECT_TRUE(is_image_mime("image/svg+xml"));
    EXPECT_FALSE(is_image_mime("imagex/png"));
    EXPECT_FALSE(is_image_mime("text/html"));
    EXPECT_FALSE(is_image_mime("image"));
    EXPECT_FALSE(is_image_mime(std::nullopt));
}

TEST(Shown, TheStoredTextIsCompactWithItsKeysInOrder) {
    const ShownRecord record{
        "e71fa2190541574b-3",
        {ShownFolder{"Pictures", "a.png"}, ShownFile{-7}, ShownWeb{"https://x.example/p.png"}}};
    const std::string text = shown_record_text(record);
    // The whole text is compared, so a blank added or a key moved by the writer fails here even if
    // the reader would still accept it.
    EXPECT_EQ(
        text,
        R"({"version":"e71fa2190541574b-3","shown":[{"kind":"folder","folder":"Pictures","path":"a.png"},)"
        R"({"kind":"file","id":-7},{"kind":"web","url":"https://x.example/p.png"}]})");
    EXPECT_EQ(read_shown_record(text), record);
    EXPECT_EQ(shown_record_text({}), R"({"version":"","shown":[]})");
}

TEST(Shown, ReadingAcceptsTheOtherFormsAndNothingElse) {
    const ShownRecord one{"v-1", {ShownFile{3}}};
    const ShownRecord folder{"v-1", {ShownFolder{"F", "p"}}};
    // Objects may list their keys in any order and carry unknown ones, and arrays may give the
    // same values by position. One bad entry empties the whole record, version included, instead
    // of being skipped. Ids must be whole numbers within 64 bits, so 3.0 is refused, and so is a
    // key given twice.
    const std::pair<std::string, ShownRecord> cases[] = {
        {R"({"shown":[{"kind":"file","id":3}],"version":"v-1"})", one},
        {R"( ["v-1", [["file", 3]]] )", one},
        {R"({"version":"v-1","shown":[{"id":3,"kind":"file","extra":[1,2]}],"other":{"x":1}})", one},
        {R"({"version":"v-1","shown":[["folder","F","p"]]})", folder},
        // Unreadable: the empty record.
        {R"({"version":"v-1","shown":[{"kind":"picture","id":3}]})", {}},
        {R"({"version":"v-1","shown":[{"kind":"File","id":3}]})", {}},
        {R"({"version":"v-1","shown":[{"kind":"file","id":3.0}]})", {}},
        {R"({"version":"v-1","shown":[{"kind":"file","id":9223372036854775808}]})", {}},
        {R"({"version":"v-1","shown":[{"kind":"file"}]})", {}},
        {R"({"version":"v-1","shown":[{"kind":"folder","folder":"F","path":1}]})", {}},
        {R"({"version":"v-1"})", {}},
        {R"({"version":"v-1","version":"v-2","shown":[]})", {}},
        {R"({"version":"v-1","shown":[]} x)", {}},
        {R"(["v-1"])", {}},
        {"", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_shown_record(text), expected) << text;
    EXPECT_EQ(read_shown_record(std::nullopt), ShownRecord{});
}

TEST(Shown, EntriesBelongToOnePageVersion) {
    ShownRecord record;
    const std::string page = "<img src=x>";
    // The result tells whether the record changed, so a repeated entry gives false.
    EXPECT_TRUE(add_shown(record, content_key(page), ShownFile{1}));
    EXPECT_FALSE(add_shown(record, content_key(page), ShownFile{1})) << "shown twice, kept once";
    EXPECT_TRUE(add_shown(record, content_key(page), ShownWeb{"https://a.example/b.png"}));
    EXPECT_EQ(shown_for_page(record, page).size(), 2u);
    EXPECT_TRUE(shown_for_page(record, page + " ").empty()) << "another version shows nothing of this record";

    // One byte more: the next picture starts the list again.
    EXPECT_TRUE(add_shown(record, content_key(page + " "), ShownFile{1}));
    EXPECT_EQ(record.shown, (std::vector<Shown>{ShownFile{1}}));

    // The list already holds file 1, so files 2 to 500 fill it to 500 entries and 501 is turned
    // away. A full list keeps its oldest entries, which is why the last id is 500.
    for (int i = 2; i <= 501; ++i) add_shown(record, record.version, ShownFile{i});
    EXPECT_EQ(record.shown.size(), kMaxShown);
    EXPECT_EQ(std::get<ShownFile>(record.shown.back()).id, 500);
    EXPECT_FALSE(add_shown(record, record.version, ShownFile{9999}));
}

}  // namespace
}  // namespace brelin::publish
