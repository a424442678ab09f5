/*
 * Covers the store's virtual files and folders: adding, searching, paging, moving and deleting,
 * each seen by one owner only. A file has a record in vfiles and its bytes in vfile_data, and the
 * tests count both tables to show that the two are written and removed together. Refusals come in
 * two forms: an unknown id to change answers false, while a bad name, a missing target folder or a
 * cycle is an error with a fixed text. Where a test needs exact times or odd data, it writes the
 * rows with SQL.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/hash.hpp"
#include "store/sqlite/tests/fixture.hpp"

namespace brelin {
namespace {

using testing::StoreTest;

// Compared in full with the error texts of the store, so a change of wording there must be made
// here too.
constexpr const char* kFolderGone = "That folder no longer exists.";
constexpr const char* kIntoItself = "A folder cannot be moved into itself or one of its subfolders.";

class VFiles : public StoreTest {
  protected:
    // Adds a file with source "upload" and returns its record. On failure it reports and returns
    // an empty VFile, because EXPECT does not stop the test and reading the missing value would be
    // invalid.
    VFile add(const std::string& name, const std::string& bytes, std::optional<std::int64_t> folder = {},
              std::vector<std::string> tags = {}, const std::string& description = "",
              const std::string& mime = "text/plain") {
        NewVFile f;
        f.name = name;
        f.folder_id = folder;
        f.mime = mime;
        f.description = description;
        f.tags = std::move(tags);
        f.source = "upload";
        auto added = store_->vfile_add(f, bytes);
        EXPECT_TRUE(added) << added.error().text();
        return added ? added->record : VFile{};
    }
    // Returns -1 on failure, so a later call with that id fails cleanly instead of reading a
    // missing value.
    std::int64_t folder(const std::string& name, std::optional<std::int64_t> parent = {}) {
        auto made = store_->vfolder_create(parent, name);
        EXPECT_TRUE(made) << made.error().text();
        return made ? made->record.id : -1;
    }
    // Counts the rows of all owners, which is how leftovers show up. The table name is joined into
    // the SQL because names cannot be bound as parameters.
    std::int64_t count(const std::string& table) {
        return *conn()->first_int("SELECT count(*) FROM " + table);
    }
    // Keeps the order of the files, so one comparison checks both the matches and the sorting.
    static std::vector<std::string> names(const std::vector<VFile>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.name);
        return out;
    }
};
BRELIN_STORE_TEST_SUITE(VFiles);

TEST_P(VFiles, AddKeepsTheRecordAndTheBytes) {
    NewVFile f{.name = "Photo.PNG",
               .folder_id = {},
               .mime = "image/png",
               .description = "a cat",
               .tags = {"pets", "home"},
               .source = "upload",
               .source_path = "/home/p/Photo.PNG",
               .original_modified_at = 1700000000};
    // The explicit length 6 is needed: the bytes contain a zero, and without it the string would
    // end after the first 4.
    const std::string bytes("\x89PNG\0\x01", 6);
    auto added = store_->vfile_add(f, bytes);
    ASSERT_TRUE(added) << added.error().text();
    EXPECT_TRUE(added->created);
    const VFile& r = added->record;
    EXPECT_EQ(r.name, "Photo.PNG");
    // Nobody passed a kind; the store works it out when the file is added.
    EXPECT_EQ(r.kind, "image");
    EXPECT_EQ(r.size, 6);
    EXPECT_EQ(r.sha256, sha256_hex(bytes));
    EXPECT_EQ(r.tags, (std::vector<std::string>{"pets", "home"}));
    EXPECT_EQ(r.source_path, "/home/p/Photo.PNG");
    EXPECT_EQ(r.original_modified_at, 1700000000);
    EXPECT_EQ(r.created_at, r.updated_at);
    EXPECT_EQ(r.last_opened_at, std::nullopt);
    EXPECT_EQ(r.open_count, 0);
    // Tags are kept in one column, joined by commas, and split again on reading.
    EXPECT_EQ(*conn()->first_int("SELECT count(*) FROM vfiles WHERE tags = 'pets,home'"), 1);
    EXPECT_EQ(store_->vfile_get(r.id), r);
    EXPECT_EQ(store_->vfile_data(r.id), bytes);
}

TEST_P(VFiles, SameBytesNameAndFolderTwiceAnswersTheFirst) {
    const auto box = folder("Box");
    VFile first = add("a.txt", "hello", {}, {"one"}, "first");
    auto again =
        store_->vfile_add(NewVFile{.name = "a.txt", .mime = "text/plain", .description = "second"}, "hello");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->record, first);  // the new description and tags are dropped
    // Name, folder and bytes together decide whether a file is the same. Each of the next three
    // adds changes just one of them and so makes a new file.
    EXPECT_NE(add("b.txt", "hello").id, first.id);
    EXPECT_NE(add("a.txt", "hello", box).id, first.id);
    EXPECT_NE(add("a.txt", "other bytes").id, first.id);
    EXPECT_EQ(count("vfiles"), 4);
    // Three of the four files hold "hello", yet each has its own data row, so deleting one cannot
    // take the bytes of another.
    EXPECT_EQ(count("vfile_data"), 4);
}

TEST_P(VFiles, AddingIntoADeletedFolderLeavesNothing) {
    const auto gone = folder("Gone");
    ASSERT_TRUE(*store_->vfolder_delete(gone));
    auto added = store_->vfile_add(NewVFile{.name = "a.txt", .folder_id = gone, .mime = "text/plain"}, "x");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), kFolderGone);
    // Neither table may keep a row from the refused add.
    EXPECT_EQ(count("vfiles"), 0);
    EXPECT_EQ(count("vfile_data"), 0);
    // Another owner's folder does not exist for this owner either.
    const auto theirs = *store_->for_owner("x")->vfolder_create({}, "Theirs");
    EXPECT_EQ(store_->vfile_add(NewVFile{.name = "a", .folder_id = theirs.record.id}, "x").error().text(),
              kFolderGone);
}

TEST_P(VFiles, OwnersSeeOnlyTheirFiles) {
    VFile mine = add("mine.txt", "m");
    auto other = store_->for_owner("someone");
    EXPECT_EQ(other->vfile_get(mine.id), std::nullopt);
    EXPECT_EQ(other->vfile_data(mine.id), std::nullopt);
    // Another owner's file is treated like an unknown id: false, not an error that would reveal it
    // exists.
    EXPECT_FALSE(*other->vfile_update(mine.id, "x", "", {}));
    EXPECT_FALSE(*other->vfile_move(mine.id, std::nullopt));
    EXPECT_FALSE(*other->vfile_delete(mine.id));
    other->vfile_opened(mine.id);
    EXPECT_TRUE(other->vfile_list("", "", "", 10)->empty());
    EXPECT_EQ(other->vfile_page({})->total, 0);
    // The whole record is compared, so this also shows that the other owner's vfile_opened did not
    // raise open_count.
    EXPECT_EQ(store_->vfile_get(mine.id), mine);
}

// A name from disk that is not UTF-8 is stored with U+FFFD; searches work, also over rows stored before.
TEST_P(VFiles, TextsThatAreNotUtf8NeverFailASearch) {
    VFile f = add(std::string("caf\xe9 notes.txt"), "x");
    EXPECT_EQ(f.name, "caf\ufffd notes.txt");
    // Inserted with SQL to get past the clean-up in vfile_add, which leaves the invalid byte in
    // the stored name.
    ASSERT_TRUE(
        conn()->execute("INSERT INTO vfiles(owner, name, mime, size, sha256, created_at, updated_at) "
                        "VALUES ('', ?1, 'text/plain', 1, 'x', 1, 1)",
                        {std::string("old \xff notes.txt")}));
    auto page = store_->vfile_page({.q = "NOTES"});
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->total, 2);
    auto listed = store_->vfile_list("notes", "", "", 10);
    ASSERT_TRUE(listed) << listed.error().text();
    EXPECT_EQ(listed->size(), 2u);
}

TEST_P(VFiles, DataIsReadAsBytesWhetherBlobOrText) {
    VFile f = add("a.txt", "blob bytes");
    // SQLite lets a value's type differ from row to row, so the bytes may be stored as text and
    // must still be readable.
    ASSERT_TRUE(conn()->execute("UPDATE vfile_data SET data = 'as text' WHERE file_id = ?1", {f.id}));
    EXPECT_EQ(store_->vfile_data(f.id), "as text");
    ASSERT_TRUE(conn()->execute("UPDATE vfile_data SET data = 42 WHERE file_id = ?1", {f.id}));
    // A number is neither blob nor text and reads as no data, the same answer as for an unknown
    // file.
    EXPECT_EQ(store_->vfile_data(f.id), std::nullopt);
    EXPECT_EQ(store_->vfile_data(9999), std::nullopt);
}

TEST_P(VFiles, ListMatchesEveryWordTypeAndWholeTag) {
    add("Budget 2024.xlsx", "1", {}, {"home", "work"}, "yearly PLAN", "application/vnd.ms-excel");
    add("homework.txt", "2", {}, {"homework"}, "", "text/plain");
    add("100%_done.txt", "3", {}, {}, "", "text/plain");
    add("100xxdone.txt", "4", {}, {}, "", "text/plain");
    add("cat.png", "5", {}, {}, "", "IMAGE/PNG");
    // The words may match in different fields: "budget" is in the name and "PLAN" in the
    // description. Case does not matter.
    EXPECT_EQ(names(*store_->vfile_list("budget plan", "", "", 50)),
              (std::vector<std::string>{"Budget 2024.xlsx"}));
    // Each word matches some file, but no single file has both.
    EXPECT_TRUE(store_->vfile_list("budget cat", "", "", 50)->empty());
    // Only a whole tag counts, so "work" does not find the file tagged "homework".
    EXPECT_EQ(names(*store_->vfile_list("", "", "work", 50)), (std::vector<std::string>{"Budget 2024.xlsx"}));
    EXPECT_EQ(names(*store_->vfile_list("", "", "WORK", 50)), (std::vector<std::string>{"Budget 2024.xlsx"}));
    // The characters % and _ are searched for literally. As LIKE wildcards they would match all
    // five files.
    EXPECT_EQ(names(*store_->vfile_list("%_", "", "", 50)), (std::vector<std::string>{"100%_done.txt"}));
    EXPECT_EQ(names(*store_->vfile_list("", "image/", "", 50)), (std::vector<std::string>{"cat.png"}));
    // None of these names contains "upload"; the word is found in the source that add() sets. The
    // type "text" then leaves out the spreadsheet and the picture.
    EXPECT_EQ(names(*store_->vfile_list("upload", "text", "", 50)),
              (std::vector<std::string>{"100xxdone.txt", "100%_done.txt", "homework.txt"}));  // newest first
    EXPECT_EQ(store_->vfile_list("", "", "", 2)->size(), 2u);
}

TEST_P(VFiles, PageListsOneFolderOrSearchesAll) {
    const auto box = folder("Box");
    add("b.txt", "1");
    add("A.txt", "2");
    add("c.txt", "3", box);
    add("Ärger.txt", "4", box);
    // Without a search text the page shows one folder, and no folder means the root, so the two
    // files in Box are missing here.
    auto root = store_->vfile_page({});
    ASSERT_TRUE(root);
    // Names sort without case; by bytes "A" would come first as well, so
    // FolderListingIsByNameWithoutCase has the stronger check.
    EXPECT_EQ(names(root->files), (std::vector<std::string>{"A.txt", "b.txt"}));
    EXPECT_EQ(root->total, 2);
    EXPECT_EQ(root->next, std::nullopt);
    EXPECT_EQ(names(store_->vfile_page({.folder = box})->files),
              (std::vector<std::string>{"c.txt", "Ärger.txt"}));
    // A search text looks in all folders, and the spaces around it are ignored.
    EXPECT_EQ(names(store_->vfile_page({.q = "  TXT "})->files).size(), 4u);
    // The search folds non-ASCII letters too.
    EXPECT_EQ(names(store_->vfile_page({.q = "ärger"})->files), (std::vector<std::string>{"Ärger.txt"}));
    // Descending order puts the files in Box before those at the root, but inside Box the names
    // still ascend: c.txt comes before Ärger.txt.
    EXPECT_EQ(names(store_->vfile_page({.q = "txt", .sort = "folder", .desc = true})->files).front(),
              "c.txt");
    // A limit of 0 is raised to 1. The total still counts all matches, and next is the offset of
    // the following page.
    auto one = store_->vfile_page({.q = "txt", .limit = 0});
    EXPECT_EQ(one->files.size(), 1u);
    EXPECT_EQ(one->next, 1);
    EXPECT_EQ(one->total, 4);
}

TEST_P(VFiles, PagesHoldAtMostAThousand) {
    {
        auto c = conn();
        // One transaction for all 1205 rows avoids a separate commit for each insert.
        auto tx = RollbackUnlessDone::begin(*c);
        for (int i = 0; i < 1205; ++i) {
            ASSERT_TRUE(
                c->execute("INSERT INTO vfiles(owner, name, mime, size, sha256, created_at, updated_at) "
                           "VALUES ('', ?1, 'text/plain', 1, 'x', 1, 1)",
                           {fmt::format("f{:05}", i)}));
        }
        ASSERT_TRUE(tx->commit());
    }
    auto first = store_->vfile_page({.limit = 5000});
    ASSERT_TRUE(first);
    // The requested 5000 is cut to 1000, so callers have to follow next to get the remaining 205.
    EXPECT_EQ(first->files.size(), 1000u);
    EXPECT_EQ(first->total, 1205);
    EXPECT_EQ(first->next, 1000);
    auto last = store_->vfile_page({.limit = 5000, .offset = *first->next});
    EXPECT_EQ(last->files.size(), 205u);
    EXPECT_EQ(last->files.front().name, "f01000");
    // 1000 + 205 reaches the total, so there is no next page.
    EXPECT_EQ(last->next, std::nullopt);
    auto middle = store_->vfile_page({.limit = 100, .offset = 1100});
    // 1100 + 100 = 1200 is below 1205, so five files remain for another page.
    EXPECT_EQ(middle->next, 1200);
    auto beyond = store_->vfile_page({.offset = 5000});
    // An offset past the end is no error; the page is empty and the total is still right.
    EXPECT_TRUE(beyond->files.empty());
    EXPECT_EQ(beyond->total, 1205);
    EXPECT_EQ(beyond->next, std::nullopt);
    EXPECT_EQ(store_->vfile_page({.q = "nothing like it"})->total, 0);
}

TEST_P(VFiles, PageSortsByModifiedWithUpdatedAsFallback) {
    VFile a = add("a", "1");
    VFile b = add("b", "2");
    VFile c = add("c", "3");
    ASSERT_TRUE(conn()->execute(
        "UPDATE vfiles SET updated_at = 50, original_modified_at = NULL WHERE id = ?1", {a.id}));
    ASSERT_TRUE(conn()->execute("UPDATE vfiles SET updated_at = 99, original_modified_at = 10 WHERE id = ?1",
                                {b.id}));
    ASSERT_TRUE(conn()->execute(
        "UPDATE vfiles SET updated_at = 20, original_modified_at = NULL WHERE id = ?1", {c.id}));
    // The sort keys are a = 50 and c = 20 from updated_at, and b = 10 from its original time.
    // Sorting by updated_at alone would put b last with its 99.
    EXPECT_EQ(names(store_->vfile_page({.sort = "modified"})->files),
              (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(names(store_->vfile_page({.sort = "modified", .desc = true})->files),
              (std::vector<std::string>{"a", "c", "b"}));
    // All three sizes are 1, so this checks the order among equals.
    EXPECT_EQ(names(store_->vfile_page({.sort = "size"})->files), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_P(VFiles, UpdateOpenMoveAndDelete) {
    const auto box = folder("Box");
    VFile f = add("a.txt", "x");
    // Sets the time back so the update below shows as newer even when it runs in the same second
    // as the add.
    ASSERT_TRUE(conn()->execute("UPDATE vfiles SET updated_at = 1"));
    EXPECT_TRUE(*store_->vfile_update(f.id, "b.txt", "new words", {"t1", "t2"}));
    auto got = *store_->vfile_get(f.id);
    EXPECT_EQ(got.name, "b.txt");
    EXPECT_EQ(got.description, "new words");
    EXPECT_EQ(got.tags, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_GT(got.updated_at, 1);

    store_->vfile_opened(f.id);
    store_->vfile_opened(f.id);
    // Opening an unknown file does nothing, and the count below stays at 2.
    store_->vfile_opened(424242);
    got = *store_->vfile_get(f.id);
    EXPECT_EQ(got.open_count, 2);
    EXPECT_TRUE(got.last_opened_at);

    EXPECT_TRUE(*store_->vfile_move(f.id, box));
    EXPECT_EQ(store_->vfile_get(f.id)->folder_id, box);
    // A missing target folder is an error, whereas a missing file, as in the update below, just
    // answers false.
    EXPECT_EQ(store_->vfile_move(f.id, 9999).error().text(), kFolderGone);
    EXPECT_TRUE(*store_->vfile_move(f.id, std::nullopt));
    EXPECT_EQ(store_->vfile_get(f.id)->folder_id, std::nullopt);
    EXPECT_FALSE(*store_->vfile_update(9999, "n", "", {}));
    // A new name is one name in its folder, never a path.
    for (const char* bad : {"../escape.txt", "a/b.txt", "a\\b.txt", "..", ".", ""}) {
        auto refused = store_->vfile_update(f.id, bad, "", {});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().text(), kBadVNameText) << bad;
    }
    // The refused updates also passed an empty description and no tags; the name shows that the
    // bad ones were not stored.
    EXPECT_EQ(store_->vfile_get(f.id)->name, "b.txt");

    EXPECT_TRUE(*store_->vfile_delete(f.id));
    EXPECT_FALSE(*store_->vfile_delete(f.id));
    // The bytes go with the record, though only the file was named in the delete.
    EXPECT_EQ(count("vfile_data"), 0);
}

TEST_P(VFiles, FolderListingIsByNameWithoutCase) {
    const auto box = folder("Box");
    add("b", "1", box);
    add("C", "2", box);
    add("a", "3", box);
    add("root", "4");
    // Sorted by bytes, "C" would come before "a" and "b".
    EXPECT_EQ(names(*store_->vfile_folder(box)), (std::vector<std::string>{"a", "b", "C"}));
    EXPECT_EQ(names(*store_->vfile_folder(std::nullopt)), (std::vector<std::string>{"root"}));
}

TEST_P(VFiles, CreatingAFolderAgainInAnotherCaseAnswersIt) {
    auto made = store_->vfolder_create({}, "Work");
    ASSERT_TRUE(made);
    EXPECT_TRUE(made->created);
    auto again = store_->vfolder_create({}, "WORK");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    // The first spelling "Work" is kept; asking again with "WORK" does not rename the folder.
    EXPECT_EQ(again->record, made->record);
    // Names must be unique only among folders with the same parent, so "work" may sit inside
    // "Work".
    auto sub = store_->vfolder_create(made->record.id, "work");
    EXPECT_TRUE(sub->created);
    EXPECT_EQ(sub->record.parent_id, made->record.id);
    EXPECT_EQ(store_->vfolder_create(9999, "x").error().text(), kFolderGone);
    for (const char* bad : {"", "  ", ".", "..", "a/b", "a\\b"})
        EXPECT_EQ(store_->vfolder_create({}, bad).error().text(), std::string(kBadVNameText)) << bad;
    // Only "Work" and its subfolder exist, so the refused names and the missing parent created
    // nothing.
    EXPECT_EQ(store_->vfolders()->size(), 2u);
    EXPECT_TRUE(store_->for_owner("x")->vfolders()->empty());
}

TEST_P(VFiles, RenameRefusesASiblingsName) {
    const auto a = folder("Alpha");
    folder("Beta");
    const auto other_parent = folder("P");
    folder("gamma", other_parent);
    EXPECT_EQ(store_->vfolder_rename(a, ".").error().text(), std::string(kBadVNameText));
    // The comparison ignores case, and the message repeats the name as it was asked for, not the
    // spelling of the existing folder.
    EXPECT_EQ(store_->vfolder_rename(a, "BETA").error().text(),
              "There is already a folder called BETA there.");
    // The folder itself must be left out of the search for taken names, or changing only its case
    // would be refused.
    EXPECT_TRUE(*store_->vfolder_rename(a, "ALPHA"));  // another case of its own name
    EXPECT_TRUE(*store_->vfolder_rename(a, "Gamma"));  // the other gamma is elsewhere
    EXPECT_FALSE(*store_->vfolder_rename(9999, "free"));
    auto folders = *store_->vfolders();
    // The list is sorted by name, so "Beta" is at 0 and the renamed folder follows.
    EXPECT_EQ(folders[1].name, "Gamma");
}

TEST_P(VFiles, MoveRefusesCyclesAndTakenNames) {
    const auto top = folder("Top");
    const auto child = folder("Child", top);
    const auto grandchild = folder("Grand", child);
    // Top holds Child, which holds Grand. Moving Top under Grand would close a loop that no root
    // folder leads to, so the check has to cover deeper levels, not just direct children.
    EXPECT_EQ(store_->vfolder_move(top, grandchild).error().text(), kIntoItself);
    EXPECT_EQ(store_->vfolder_move(top, top).error().text(), kIntoItself);
    EXPECT_EQ(store_->vfolder_move(child, child).error().text(), kIntoItself);
    EXPECT_EQ(store_->vfolder_move(top, 9999).error().text(), kFolderGone);
    // Differs from "Grand" only in case, which is enough to block the move to the root.
    folder("grand");  // at the root
    EXPECT_EQ(store_->vfolder_move(grandchild, std::nullopt).error().text(),
              "There is already a folder of that name there.");
    // This must come before the last move: once Child has left Top, Grand is no longer below Top
    // and can take it in.
    EXPECT_TRUE(*store_->vfolder_move(child, std::nullopt));
    EXPECT_EQ(store_->vfolders()->at(0).parent_id, std::nullopt);  // Child, now at the root
    EXPECT_TRUE(*store_->vfolder_move(top, grandchild));           // no longer an ancestor of it
}

// Deletion reaches down through subfolders: both folders, the files a and b and their bytes go,
// while c at the root stays whole.
TEST_P(VFiles, DeletingAFolderDeletesEverythingInIt) {
    const auto top = folder("Top");
    const auto sub = folder("Sub", top);
    add("a", "1", top);
    add("b", "2", sub);
    VFile kept = add("c", "3");
    EXPECT_TRUE(*store_->vfolder_delete(top));
    // The folder is already gone, so a repeated delete answers false without an error.
    EXPECT_FALSE(*store_->vfolder_delete(top));
    EXPECT_EQ(count("vfolders"), 0);
    EXPECT_EQ(count("vfiles"), 1);
    EXPECT_EQ(count("vfile_data"), 1);
    EXPECT_EQ(store_->vfile_get(kept.id), kept);
    (void)sub;
}

}  // namespace
}  // namespace brelin
