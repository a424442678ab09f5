// Shared folders on a real file system: names, listing, searching (links never entered, limits, order) and
// finding a database among the connector's files and the folders.
#include "core/folders.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "core/databases.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Creates the missing parent folders first. Each file holds a single byte, so tests built on it
// depend on names and not on content.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// Keeps the order of the entries, so comparing the result checks the sorting as well.
std::vector<std::string> paths_of(const Json& entries) {
    std::vector<std::string> out;
    for (const Json& entry : entries) out.push_back(entry["path"].get<std::string>());
    return out;
}

// Letters are put in lower case beyond ASCII too, as "ÄRGER" shows. A run of spaces, hyphens and
// punctuation becomes one hyphen and is dropped at the ends, while an underscore is kept even
// there.
TEST(FolderNames, Normalized) {
    struct {
        std::string_view given;
        std::string_view name;
    } cases[] = {{"  My Photos! ", "my-photos"}, {"a - b", "a-b"},    {"Café 2024", "café-2024"},
                 {"snake_case", "snake_case"},   {"--x--y--", "x-y"}, {"ÄRGER", "ärger"},
                 {"日本 写真", "日本-写真"},     {"_x_", "_x_"}};
    for (const auto& c : cases) {
        auto name = normalize_folder_name(c.given);
        ASSERT_TRUE(name) << c.given;
        EXPECT_EQ(*name, c.name) << c.given;
    }
    // Once hyphens and punctuation are gone nothing is left of these, so they are refused and not
    // given a made-up name.
    for (std::string_view bad : {"---", "!!!", "", "   "}) {
        auto name = normalize_folder_name(bad);
        ASSERT_FALSE(name) << bad;
        EXPECT_EQ(name.error(), "Give the folder a name using letters or digits.");
    }
}

TEST(FolderListing, DirectoriesFirstLimitAndPathsFromTheRoot) {
    TempDir dir;
    const fs::path root = dir.path() / "docs";
    // 250 files here, two pictures, two folders and one link make the total of 255 expected below.
    for (int i = 0; i < 250; ++i) touch(root / "2024" / fmt::format("f{:03}.txt", i));
    touch(root / "2024" / "Photo.JPG");
    touch(root / "2024" / "b.jpg");
    fs::create_directories(root / "2024" / "zeta");
    fs::create_directories(root / "2024" / "Alpha");
    fs::create_symlink("/etc", root / "2024" / "out");

    // Holds the shared name, the root of the share and the place to list. Paths in the result
    // start from the root, so an entry reads "2024/Alpha" and not "Alpha".
    const FolderPath location{"docs", root, root / "2024"};
    auto listed = list_shared_folder(location, {}, 200);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ((*listed)["folder"], "docs");
    EXPECT_EQ((*listed)["path"], "2024");
    // Counts the entries before the cut to 200, so the caller can tell how much is left out.
    EXPECT_EQ((*listed)["total"], 255);
    EXPECT_EQ((*listed)["truncated"], true);
    ASSERT_EQ((*listed)["entries"].size(), 200u);
    EXPECT_EQ((*listed)["entries"][0]["path"], "2024/Alpha");
    EXPECT_EQ((*listed)["entries"][0]["is_dir"], true);
    EXPECT_EQ((*listed)["entries"][0]["size"], 0);
    EXPECT_EQ((*listed)["entries"][1]["path"], "2024/zeta");
    // Folders come first, then files sorted without regard to case. By bytes "Photo.JPG" would
    // come before "b.jpg".
    EXPECT_EQ((*listed)["entries"][2]["path"], "2024/b.jpg");

    // The filter is given in lower case without a dot and also matches ".JPG". It applies to plain
    // files: both folders and the link "out" stay in the list.
    const std::vector<std::string> jpg{"jpg"};
    auto pictures = list_shared_folder(location, jpg, 200);
    ASSERT_TRUE(pictures);
    EXPECT_EQ(
        paths_of((*pictures)["entries"]),
        (std::vector<std::string>{"2024/Alpha", "2024/zeta", "2024/b.jpg", "2024/out", "2024/Photo.JPG"}));
    const Json& link = (*pictures)["entries"][3];
    // The link points to a folder but is reported as no folder, so a caller is not invited to open
    // it as one.
    EXPECT_EQ(link["is_dir"], false);
    EXPECT_EQ(link["name"], "out");

    auto top = list_shared_folder({"docs", root, root}, {}, 200);
    ASSERT_TRUE(top);
    // The root itself has an empty path, not ".".
    EXPECT_EQ((*top)["path"], "");
    EXPECT_EQ(paths_of((*top)["entries"]), (std::vector<std::string>{"2024"}));

    auto missing = list_shared_folder({"docs", root, root / "none"}, {}, 200);
    ASSERT_FALSE(missing);
    // A place that cannot be read gives the system's own message.
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(FolderSearch, WordsAnywhereOnThePathSortedByBytes) {
    TempDir dir;
    const fs::path root = dir.path() / "home";
    for (const char* file : {"Taxes/2024/jan.pdf", "Taxes/2023/jan.pdf", "b/tax 2024.PDF", "B/x.pdf",
                             "a/2024tax.txt", "c/notes.pdf"})
        touch(root / file);
    // Every word must occur somewhere on the path, in any order and any case. "Taxes/2024/jan.pdf"
    // matches across two folder names and "a/2024tax.txt" within one file name, while
    // "Taxes/2023/jan.pdf" lacks 2024. Sorting goes by bytes, so the capital T comes before the
    // small a.
    auto found = search_shared_folder({"home", root, root}, "TAX 2024", {}, false, 200);
    EXPECT_EQ(paths_of(found["results"]),
              (std::vector<std::string>{"Taxes/2024/jan.pdf", "a/2024tax.txt", "b/tax 2024.PDF"}));
    EXPECT_EQ(found["truncated"], false);

    const std::vector<std::string> pdf{"pdf"};
    // An empty query matches every path, which leaves the extension as the only filter.
    auto pdfs = search_shared_folder({"home", root, root}, "", pdf, false, 200);
    EXPECT_EQ(paths_of(pdfs["results"]),
              (std::vector<std::string>{"B/x.pdf", "Taxes/2023/jan.pdf", "Taxes/2024/jan.pdf",
                                        "b/tax 2024.PDF", "c/notes.pdf"}));
    // The search starts in Taxes, yet paths are still given from the root. Folders are included
    // here, and the extension filter does not remove them. The starting folder itself is not among
    // the results.
    auto dirs = search_shared_folder({"home", root, root / "Taxes"}, "20", pdf, true, 200);
    EXPECT_EQ(paths_of(dirs["results"]), (std::vector<std::string>{"Taxes/2023", "Taxes/2023/jan.pdf",
                                                                   "Taxes/2024", "Taxes/2024/jan.pdf"}));
    // Five PDFs match, so a limit of 4 has to cut one and say so.
    auto capped = search_shared_folder({"home", root, root}, "", pdf, false, 4);
    EXPECT_EQ(capped["results"].size(), 4u);
    EXPECT_EQ(capped["truncated"], true);
}

TEST(FolderSearch, LinksAreNeverEntered) {
    TempDir dir;
    const fs::path root = dir.path() / "shared";
    const fs::path outside = dir.path() / "outside";
    touch(outside / "secret.db");
    touch(root / "in" / "shop.db");
    fs::create_symlink(outside, root / "out");       // a link out
    // Following this link would lead back to the root again and again, so a walk that entered
    // links would not end by itself.
    fs::create_symlink(root, root / "in" / "loop");  // a link loop
    fs::create_symlink(outside / "secret.db", root / "secret.db");
    // With no words and no extensions everything that the walk reaches is a result. Had a link
    // been entered, paths such as "out/secret.db" would appear.
    auto found = search_shared_folder({"shared", root, root}, "", {}, true, 200);
    EXPECT_EQ(paths_of(found["results"]),
              (std::vector<std::string>{"in", "in/loop", "in/shop.db", "out", "secret.db"}));
    // Only "in" is a real folder. The links are listed by name but reported as no folders,
    // whatever they point to.
    for (const Json& entry : found["results"])
        if (entry["name"] != "in") {
            EXPECT_EQ(entry["is_dir"], false) << entry["path"];
        }
}

// A name without a database extension is compared with the file's name minus such an extension, so
// "sales" finds "sales.db" and "sales.s3db". A name that has one must match the whole file name,
// so "sales.sqlite" does not find "sales.db". Case is ignored, and .csv is not a database
// extension, so it is not taken off.
TEST(DatabaseNames, MatchingRule) {
    struct {
        std::string_view path;
        std::string_view name;
        bool matches;
    } cases[] = {{"/d/Sales.sqlite", "sales", true},
                 {"/d/sales.db", "Sales", true},
                 {"/d/sales.sqlite", "sales.sqlite", true},
                 {"/d/SALES.SQLITE", "sales.sqlite", true},
                 {"/d/sales.db", "sales.sqlite", false},
                 {"/d/sales.csv", "sales", false},
                 {"/d/sales2.db", "sales", false},
                 {"/d/sales.s3db", "sales", true},
                 {"/d/sales", "sales", true}};
    for (const auto& c : cases)
        EXPECT_EQ(database_name_matches(c.path, c.name), c.matches) << c.path << " " << c.name;
    // The extension is recognised in any case, and the rest of the name keeps its capitals.
    EXPECT_EQ(strip_database_extension("Sales.DB"), "Sales");
    EXPECT_EQ(strip_database_extension("Sales.csv"), "Sales.csv");
}

TEST(FindDatabase, ConnectorFilesAndSharedFolders) {
    TempDir dir;
    const fs::path shop = dir.path() / "conn" / "sales.sqlite";
    touch(shop);
    const fs::path photos = dir.path() / "photos";
    touch(photos / "data" / "Sales.DB");
    touch(photos / "data" / "sales.csv");
    // The first folder does not exist on disk. It is passed over, and the search goes on to the
    // next one.
    const std::vector<Folder> folders{{"gone", (dir.path() / "missing").string()},
                                      {"photos", photos.string()}};
    const std::vector<fs::path> connector{shop, dir.path() / "conn" / "other.db"};

    Json sales = find_database("Sales", connector, folders);
    EXPECT_EQ(sales["exists"], true);
    // dump() quotes and escapes the path so that it can stand inside JSON. The doubled braces are
    // how fmt writes single ones.
    EXPECT_EQ(sales["connector"],
              Json::parse(fmt::format(R"([{{"path":{},"on_disk":true}}])", Json(shop.string()).dump())));
    EXPECT_EQ(sales["folders"], Json::parse(R"([{"folder":"photos","path":"data/Sales.DB"}])"));
    EXPECT_FALSE(sales.contains("note"));

    Json by_db = find_database("Sales.db", {}, folders);
    EXPECT_EQ(by_db["folders"], Json::parse(R"([{"folder":"photos","path":"data/Sales.DB"}])"));
    Json by_sqlite = find_database("sales.sqlite", {}, folders);
    // The folder holds only Sales.DB, so asking for the .sqlite name finds nothing there.
    EXPECT_EQ(by_sqlite["folders"], Json::array());
    EXPECT_EQ(by_sqlite["exists"], false);

    // The connector still lists the file after it is gone. The entry is kept with on_disk false,
    // and such an entry does not count as existing.
    fs::remove(shop);
    Json vanished = find_database("sales.sqlite", connector, {});
    EXPECT_EQ(vanished["exists"], false);
    EXPECT_EQ(vanished["connector"][0]["on_disk"], false);
    EXPECT_EQ(vanished["truncated"], false);
    // Compares just the beginning, so the rest of the advice can be reworded without touching this
    // test.
    EXPECT_TRUE(
        vanished["note"].get<std::string>().starts_with("The database was not found. Do not look for it"));

    Json nothing = find_database("x", {}, {});
    // With nothing to search the lists are still there and empty, so a reader need not handle
    // missing keys.
    EXPECT_EQ(nothing["connector"], Json::array());
    EXPECT_EQ(nothing["folders"], Json::array());
    EXPECT_EQ(nothing["exists"], false);
}

}  // namespace
}  // namespace brelin
