/*
 * Pins down how the registry orders, finds and replaces connectors, with fakes in place of real
 * ones. Built-in connectors are fixed at construction, and each set_discovered() call swaps the
 * discovered ones and their problems as a unit. The tests compare id lists for order and pointers
 * for identity, and the last one reads from one thread while another keeps replacing the list.
 */
#include "app/state/connector_registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/connectors/tests/fake_connectors.hpp"

namespace brelin {
namespace {

using testing::FieldsConnector;

ConnectorRef fake(std::string id, std::string name = "Fake") {
    return std::make_shared<FieldsConnector>(std::move(id), std::move(name));
}

// Keeps the list's order, so comparing the result checks the order of the connectors as well as
// which ones are there.
std::vector<std::string> ids(const std::vector<ConnectorRef>& list) {
    std::vector<std::string> out;
    for (const ConnectorRef& connector : list) out.emplace_back(connector->id());
    return out;
}

TEST(ConnectorRegistry, BuiltInsFirstThenTheDiscoveredInTheirOrder) {
    ConnectorRegistry registry({fake("mail"), fake("sql")});
    EXPECT_EQ(ids(registry.all()), (std::vector<std::string>{"mail", "sql"}));
    EXPECT_TRUE(registry.discovered().empty());
    registry.set_discovered({fake("zeta"), fake("alpha")});
    EXPECT_EQ(ids(registry.all()), (std::vector<std::string>{"mail", "sql", "zeta", "alpha"}));
    EXPECT_EQ(ids(registry.discovered()), (std::vector<std::string>{"zeta", "alpha"}));
}

// The id "mail" exists on both sides under different names, so the name found tells which side
// won.
TEST(ConnectorRegistry, FindTakesTheExactIdAndABuiltInOverADiscoveredOne) {
    ConnectorRef mail = fake("mail", "Built-in mail");
    ConnectorRegistry registry({mail});
    registry.set_discovered({fake("mail", "Plugin mail"), fake("notes")});
    struct Case {
        std::string id;
        std::string name;  // empty: none found
    };
    // The misses are near ones: another case, a prefix, a trailing space and an empty id. They
    // would catch a lookup that trims, folds case or matches the start.
    for (const Case& c : std::vector<Case>{{"mail", "Built-in mail"},
                                           {"notes", "Fake"},
                                           {"Mail", ""},
                                           {"mai", ""},
                                           {"mail ", ""},
                                           {"", ""}}) {
        ConnectorRef found = registry.find(c.id);
        EXPECT_EQ(found ? std::string(found->name()) : std::string(), c.name) << "'" << c.id << "'";
    }
    // Comparing addresses shows that find() gives back the very object passed in, not a copy with
    // the same id.
    EXPECT_EQ(registry.find("mail").get(), mail.get());
}

TEST(ConnectorRegistry, AScanReplacesConnectorsAndProblemsWholeAndHandedOutOnesStayValid) {
    ConnectorRegistry registry;
    registry.set_discovered({fake("old")}, {{"/c/bad/mcp.toml", "mcp.toml: missing field `id`"}});
    ASSERT_EQ(registry.problems().size(), 1u);
    EXPECT_EQ(registry.problems()[0].path, "/c/bad/mcp.toml");
    // Taken before the next scan, so this reference must outlast the registry's own.
    ConnectorRef held = registry.find("old");
    ASSERT_TRUE(held);

    // Called without a problem list, which must empty the earlier one rather than leave it
    // standing.
    registry.set_discovered({fake("new")});
    EXPECT_TRUE(registry.problems().empty());
    EXPECT_EQ(registry.find("old"), nullptr);
    EXPECT_EQ(ids(registry.all()), std::vector<std::string>{"new"});
    EXPECT_EQ(held->id(), "old");
    // A count of 1 means the registry let go of the old connector and this test is its last owner.
    EXPECT_EQ(held.use_count(), 1);
}

TEST(ConnectorRegistry, TwoRegistriesShareNothing) {
    ConnectorRegistry empty;
    ConnectorRegistry one({fake("mail")});
    ConnectorRegistry other({fake("mail")});
    one.set_discovered({fake("plugin")}, {{"/p", "why"}});
    EXPECT_TRUE(empty.all().empty());
    EXPECT_EQ(empty.find("mail"), nullptr);
    EXPECT_EQ(ids(other.all()), std::vector<std::string>{"mail"});
    EXPECT_EQ(other.find("plugin"), nullptr);
    EXPECT_TRUE(other.problems().empty());
    // Both were registered under the same id, so only their addresses can show that each registry
    // returns its own object.
    EXPECT_NE(one.find("mail").get(), other.find("mail").get());
}

TEST(ConnectorRegistry, ReadersSeeOneWholeListWhileScansReplaceIt) {
    ConnectorRegistry registry({fake("mail")});
    const std::vector<ConnectorRef> first{fake("a"), fake("b")};
    const std::vector<ConnectorRef> second{fake("c"), fake("d"), fake("e")};
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; !done; ++i) registry.set_discovered(i % 2 ? first : second);
    });
    // The built-in alone is a valid answer too, since a read may come before the first scan. A mix
    // such as "mail", "a", "d" matches none of the three. The two scans differ in length, so a
    // list cut short or run over shows as well.
    const std::vector<std::vector<std::string>> whole{{"mail"}, {"mail", "a", "b"}, {"mail", "c", "d", "e"}};
    int torn = 0;
    for (int read = 0; read < 200000; ++read)
        if (std::ranges::find(whole, ids(registry.all())) == whole.end()) ++torn;
    // The flag must be set before the join, or the writer would loop forever. The join comes
    // before the test returns because the thread uses the registry and both lists by reference.
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

}  // namespace
}  // namespace brelin
