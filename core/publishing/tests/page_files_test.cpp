/*
 * Pins down the exact text that is added to a page to list its pictures, in the form that refers
 * to them by digest and in the form that carries them as base64. Whole elements are compared
 * character for character, so a change of key order, escaping or line breaks fails here. The
 * limits on count, total size and page size are tried at the last value that passes and the first
 * that fails, along with their messages. The helpers for megabyte texts and for the order of
 * mentions are checked on their own.
 */
#include "core/publishing/page_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brelin::publish {
namespace {

// Made-up digests of the right length; no picture is hashed in these tests, and only whether two
// digests are equal matters.
const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Pads with zeros on the left, so 7 becomes 63 zeros and a 7, and different numbers give different
// digests.
std::string digest(int n) {
    std::string d = std::to_string(n);
    return std::string(64 - d.size(), '0') + d;
}

PageFile stored(std::int64_t id, std::string sha, std::uint64_t size = 10) {
    return PageFile{id, "f" + std::to_string(id) + ".png", "image/png", size, 1700000000, std::move(sha)};
}

// The line breaks before and after the element are part of the expected text.
std::string element(std::string_view document) {
    return "\n<script type=\"application/json\" id=\"brelin-files\">" + std::string(document) + "</script>\n";
}

TEST(PageFiles, NothingToCarryLeavesThePageAsItWas) {
    // With no pictures not even an empty element is added.
    EXPECT_EQ(embed_page_files("<p>x</p>", {}).value(), "<p>x</p>");
    EXPECT_EQ(check_page_pictures("<p>x</p>", {}).value(), "<p>x</p>");
}

TEST(PageFiles, TheDigestFormWritesSortedKeysEscapedAfterThePage) {
    PageFiles files;
    files.files.push_back(PageFile{7, "</script><script>x<!--", "image/png", 12, -5, kDigestA});
    EXPECT_EQ(embed_page_files("<html></html>", files).value(),
              "<html></html>" + element(R"({"files":[{"created_at":-5,"id":7,"mime":"image/png","name":")"
                                        R"(\u003c/script\u003e\u003cscript\u003ex\u003c!--","sha256":")" +
                                        kDigestA + R"(","size":12}]})"));

    files.fetched.push_back(PageFetched{"https://e.example/a?b=1&c=2", "image/jpeg", 3, kDigestB});
    files.folders.push_back(PageFolderFile{"Pictures", "trip/a.jpg", "image/jpeg", 3, 1600000000, kDigestB});
    const std::string page = embed_page_files("", files).value();
    const std::string fetched = R"({"fetched":[{"mime":"image/jpeg","sha256":")" + kDigestB +
                                R"(","size":3,"url":"https://e.example/a?b=1\u0026c=2"}],"files":[)";
    // The page is empty, so its first brace opens the document. Finding the text there shows that
    // "fetched" sorts before "files".
    EXPECT_EQ(page.find(fetched), page.find('{'));
    // The closing brackets at the end of this text show that "folders" comes last.
    EXPECT_NE(page.find(R"("folders":[{"folder":"Pictures","mime":"image/jpeg","modified":1600000000,)"
                        R"("path":"trip/a.jpg","sha256":")" +
                        kDigestB + R"(","size":3}]})"),
              std::string::npos);
}

TEST(PageFiles, OneContentCountsOnceButEveryFileIsListed) {
    PageFiles files;
    // Counted twice, these would make 60,000,000 bytes and pass the limit of 52,428,800; counted
    // once by digest they fit.
    files.files = {stored(1, kDigestA, 30'000'000), stored(2, kDigestA, 30'000'000)};
    files.fetched = {PageFetched{"https://x.example/p", "image/png", 5, kDigestA}};
    EXPECT_EQ(merge_named_items(files),
              (std::vector<std::pair<std::string, std::uint64_t>>{{kDigestA, 30'000'000}}));
    const std::string page = embed_page_files("", files).value();
    EXPECT_NE(page.find(R"("id":1,)"), std::string::npos);
    EXPECT_NE(page.find(R"("id":2,)"), std::string::npos);
}

TEST(PageFiles, LimitsOfTheDigestForm) {
    PageFiles files;
    // Each file has its own digest and only 10 bytes, so the number of pictures is the only limit
    // in reach.
    for (int i = 0; i < 200; ++i) files.files.push_back(stored(i, digest(i)));
    EXPECT_TRUE(embed_page_files("", files).has_value());
    // Number 201 comes from a folder, which shows that the count runs over the kinds together.
    files.folders.push_back(PageFolderFile{"F", "p", "image/png", 1, 0, digest(999)});
    EXPECT_EQ(embed_page_files("", files).error(), "A page can show up to 200 pictures.");

    PageFiles large;
    // 50 times 1,048,576 bytes, exactly the limit. One byte more fails, though the message rounds
    // both sizes to 50 MB.
    large.files = {stored(1, kDigestA, 52'428'800)};
    EXPECT_TRUE(embed_page_files("", large).has_value());
    large.files[0].size += 1;
    EXPECT_EQ(embed_page_files("", large).error(),
              "The pictures are too large together (50 MB; the limit is 50 MB).");
    // In 64 bits this sum wraps around to 9, which would look small enough to pass.
    large.files = {stored(1, kDigestA, UINT64_MAX), stored(2, kDigestB, 10)};
    EXPECT_FALSE(embed_page_files("", large).has_value()) << "a total past every count still fails";
}

TEST(PageFiles, TheInlineFormCarriesBase64AndItsOwnLimits) {
    // The length 5 is given because a plain literal would end at the zero byte. The bytes 89 50 4E
    // 47 00 become "iVBORwA=".
    std::vector<PageInlineFile> files{{3, "a.png", "image/png", 9, std::string("\x89PNG\0", 5)}};
    EXPECT_EQ(check_page_pictures("p", files).value(),
              "p" + element(R"({"files":[{"created_at":9,"data":"iVBORwA=","id":3,"mime":"image/png",)"
                            R"("name":"a.png","size":5}]})"));

    // The same picture forty times: in this form every entry counts, even with equal content.
    std::vector<PageInlineFile> forty(40, files[0]);
    EXPECT_TRUE(check_page_pictures("", forty).has_value());
    forty.push_back(files[0]);
    EXPECT_EQ(check_page_pictures("", forty).error(), "A page can carry up to 40 pictures.");

    // One byte more than 5 times 1,048,576.
    std::vector<PageInlineFile> big{{1, "b", "image/png", 0, std::string(5'242'881, 'x')}};
    EXPECT_EQ(check_page_pictures("", big).error(),
              "The pictures are too large together (5 MB; the limit is 5 MB).");
}

TEST(PageFiles, ThePageMayReachEightMebibytesExactly) {
    PageFiles files;
    files.files = {stored(1, kDigestA)};
    // Measures the element alone on an empty page, so the padding below can fill the page to the
    // exact byte.
    const std::size_t added = embed_page_files("", files).value().size();
    const std::string fits(8'388'608 - added, ' ');
    EXPECT_EQ(embed_page_files(fits, files).value().size(), 8'388'608u);
    EXPECT_EQ(embed_page_files(fits + " ", files).error(),
              "The page would be too large (8 MB; the limit is 8 MB). Choose fewer or smaller pictures.");
}

TEST(PageFiles, MegabytesHaveOneDecimalWithTiesToEven) {
    // 262,144 bytes are 0.25 MiB and tie down to 0.2. A zero tenth is left out, so 10,485,761
    // bytes read "10 MB".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {52'428'800, "50 MB"}, {60'000'000, "57.2 MB"}, {9'000'000, "8.6 MB"},
        {262'144, "0.2 MB"},   {10'485'761, "10 MB"},   {0, "0 MB"},
        {786'432, "0.8 MB"},  // 0.75 MiB: the tie goes to the even tenth
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(megabytes_text(bytes), text) << bytes;
}

TEST(PageFiles, StoredFilesFollowTheirFirstMention) {
    // By offset the order is 7 at 5, then 3 and 9 both at 10, where the smaller id goes first; the
    // later mentions of 9 and 7 are dropped.
    EXPECT_EQ(first_mentions({{40, 7}, {10, 9}, {10, 3}, {25, 9}, {5, 7}}),
              (std::vector<std::int64_t>{7, 3, 9}));
    EXPECT_TRUE(first_mentions({}).empty());
}

}  // namespace
}  // namespace brelin::publish
