/*
 * Checks the step that swaps privacy placeholders in a SQL call's arguments for their real values
 * before the call runs. The fixture seeds a fake store with two known placeholders; its guard
 * method begins a session, runs guard_sql_arguments and returns either the arguments to run with
 * or the refusal. The store's open and save counters show when it was touched.
 */
#include "core/connectors/sql_guard.hpp"

#include <gtest/gtest.h>

#include "core/connectors/tests/fake_connectors.hpp"

namespace brelin {
namespace {

using testing::TestPrivacyHooks;

constexpr std::string_view kEmail = "[email-0123abcd]";
// Stands for a JSON number, so that a test can tell whether the type survives the replacement.
constexpr std::string_view kAge = "[age-89abcdef]";

class SqlGuard : public ::testing::Test {
  protected:
    SqlGuard() {
        privacy.store.known.emplace(std::string(kEmail), Json("ada@example.org"));
        privacy.store.known.emplace(std::string(kAge), Json(42));
    }
    // The arguments the call runs with.
    std::expected<Json, std::string> guard(const Json& arguments) {
        auto session = privacy.begin_placeholders("privacy.sqlite");
        auto guarded = guard_sql_arguments(*session, arguments);
        if (!guarded) return std::unexpected(guarded.error());
        // An empty inner optional means there was no placeholder, and value_or then falls back to
        // the input. The flag is needed because equal arguments alone do not show which way was
        // taken.
        unchanged = !guarded->has_value();
        return guarded->value_or(arguments);
    }
    bool unchanged = false;
    TestPrivacyHooks privacy;
};

TEST_F(SqlGuard, ArgumentsWithoutPlaceholdersPassUnchangedAndTheStoreStaysClosed) {
    // The bracketed strings come close to the placeholder form without matching it: one has no hex
    // part, the other has a one-letter word before the dash.
    const Json arguments{{"sql", "SELECT * FROM t WHERE a = ?"},
                         {"params", {1, "[withheld]", "[a-0123abcd]"}}};
    auto guarded = guard(arguments);
    ASSERT_TRUE(guarded);
    EXPECT_EQ(*guarded, arguments);
    EXPECT_TRUE(unchanged);
    EXPECT_EQ(privacy.store.opens.load(), 0);
    EXPECT_EQ(privacy.store.saves.load(), 0);
}

TEST_F(SqlGuard, APlaceholderDeepInTheArgumentsOrInAKeyIsFound) {
    // Nothing to replace there, but the store is opened and saved as for any placeholder in the call.
    for (const Json& arguments :
         {Json{{"sql", "SELECT 1"}, {"options", {{"note", {1, {{"x", "see " + std::string(kEmail)}}}}}}},
          Json{{"sql", "SELECT 1"}, {"options", {{std::string(kEmail), true}}}}}) {
        // Both rounds share one fixture, so without this reset the second round would count 2.
        privacy.store.opens = 0;
        auto guarded = guard(arguments);
        ASSERT_TRUE(guarded) << guarded.error();
        EXPECT_FALSE(unchanged) << arguments.dump();
        EXPECT_EQ(privacy.store.opens.load(), 1) << arguments.dump();
    }
}

TEST_F(SqlGuard, APlaceholderInTheSqlTextIsRefusedEvenWithGoodParams) {
    // The entry in params is known to the store, so the refusal can only come from the SQL text.
    auto guarded = guard(Json{{"sql", "SELECT 1 WHERE email = '" + std::string(kEmail) + "'"},
                              {"params", {std::string(kEmail)}}});
    ASSERT_FALSE(guarded);
    EXPECT_EQ(
        guarded.error(),
        "The SQL text contains a privacy placeholder. Put each placeholder in `params` and use a placeholder "
        "(?, $1 or @P1) in the SQL instead.");
}

TEST_F(SqlGuard, ParamsThatArePlaceholdersBecomeTheirRealValues) {
    auto guarded =
        guard(Json{{"sql", "SELECT ?, ?, ?, ?"},
                   {"params", {std::string(kAge), std::string(kEmail), "to: " + std::string(kEmail), 7}}});
    ASSERT_TRUE(guarded) << guarded.error();
    // A param that is nothing but a placeholder takes the stored JSON value with its type, so 42
    // stays a number. Inside longer text the value is put in as text, and 7 passes through.
    EXPECT_EQ((*guarded)["params"], (Json{42, "ada@example.org", "to: ada@example.org", 7}));
    EXPECT_TRUE((*guarded)["params"][0].is_number_integer());
    // Three placeholders in one call still cost one open and one save.
    EXPECT_EQ(privacy.store.opens.load(), 1);
    EXPECT_EQ(privacy.store.saves.load(), 1);
}

TEST_F(SqlGuard, AnUnknownPlaceholderIsRefusedAfterTheSave) {
    // One unknown placeholder refuses the whole call, even with a known one beside it.
    auto guarded = guard(Json{{"sql", "SELECT ?"}, {"params", {"[name-fedcba98]", std::string(kAge)}}});
    ASSERT_FALSE(guarded);
    EXPECT_EQ(guarded.error(),
              "`[name-fedcba98]` is not a placeholder this device made; use one from a query result.");
    EXPECT_EQ(privacy.store.saves.load(), 1);
}

TEST_F(SqlGuard, AStoreThatCannotOpenRefusesTheCallWithItsReason) {
    // The store's own reason is quoted in the parentheses of the message.
    privacy.store.open_error = "The vault is locked.";
    auto guarded = guard(Json{{"sql", "SELECT ?"}, {"params", {std::string(kAge)}}});
    ASSERT_FALSE(guarded);
    EXPECT_EQ(
        guarded.error(),
        "Privacy is on, but its placeholders can't be opened (The vault is locked.). Unlock the vault with "
        "/security, or turn privacy off in /connectors.");
}

}  // namespace
}  // namespace brelin
