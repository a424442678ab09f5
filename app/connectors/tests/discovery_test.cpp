/*
 * Runs connector discovery over temporary folders and checks which connectors reach the registry
 * and which files are reported as problems. The fixture points the environment at a user and a
 * machine folder, put() writes files there, scan() reads them, and ids() and problems() show the
 * registry's state afterwards. Script plugins (connector.toml) go through a fake compiler, server
 * manifests (mcp.toml) through load_mcp_manifest. Connectors are compared by pointer where a test
 * asks whether a rescan reused or rebuilt one.
 */
#include "app/connectors/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "app/connectors/mcp/connector.hpp"
#include "app/connectors/mcp/manifest.hpp"
#include "core/connectors/tests/fake_connectors.hpp"
#include "core/tests/temp_env.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// A script plugin of the tests: its id is the first line's quoted text; a text starting "broken" fails.
std::expected<ConnectorRef, std::string> compile_fake(std::string_view text, std::string hash,
                                                      PluginInfo::Source source, std::string path) {
    if (text.starts_with("broken")) return std::unexpected(std::string("connector.toml: missing field `id`"));
    // For `id = "big"` the quotes stand at 5 and 9, so three characters from position 6 give big.
    // The text must hold a quoted id, as those written by these tests do.
    const std::size_t open = text.find('"');
    const std::string id(text.substr(open + 1, text.find('"', open + 1) - open - 1));
    auto connector = std::make_shared<testing::FieldsConnector>(id, "Plugin " + id);
    connector->plugin = PluginInfo{"", "", {}, "", std::move(hash), std::move(path), source};
    return ConnectorRef(connector);
}

// The smallest manifest the tests use. Adding a `#` line to it changes the bytes but not the
// meaning, which is how the tests make an edited file.
std::string server_manifest(std::string_view id) {
    return "id = \"" + std::string(id) +
           "\"\nname = \"Server\"\ndescription = \"A server\"\ncommand = \"true\"\n";
}

class Discovery : public ::testing::Test {
  protected:
    // The members, discovery included, are built before this body sets the variables. That works
    // because the folders are looked up during a scan, not when the discovery is constructed.
    Discovery() {
        env.set("MOXALT_HOME", (dir.path() / "home").string());
        env.set("XDG_CONFIG_DIRS", (dir.path() / "etc").string());
    }

    fs::path user() const { return dir.path() / "home" / "connectors"; }
    // The machine folder has a MoxAlt level that the user folder under MOXALT_HOME does not have.
    fs::path machine() const { return dir.path() / "etc" / "MoxAlt" / "connectors"; }

    // Replaces a file that exists already, and writes in binary so sizes and zero bytes arrive
    // exactly as given. The temporary stream closes at the end of its statement, so the text is on
    // disk before a scan follows.
    static void put(const fs::path& file, std::string_view text) {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    void scan() { discovery.scan(); }

    std::vector<std::string> ids() const {
        std::vector<std::string> out;
        for (const ConnectorRef& connector : registry->discovered()) out.emplace_back(connector->id());
        return out;
    }
    std::vector<std::pair<std::string, std::string>> problems() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const ConnectorProblem& problem : registry->problems())
            out.emplace_back(problem.path, problem.error);
        return out;
    }

    testing::TempDir dir;
    testing::ScopedEnv env;
    // Starts out with the built-in connectors, whose ids are therefore taken before the first
    // scan.
    std::shared_ptr<ConnectorRegistry> registry =
        std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
    // Must stay declared after registry, from which it is initialised.
    ConnectorDiscovery discovery{registry, compile_fake, load_mcp_manifest};
};

TEST_F(Discovery, FoldersFromTheEnvironment) {
    // The relative entry is dropped, and of the absolute ones only the first counts, so /second
    // gives no folder. The machine folder comes before the user's, which decides who wins a shared
    // id.
    env.set("XDG_CONFIG_DIRS", "relative/dir:/first/abs:/second");
    auto folders = connector_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, fs::path("/first/abs/MoxAlt/connectors"));
    EXPECT_EQ(folders[0].source, PluginInfo::Source::Machine);
    EXPECT_EQ(folders[1].path, user());
    EXPECT_EQ(folders[1].source, PluginInfo::Source::User);

    // With both variables unset, the machine folder falls back to /etc/xdg and the user folder to
    // one below XDG_DATA_HOME.
    env.unset("XDG_CONFIG_DIRS");
    env.unset("MOXALT_HOME");
    env.set("XDG_DATA_HOME", (dir.path() / "data").string());
    folders = connector_folders();
    ASSERT_EQ(folders.size(), 2u);
    EXPECT_EQ(folders[0].path, fs::path("/etc/xdg/MoxAlt/connectors"));
    EXPECT_EQ(folders[1].path, dir.path() / "data" / "Brelin" / "connectors");
}

TEST_F(Discovery, NoFoldersGiveNothingAndCreateNothing) {
    // Folders that do not exist are a normal state: no problem is reported, and scanning must not
    // create them.
    scan();
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(problems().empty());
    EXPECT_FALSE(fs::exists(user()));
    EXPECT_FALSE(fs::exists(machine()));
}

TEST_F(Discovery, ManifestEdgeCases) {
    // Exactly 128 × 1024 = 131072 bytes, the largest script file still accepted; the next one is a
    // single byte longer and is refused.
    std::string exact = "id = \"big\"\n#";
    exact += std::string(131072 - exact.size(), 'x');
    put(user() / "big" / "connector.toml", exact);
    std::string over = "id = \"over\"\n#";
    over += std::string(131073 - over.size(), 'x');
    put(user() / "over" / "connector.toml", over);
    // Server manifests have the lower limit of 64 KB, and the filler alone is already one byte
    // past 65536.
    put(user() / "large" / "mcp.toml", server_manifest("large") + "#" + std::string(65537, 'x'));
    // The explicit length of 6 keeps the zero bytes, at which a plain C string would end. The byte
    // 0xFF cannot occur in UTF-8.
    put(user() / "wide" / "connector.toml", std::string("\xff\xfei\0d\0", 6));
    put(user() / "wide" / "mcp.toml", std::string("\xff\xfei\0d\0", 6));
    // Lies directly in the connectors folder instead of a folder of its own, so it is neither
    // loaded nor reported.
    put(user() / "connector.toml", "id = \"loose\"\n");
    // Both kinds of file claim one id in one folder. Scripts are handled before servers, so the
    // script keeps it and the manifest is reported.
    put(user() / "both" / "connector.toml", "id = \"both\"\n");
    put(user() / "both" / "mcp.toml", server_manifest("both"));
    put(user() / "builtin" / "connector.toml", "id = \"apps\"\n");
    put(user() / "builtin" / "mcp.toml", server_manifest("apps"));
    put(user() / "broken" / "connector.toml", "broken");
    // The machine's copy is read first and keeps the id; the user's differing copy becomes a
    // problem that names the machine's file.
    put(machine() / "same" / "mcp.toml", server_manifest("same"));
    put(user() / "same" / "mcp.toml", server_manifest("same") + "# the person's copy\n");
    scan();

    EXPECT_EQ(ids(), (std::vector<std::string>{"big", "both", "same"}));
    const std::string u = user().string();
    // The script files' problems come first, then the servers', each group sorted by folder name.
    // The exact order is part of what is checked.
    EXPECT_EQ(problems(), (std::vector<std::pair<std::string, std::string>>{
                              {u + "/broken/connector.toml", "connector.toml: missing field `id`"},
                              {u + "/builtin/connector.toml", "`apps` is the id of a built-in connector."},
                              {u + "/over/connector.toml", "connector.toml is larger than 128 KB."},
                              {u + "/wide/connector.toml", "connector.toml is not UTF-8 text."},
                              {u + "/both/mcp.toml", "`both` is the id of another connector."},
                              {u + "/builtin/mcp.toml", "`apps` is the id of another connector."},
                              {u + "/large/mcp.toml", "mcp.toml is larger than 64 KB."},
                              {u + "/same/mcp.toml", "`same` is already provided by " +
                                                         (machine() / "same" / "mcp.toml").string() + "."},
                              {u + "/wide/mcp.toml", "mcp.toml is not UTF-8 text."},
                          }));
    auto same = registry->find("same");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->plugin_info()->source, PluginInfo::Source::Machine);
}

TEST_F(Discovery, UpperCaseSortsFirst) {
    // By byte value `B` (66) comes before `a` (97), so B-tools is read first and keeps the id; a
    // dictionary order would choose a-tools.
    put(user() / "a-tools" / "connector.toml", "id = \"x\"\n");
    put(user() / "B-tools" / "connector.toml", "id = \"x\"\n# another file\n");
    scan();
    EXPECT_EQ(problems(),
              (std::vector<std::pair<std::string, std::string>>{
                  {(user() / "a-tools" / "connector.toml").string(),
                   "`x` is already provided by " + (user() / "B-tools" / "connector.toml").string() + "."}}));
}

TEST_F(Discovery, FifoIsSkippedAtOnce) {
    // Opening a FIFO for reading normally blocks until someone writes, so a scan that simply
    // opened these would hang. They must be passed over without a problem line.
    fs::create_directories(user() / "pipe");
    ASSERT_EQ(::mkfifo((user() / "pipe" / "connector.toml").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((user() / "pipe" / "mcp.toml").c_str(), 0600), 0);
    const auto started = std::chrono::steady_clock::now();
    scan();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(ids().empty());
    EXPECT_TRUE(problems().empty());
}

TEST_F(Discovery, ProblemsAreTheLastScansOnlyAndConnectorsAreReused) {
    // An id that is a number is refused, giving this scan one problem; once the file is corrected,
    // the next scan's list must be empty again.
    put(user() / "s" / "mcp.toml", "id = 5\n");
    scan();
    ASSERT_EQ(problems().size(), 1u);
    put(user() / "s" / "mcp.toml", server_manifest("srv"));
    scan();
    EXPECT_TRUE(problems().empty());
    ConnectorRef first = registry->find("srv");
    ASSERT_TRUE(first);

    put(user() / "s" / "mcp.toml", server_manifest("srv") + "# edited\n");
    scan();
    ConnectorRef edited = registry->find("srv");
    // One changed byte sequence is enough for a new connector, even though the added line is just
    // a TOML comment.
    EXPECT_NE(edited.get(), first.get());

    put(user() / "s" / "mcp.toml", server_manifest("srv"));
    scan();
    // The earlier text brings the earlier object back, so reuse goes by content and reaches
    // further than the last scan. The reference in first keeps that object alive, so an equal
    // pointer cannot be a reused address.
    EXPECT_EQ(registry->find("srv").get(), first.get());
}

// Each program's discovery builds its own connectors and fills only its own registry.
TEST_F(Discovery, AnotherDiscoveryBuildsItsOwnConnectorsIntoItsOwnRegistry) {
    put(user() / "s" / "mcp.toml", server_manifest("srv"));
    put(user() / "bad" / "mcp.toml", "id = 5\n");
    scan();
    ConnectorRef first = registry->find("srv");
    ASSERT_TRUE(first);

    auto other_registry = std::make_shared<ConnectorRegistry>(builtin_connectors(nullptr));
    ConnectorDiscovery other(other_registry, compile_fake, load_mcp_manifest);
    // Constructing a discovery scans nothing; its registry stays without plugins until its own
    // scan.
    EXPECT_EQ(other_registry->find("srv"), nullptr);
    EXPECT_TRUE(other_registry->problems().empty());
    other.scan();
    ConnectorRef second = other_registry->find("srv");
    ASSERT_TRUE(second);
    // The same file with the same bytes still gives another object, because reuse stays within one
    // discovery.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(other_registry->problems().size(), 1u);

    // A scan of the other leaves this registry as it was.
    put(user() / "t" / "mcp.toml", server_manifest("tsrv"));
    other.scan();
    EXPECT_TRUE(other_registry->find("tsrv"));
    // The new server appears in this registry only after a scan by its own discovery, which has
    // not run since the file was written.
    EXPECT_EQ(registry->find("tsrv"), nullptr);
    EXPECT_EQ(ids(), (std::vector<std::string>{"srv"}));
    EXPECT_EQ(registry->find("srv").get(), first.get());
}

}  // namespace
}  // namespace brelin
