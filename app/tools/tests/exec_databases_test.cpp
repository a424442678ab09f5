// The model's database operations on real files: database_exists over the SQLite connector's stored paths
// and a shared folder, and convert_datafile_to_db from a stored CSV into the databases folder.
#include "app/tools/exec/databases.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/connectors/tests/connectors_fixture.hpp"
#include "app/tests/fake_connector_settings.hpp"
#include "base/hash.hpp"
#include "core/databases.hpp"
#include "core/tests/fixtures/file_fixtures.hpp"
#include "store/files.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Keeps everything the operations touch in the fixture's temporary directory: the home folder, the
// shared folder and the connector's file.
class ExecDatabases : public testing::ConnectorsFixture {
  protected:
    ExecDatabases() {
        // Set before a test body runs, so whatever is looked up through HOME lands in the
        // temporary directory and not in the real home.
        env.set("HOME", (dir.path() / "person").string());
        fs::create_directories(shared());
        // The member is declared last but already exists here: default member initialisers run
        // before the constructor's body.
        state->services.connector_settings = connectors;
    }
    fs::path shared() const { return dir.path() / "shared"; }
    // Creates the missing parent folders first, as opening the stream would fail without them. The
    // default content is one byte and no database, enough for tests that only ask whether a file
    // is there.
    static void touch(const fs::path& path, std::string_view bytes = "x") {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    std::int64_t add_file(const std::string& name, const std::string& bytes) {
        NewVFile file;
        file.name = name;
        file.mime = mime_for_name(name);
        file.source = "added by the user";
        auto added = library->vfile_add(file, bytes);
        // ASSERT cannot be used in a function that returns a value, so a failure is recorded and 0
        // is returned as the id.
        EXPECT_TRUE(added.has_value());
        return added ? added->record.id : 0;
    }
    std::shared_ptr<testing::FakeConnectorSettings> connectors =
        std::make_shared<testing::FakeConnectorSettings>();
};

// Puts an answer and an error into one text, so a comparison that fails shows which of them came
// back.
std::string text(const std::expected<Json, std::string>& answer) {
    return answer ? answer->dump() : answer.error();
}

TEST_F(ExecDatabases, ExistsLooksAtTheConnectorsFilesAndTheSharedFolders) {
    // Lies outside the shared folder, so each of the two files can be found in one way only.
    const fs::path configured = dir.path() / "conn" / "Sales.sqlite";
    touch(configured);
    touch(shared() / "2024" / "Sales.sqlite");
    store_values("sqlite", {{"paths", configured.string(), false}});
    const std::vector<Folder> folders{{"Docs", shared().string()}};

    // The name is trimmed and matches without its extension: "  Sales " finds Sales.sqlite in both
    // places.
    auto found = database_exists({"  Sales ", folders}, *state);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ((*found)["exists"], true);
    EXPECT_EQ((*found)["name"], "Sales");
    // The path goes through Json so that characters such as backslashes are escaped before it is
    // parsed again.
    EXPECT_EQ((*found)["connector"], Json::parse(R"([{"on_disk":true,"path":)" +
                                                 Json(configured.string()).dump() + "}]"));
    // The path is relative to the shared folder and includes the subfolder, so the search goes
    // below the top level.
    EXPECT_EQ((*found)["folders"], Json::parse(R"([{"folder":"Docs","path":"2024/Sales.sqlite"}])"));
    EXPECT_FALSE(found->contains("note"));

    auto missing = database_exists({"Orders", folders}, *state);
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ((*missing)["exists"], false);
    // Taken from find_database so that the wording is not repeated here.
    EXPECT_EQ((*missing)["note"], find_database("Orders", {}, {})["note"]);

    // No folders and no connector file of that name: still an answer.
    auto nowhere = database_exists({"Nothing", {}}, *state);
    ASSERT_TRUE(nowhere) << nowhere.error();
    EXPECT_EQ((*nowhere)["exists"], false);
    EXPECT_EQ((*nowhere)["connector"], Json::array());

    // A blank name is an error, unlike a name that is not found, which is an answer.
    EXPECT_EQ(text(database_exists({"  ", folders}, *state)), "Give the database's name.");
}

TEST_F(ExecDatabases, ConvertMakesADatabaseAndLeavesAnExistingOneAlone) {
    // The header line gives the two columns and is not counted as a row, hence two rows.
    const std::int64_t id = add_file("Sales.csv", "a,b\n1,x\n2,y\n");
    auto made = convert_datafile_to_db({id, std::nullopt, false}, *state);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ((*made)["name"], "Sales.sqlite");
    const fs::path path = (*made)["path"].get<std::string>();
    EXPECT_EQ((*made)["tables"], Json::parse(R"([{"columns":2,"name":"Sales","rows":2}])"));
    const std::string before = sha256_hex(testing::read_all(path));

    // The name is taken and replace is false, so the answer offers a free name instead of failing.
    auto again = convert_datafile_to_db({id, std::string("Sales"), false}, *state);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(text(again), R"j({"exists":true,"name":"Sales.sqlite","suggestion":"Sales (2)"})j");
    // Equal hashes show that the refused conversion did not rewrite the existing file.
    EXPECT_EQ(sha256_hex(testing::read_all(path)), before);

    ASSERT_TRUE(library->vfile_delete(id).value_or(false));
    // Uses a new name, so the name clash tested above cannot answer first.
    EXPECT_EQ(text(convert_datafile_to_db({id, std::string("Other"), false}, *state)),
              "That file no longer exists.");
}

}  // namespace
}  // namespace brelin
