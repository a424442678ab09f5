/*
 * Checks how submitted form values are validated and merged over the stored ones, and how stored
 * values are opened again. form_connector supplies a five-field form and filled a stored state;
 * most tests hand both to validate_submitted_values and look at either the error text or the two
 * results, merged (the full value map) and marks (the keys to store, each with its secret flag).
 * The opening test passes a lambda as the unsealing step, so the test itself decides which values
 * can be read. The last test pins the order of the built-in descriptors.
 */
#include "core/connectors/settings.hpp"

#include <gtest/gtest.h>

#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/tests/fake_connectors.hpp"

namespace brelin {
namespace {

using testing::FieldsConnector;

FieldDef field(std::string key, std::string label, FieldKind kind, bool required = false,
               std::vector<std::string> options = {}, std::string default_value = {}) {
    FieldDef f;
    f.key = std::move(key);
    f.label = std::move(label);
    f.kind = kind;
    f.required = required;
    f.options = std::move(options);
    f.default_value = std::move(default_value);
    return f;
}

FieldsConnector form_connector() {
    // The field order matters, because error texts list labels in this order. Only port has a
    // default, which the opening test relies on.
    return FieldsConnector("form", "Form",
                           {field("host", "Host", FieldKind::Text, true),
                            field("port", "Port", FieldKind::Number, false, {}, "993"),
                            field("password", "Password", FieldKind::Password, true),
                            field("security", "Security", FieldKind::Select, false, {"ssl", "none"}),
                            field("strict", "Strict", FieldKind::Bool)});
}

// Both required fields, host and password, already have values, so a case can submit a single key
// without failing for a missing field.
OpenedValues filled() {
    OpenedValues current;
    current.values = {{"host", "mail.example"}, {"password", "old secret"}, {"port", "993"}};
    return current;
}

TEST(ConnectorSettings, NumberSelectAndBoolValuesAreCheckedAsTyped) {
    struct Case {
        std::string key;
        std::string value;
        std::string error;  // empty: accepted and stored trimmed
    };
    // The number range ends at 4294967295, the largest unsigned 32-bit value. Leading zeros do not
    // count against it, so the check is on the value and not on the length of the text.
    const std::vector<Case> cases{
        {"port", " +007 ", ""},
        {"port", "4294967295", ""},
        {"port", "0000004294967295", ""},
        {"port", "-1", "Port must be a number."},
        {"port", "+", "Port must be a number."},
        {"port", "4294967296", "Port must be a number."},
        {"port", "12a", "Port must be a number."},
        {"port", "", ""},
        {"security", "tls", "Security: choose one of ssl, none."},
        {"security", "none", ""},
        {"strict", "yes", "Strict must be on or off."},
        {"strict", "false", ""},
    };
    const FieldsConnector connector = form_connector();
    for (const Case& c : cases) {
        auto validated = validate_submitted_values(connector, filled(), {{c.key, c.value}});
        if (c.error.empty()) {
            ASSERT_TRUE(validated) << c.key << "=" << c.value << ": " << validated.error();
            // The trimmed text is kept as typed and not rewritten as a number: " +007 " is stored
            // as "+007".
            EXPECT_EQ(validated->merged.at(c.key), std::string(trim_white(c.value)));
            // An accepted empty value is marked too, so clearing port is recorded like any other
            // change.
            ASSERT_EQ(validated->marks.size(), 1u);
            EXPECT_EQ(validated->marks[0], (std::pair<std::string, bool>{c.key, false}));
        } else {
            ASSERT_FALSE(validated) << c.key << "=" << c.value;
            EXPECT_EQ(validated.error(), c.error);
        }
    }
}

TEST(ConnectorSettings, AnEmptyPasswordKeepsTheStoredSecretAndANewOneIsMarkedSecret) {
    const FieldsConnector connector = form_connector();
    // Two spaces trim to nothing, which for a password means "keep". It therefore gets no mark,
    // and host is the one key to store.
    auto kept =
        validate_submitted_values(connector, filled(), {{"password", "  "}, {"host", "imap.example"}});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->merged.at("password"), "old secret");
    EXPECT_EQ(kept->marks, (std::vector<std::pair<std::string, bool>>{{"host", false}}));

    auto changed = validate_submitted_values(connector, filled(), {{"password", " new one "}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->merged.at("password"), "new one");
    EXPECT_EQ(changed->marks, (std::vector<std::pair<std::string, bool>>{{"password", true}}));
}

TEST(ConnectorSettings, MissingRequiredFieldsAreNamedInFieldOrder) {
    const FieldsConnector connector = form_connector();
    // U+00A0 is a no-break space, so trimming has to know Unicode white space and not just ASCII.
    // Host counts as empty although two characters were sent.
    auto refused = validate_submitted_values(connector, OpenedValues{}, {{"host", "\u00a0 "}, {"port", "1"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Fill in: Host, Password.");
    EXPECT_EQ(missing_required_fields(connector, {{"host", "x"}, {"password", "\u2003"}}),
              std::vector<std::string>{"Password"});
    // A connector without fields is complete.
    EXPECT_TRUE(missing_required_fields(FieldsConnector("bare", "Bare"), {}).empty());
}

TEST(ConnectorSettings, KeysTheConnectorRewritesAreStoredAgain) {
    FieldsConnector connector = form_connector();
    // Host is both submitted and listed here, yet gets one mark. Password is marked although
    // nobody submitted it, with the secret flag of its field, and "unknown" drops out because the
    // form has no such field.
    connector.rewritten = {"password", "unknown", "host"};
    auto validated = validate_submitted_values(connector, filled(), {{"host", "a.example"}});
    ASSERT_TRUE(validated);
    EXPECT_EQ(validated->marks,
              (std::vector<std::pair<std::string, bool>>{{"host", false}, {"password", true}}));
}

TEST(ConnectorSettings, OpeningFillsDefaultsAndMarksValuesSealedElsewhere) {
    const FieldsConnector connector = form_connector();
    // The form has no token field, but the sealed value is still passed to the opener.
    const std::vector<ConnectorValue> stored{
        {"host", "h.example", false}, {"password", "v1:sealed", true}, {"token", "v1:other", true}};
    std::vector<std::string> purposes;
    auto opened = open_values(
        connector, stored,
        [&](std::string_view purpose, std::string_view sealed) -> std::expected<std::string, OpenFailure> {
            // Host is stored unsealed and does not reach this function. The purpose joins
            // connector id and key, as in "form/password".
            purposes.emplace_back(purpose);
            if (sealed == "v1:sealed") return std::string("plain");
            // With the flag false the failure concerns this value alone: token goes to unreadable
            // and the others still open.
            return std::unexpected(OpenFailure{"wrong key", false});
        });
    ASSERT_TRUE(opened);
    EXPECT_EQ(purposes, (std::vector<std::string>{"form/password", "form/token"}));
    // Port was not stored and takes its default. Security and strict have neither a stored value
    // nor a default and stay out of the map.
    EXPECT_EQ(opened->values,
              (ConnectorValues{{"host", "h.example"}, {"password", "plain"}, {"port", "993"}}));
    EXPECT_EQ(opened->unreadable, std::vector<std::string>{"token"});

    auto locked = open_values(
        connector, stored, [](std::string_view, std::string_view) -> std::expected<std::string, OpenFailure> {
            // With the flag true the first failure ends the whole opening, and its text becomes
            // the error.
            return std::unexpected(OpenFailure{"The vault is locked.", true});
        });
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error(), "The vault is locked.");
}

TEST(ConnectorSettings, TheBuiltInDescriptorsStandInTheirOrder) {
    std::vector<std::string> ids;
    for (const auto& connector : mail_and_sql_stand_ins()) ids.emplace_back(connector->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"email", "sqlite", "postgres", "sqlserver"}));
    EXPECT_EQ(mail_and_sql_descriptors()[3].name, "SQL Server");
    EXPECT_EQ(apps_descriptor().name, "App library");
}

}  // namespace
}  // namespace brelin
