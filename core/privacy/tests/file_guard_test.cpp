// The guard against reading a protected database around its connector, on real files: the file by another
// path, a link and a hard link are refused, a copy is not; commands that name a protected database's client
// or its file are refused, also its side files and the files a command reaches through links, globs and
// quotes.
#include "core/privacy/file_guard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileRefusal =
    "This database file is protected by the SQLite connector's privacy setting. Read it with sqlite_query "
    "instead.";

std::string command_refusal(std::string_view name) {
    return "This command would reach the " + std::string(name) +
           " database around its privacy setting. Use the connector's tools instead (they keep personal data "
           "out "
           "of what you see).";
}

GuardedDatabases guarded(std::set<std::string> on, std::vector<fs::path> files) {
    return {[on](std::string_view id) { return on.contains(std::string(id)); },
            [](std::string_view id) {
                return id == "sqlite"     ? std::string("SQLite")
                       : id == "postgres" ? std::string("PostgreSQL")
                                          : std::string();
            },
            std::move(files)};
}

TEST(DatabaseFileGuard, ReadsOfTheProtectedFile) {
    testing::TempDir dir;
    const fs::path db = dir.path() / "data" / "Shop.sqlite";
    fs::create_directories(db.parent_path());
    std::ofstream(db) << "SQLite format 3";
    fs::create_symlink(db, dir.path() / "link.sqlite");
    ASSERT_EQ(::link(db.c_str(), (dir.path() / "hard.sqlite").c_str()), 0);
    fs::copy_file(db, dir.path() / "copy.sqlite");

    const GuardedDatabases sqlite_on =
        guarded({"sqlite"}, {dir.path() / "data" / ".." / "data" / "Shop.sqlite"});
    struct {
        fs::path path;
        bool refused;
    } cases[] = {{db, true},
                 {dir.path() / "data" / ".." / "data" / "Shop.sqlite", true},
                 {dir.path() / "link.sqlite", true},
                 {dir.path() / "hard.sqlite", true},
                 {dir.path() / "copy.sqlite", false},
                 {dir.path() / "data" / "shop.sqlite", false},  // another letter case is another file here
                 {dir.path() / "missing.sqlite", false},
                 // By name where nothing is yet: a side file SQLite makes later, a folder on the way.
                 {dir.path() / "data" / "Shop.sqlite-journal", true},
                 {dir.path() / "data" / "none" / ".." / "Shop.sqlite", true}};
    for (const auto& c : cases) {
        const auto answer = guard_database_files(c.path, std::nullopt, sqlite_on);
        EXPECT_EQ(answer.has_value(), c.refused) << c.path;
        if (answer) EXPECT_EQ(*answer, kFileRefusal);
    }
    EXPECT_FALSE(guard_database_files(db, std::nullopt, guarded({"postgres"}, {db})));
}

// Writing, making or deleting a file of the database: also a side file SQLite has not made yet (a journal
// beside it would be played into the database at its next open), through a link to one, and through a
// folder that does not exist on the way ("sub/.." lands beside the database when the write makes it).
TEST(DatabaseFileGuard, WritesOfTheProtectedFileAndItsSideFiles) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const fs::path db = data / "people.db";
    std::ofstream(db) << "SQLite format 3";
    std::ofstream(db.string() + "-wal") << "rows in the clear";
    fs::create_symlink(db.string() + "-journal", dir.path() / "dangling");
    fs::create_symlink(data, dir.path() / "data-link");
    ASSERT_EQ(::link(db.c_str(), (dir.path() / "hard.db").c_str()), 0);
    const GuardedDatabases sqlite_on = guarded({"sqlite"}, {db});
    const std::string write_refusal =
        "This database file is protected by the SQLite connector's privacy setting. Change its rows with "
        "sqlite_execute instead.";

    struct {
        fs::path path;
        bool refused;
    } cases[] = {{db, true},
                 {db.string() + "-wal", true},
                 {db.string() + "-shm", true},
                 {db.string() + "-journal", true},
                 {data / "sub" / ".." / "people.db-journal", true},
                 {dir.path() / "data-link" / "people.db-shm", true},
                 {dir.path() / "dangling", true},
                 {dir.path() / "hard.db", true},
                 {data / "people.db-wal2", false},
                 {data / "people.db.txt", false},
                 {dir.path() / "people.db", false}};
    for (const auto& c : cases) {
        const auto answer = guard_database_write(c.path, sqlite_on);
        EXPECT_EQ(answer.has_value(), c.refused) << c.path;
        if (answer) EXPECT_EQ(*answer, write_refusal);
    }
    EXPECT_FALSE(guard_database_write(db, guarded({"postgres"}, {db})));
}

TEST(DatabaseFileGuard, CommandsThatReachAProtectedDatabase) {
    const fs::path db = "/srv/data/Shop.sqlite";
    struct {
        std::set<std::string> on;
        std::string command;
        std::optional<std::string> refusal;
    } cases[] = {
        {{"sqlite"}, "sqlite3 x.db 'select 1'", command_refusal("SQLite")},
        {{"sqlite"}, "cat /srv/data/SHOP.SQLITE | head", command_refusal("SQLite")},
        {{"sqlite"}, "python3 -m sqlite-utils tables", command_refusal("SQLite")},
        {{"sqlite"}, "ls /srv/data", std::nullopt},
        {{"postgres"}, "PG-DUMP db", command_refusal("PostgreSQL")},
        {{"postgres"}, "psql -c 'select 1'", command_refusal("PostgreSQL")},
        {{"postgres"}, "mypsql -c 'select 1'", std::nullopt},
        {{"postgres"}, "cat Shop.sqlite", std::nullopt},
        {{"sqlserver"}, "sqlite3 x.db", std::nullopt},
        {{"sqlserver"}, "Invoke-Sqlcmd -Query x", command_refusal("sqlserver")},
        {{}, "psql; sqlite3; sqlcmd", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guard_database_files(std::nullopt, c.command, guarded(c.on, {db})), c.refusal) << c.command;
}

TEST(DatabaseFileGuard, SideFilesAndLinksToThemAreTheDatabase) {
    testing::TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const fs::path db = data / "people.db";
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"})
        std::ofstream(db.string() + std::string(suffix)) << "rows in the clear";
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_EQ(::link(db.c_str(), (elsewhere / "notes.txt").c_str()), 0);
    ASSERT_EQ(::link((db.string() + "-wal").c_str(), (elsewhere / "log.bin").c_str()), 0);
    fs::create_symlink(db.string() + "-journal", elsewhere / "j");
    std::ofstream(elsewhere / "other.txt") << "nothing private";
    const GuardedDatabases sqlite_on = guarded({"sqlite"}, {db});

    struct {
        fs::path path;
        bool refused;
    } reads[] = {{db.string() + "-wal", true},     {db.string() + "-shm", true},
                 {db.string() + "-journal", true}, {elsewhere / "notes.txt", true},
                 {elsewhere / "log.bin", true},    {elsewhere / "j", true},
                 {elsewhere / "other.txt", false}, {db.string() + "-wal2", false}};
    for (const auto& c : reads)
        EXPECT_EQ(guard_database_files(c.path, std::nullopt, sqlite_on).has_value(), c.refused) << c.path;

    const std::string refused = command_refusal("SQLite");
    struct {
        std::string command;
        bool refused;
    } commands[] = {
        {"cat " + db.string() + "-wal", true},
        {"strings data/people.db-shm", true},
        {"cat notes.txt", true},  // a hard link, from the command's folder
        {"xxd ./log.bin | head", true},
        {"cat j", true},
        {"cat " + (elsewhere / "notes.txt").string(), true},
        {"cat \"peo\"'ple'.db-wal", true},
        {"cat peo\\ple.db", true},
        {"cat ../data/peo*", true},
        {"cat " + data.string() + "/*-wal", true},
        {"cat ?otes.txt", true},
        {"dd if=log.bin of=/dev/stdout", true},
        {"cat other.txt", false},
        {"cat o*.txt", false},
        {"cat '*.txt'", false},  // quoted: no glob, and no file of that name
        {"ls", false},
    };
    for (const auto& c : commands) {
        const auto answer = guard_database_files(std::nullopt, c.command, sqlite_on, elsewhere);
        EXPECT_EQ(answer.has_value(), c.refused) << c.command;
        if (answer) EXPECT_EQ(*answer, refused);
    }
    // Nothing is refused while the connector's privacy is off.
    EXPECT_FALSE(guard_database_files(std::nullopt, "cat notes.txt", guarded({}, {db}), elsewhere));
    EXPECT_FALSE(guard_database_files(elsewhere / "log.bin", std::nullopt, guarded({}, {db})));
}

}  // namespace
}  // namespace brelin
