// Connection privacy settings, the model-call decision with a fake connector registry, and the prompt notes.
#include "core/privacy/connection_privacy.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/compose/connectors_section.hpp"

namespace brelin {
namespace {

TEST(ConnectionPrivacy, ModesAreReadExactlyAfterTrimming) {
    const std::vector<std::pair<std::string, PrivacyMode>> cases = {
        {" private ", PrivacyMode::private_},
        {"private", PrivacyMode::private_},
        {"\tpseudonymize\n", PrivacyMode::pseudonymize},
        {"Private", PrivacyMode::off},
        {"pseudonymise", PrivacyMode::off},
        {"", PrivacyMode::off},
        {"off", PrivacyMode::off},
        {"on", PrivacyMode::off},
    };
    for (const auto& [text, mode] : cases) EXPECT_EQ(parse_privacy_mode(text), mode) << text;
}

TEST(ConnectionPrivacy, TheSettingsCheckRefusesWhatWouldReadAsOffByMistake) {
    for (std::string_view ok : {"", "  ", "off", " private ", "pseudonymize"})
        EXPECT_TRUE(check_privacy_value(ok).has_value()) << ok;
    for (std::string_view bad : {"Private", "pseudonymise", "on", "OFF", "private!"})
        EXPECT_EQ(check_privacy_value(bad).error(), "Privacy must be off, pseudonymize or private.") << bad;
}

TEST(ConnectionPrivacy, ColumnListsAreSplitTrimmedAndLowerCased) {
    EXPECT_EQ(split_column_list("Salary; customers.Notes,\nphone, ;"),
              (std::vector<std::string>{"salary", "customers.notes", "phone"}));
    EXPECT_TRUE(split_column_list("").empty());
    EXPECT_EQ(split_column_list("Ärzte.NAME"), (std::vector<std::string>{"ärzte.name"}));

    EXPECT_EQ(privacy_settings({}), PrivacySettings{});
    const ConnectionValues values = {
        {"privacy", "pseudonymize"}, {"privacy_protect", "salary"}, {"privacy_allow", "Products.Name"}};
    EXPECT_EQ(privacy_settings(values),
              (PrivacySettings{{"salary"}, {"products.name"}, PrivacyMode::pseudonymize}));
    EXPECT_TRUE(privacy_on(values));
    EXPECT_FALSE(privacy_on({{"privacy", "Private"}}));
}

TEST(ConnectionPrivacy, OnlyAddressesOfThisComputerAreLocal) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://api.openai.com/v1", true},
        {"http://localhost:11434/v1", false},
        {"http://localhost", false},
        {"HTTP://LocalHost/", false},
        {"http://127.0.0.1/v1", false},
        {"http://127.0.0.1:8080", false},
        {"http://[::1]:1234/v1/chat", false},
        {"http://[::1]", false},
        {"http://[0:0:0:0:0:0:0:1]/", false},
        {"http://models.localhost/x", false},
        {"http://127.0.0.2", true},
        // Shorthand spellings are read as the address they stand for.
        {"http://127.1:8080/v1", false},
        {"http://2130706433/v1", false},
        {"http://[::ffff:127.0.0.1]/v1", true},
        {"http://0.0.0.0:8080/v1", true},
        {"http://192.168.1.20/v1", true},
        {"http://localhost.example.com", true},
        {"http://evil.com/localhost", true},
        {"not a url", true},
        {"", true},
        {"file:///tmp/model", true},
    };
    for (const auto& [address, remote] : cases) EXPECT_EQ(is_remote_url(address), remote) << address;
}

// A connector registry whose connectors answer from a set; it records what it was asked.
class FakeRegistry : public ConnectorPrivacy {
  public:
    explicit FakeRegistry(std::set<std::string> on) : on_(std::move(on)) {}
    bool connector_privacy_on(std::string_view id) override {
        asked.emplace_back(id);
        return on_.contains(std::string(id));
    }
    std::vector<std::string> asked;

  private:
    std::set<std::string> on_;
};

TEST(ModelPrivacy, AppliesToRemoteModelsWhenSomeDatabaseConnectionHasPrivacyOn) {
    FakeRegistry all({"sqlite", "postgres", "sqlserver"});
    EXPECT_FALSE(model_privacy_applies(&all, "http://localhost:11434"));
    EXPECT_TRUE(all.asked.empty());

    FakeRegistry postgres({"postgres"});
    EXPECT_TRUE(model_privacy_applies(&postgres, "https://api.anthropic.com"));
    EXPECT_EQ(postgres.asked, (std::vector<std::string>{"sqlite", "postgres"}));

    FakeRegistry none({"email"});
    EXPECT_FALSE(model_privacy_applies(&none, "https://api.anthropic.com"));
    EXPECT_EQ(none.asked, (std::vector<std::string>{"sqlite", "postgres", "sqlserver"}));

    EXPECT_FALSE(model_privacy_applies(nullptr, "https://api.anthropic.com"));
}

TEST(ModelPrivacy, NotesTellTheModelHowDataArrives) {
    EXPECT_EQ(privacy_prompt_note({{"privacy", "off"}}), std::nullopt);
    EXPECT_EQ(privacy_prompt_note({}), std::nullopt);
    const std::string pseudonymize = privacy_prompt_note({{"privacy", "pseudonymize"}}).value();
    EXPECT_TRUE(
        pseudonymize.starts_with("Privacy is on (pseudonymize): personal data in results arrives as "
                                 "placeholders such as [name-1a2b3c4d] or [email-…];"));
    EXPECT_TRUE(pseudonymize.ends_with("and never ask the user for the real values."));
    const std::string private_note = privacy_prompt_note({{"privacy", "private"}}).value();
    EXPECT_NE(private_note.find("includes COUNT(*) AS n; groups with n < 5 are left out."),
              std::string::npos);
    EXPECT_EQ(quoted_names({"sales", "stock"}), "\"sales\", \"stock\"");
}

TEST(ModelPrivacy, ThePromptGroupsConnectionsByTheirNotes) {
    auto connection = [](std::string name, std::string mode) {
        return prompts::ConnectionNote{std::move(name), privacy_prompt_note({{"privacy", std::move(mode)}})};
    };
    prompts::ConnectorFacts facts;
    facts.id = "sqlite";
    facts.name = "SQLite";
    facts.guide = "Local databases.";
    facts.usable = true;
    facts.tools = {"sqlite_query"};
    facts.connections = {connection("shop", "pseudonymize"), connection("notes", "off")};
    const std::string pseudonymize = *privacy_prompt_note({{"privacy", "pseudonymize"}});
    EXPECT_EQ(prompts::prompt_connectors_section(std::span(&facts, 1)),
              "- sqlite (SQLite): Local databases.\n"
              "  For the connections \"shop\": " +
                  pseudonymize +
                  "\n"
                  "  Privacy is off for the connections \"notes\": their results arrive as they are.\n"
                  "  Tools: sqlite_query\n");

    facts.connections = {connection("a", "private"), connection("b", "pseudonymize"),
                         connection("c", "private")};
    const std::string text = prompts::prompt_connectors_section(std::span(&facts, 1));
    EXPECT_NE(text.find("  For the connections \"a\", \"c\": Privacy is on (private)"), std::string::npos);
    EXPECT_LT(text.find("\"a\", \"c\""), text.find("For the connections \"b\""));
    EXPECT_EQ(text.find("Privacy is off"), std::string::npos);

    facts.connections = {connection("only", "private")};
    EXPECT_NE(prompts::prompt_connectors_section(std::span(&facts, 1))
                  .find("\n  " + *privacy_prompt_note({{"privacy", "private"}}) + "\n"),
              std::string::npos);
}

}  // namespace
}  // namespace brelin
