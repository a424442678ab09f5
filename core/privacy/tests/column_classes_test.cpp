// Classifying result columns: names, lists, origins, schemas, the SQL text and the values.
#include "core/privacy/column_classes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin {
namespace {

// The classifying functions return plain bytes, so the categories are converted once here to
// compare directly with their results.
constexpr auto kEmail = static_cast<std::uint8_t>(PrivacyCategory::email);
constexpr auto kPhone = static_cast<std::uint8_t>(PrivacyCategory::phone);
constexpr auto kName = static_cast<std::uint8_t>(PrivacyCategory::name);
constexpr auto kPostal = static_cast<std::uint8_t>(PrivacyCategory::postal);
constexpr auto kBirth = static_cast<std::uint8_t>(PrivacyCategory::birth);
constexpr auto kText = static_cast<std::uint8_t>(PrivacyCategory::text);
constexpr auto kValue = static_cast<std::uint8_t>(PrivacyCategory::value);
constexpr auto kIban = static_cast<std::uint8_t>(PrivacyCategory::iban);
constexpr auto kId = static_cast<std::uint8_t>(PrivacyCategory::id);
constexpr auto kAddress = static_cast<std::uint8_t>(PrivacyCategory::address);

using Words = std::vector<std::string>;

// A capital after a capital makes no cut, so "IBANNumber" stays one word and "customerID" is cut
// only before the I. A digit after a letter makes none either, as in "address2". Accents are
// dropped after the cut is found: "cidadeÉpoca" splits before the É and gives "epoca".
TEST(SplitWords, CutsAtSeparatorsAndWhereACapitalFollowsASmallLetterOrADigit) {
    // The accented names are written as UTF-8 bytes. One literal is split before its last "e"
    // because a hex escape takes in every hex digit that follows, and "e" is one.
    const std::vector<std::pair<std::string, Words>> cases = {
        {"firstName", {"first", "name"}},
        {"customerID", {"customer", "id"}},
        {"IBANNumber", {"ibannumber"}},
        {"address2", {"address2"}},
        {"e_mail", {"e", "mail"}},
        {"2ndPhone", {"2nd", "phone"}},
        {"data-nascimento.x y", {"data", "nascimento", "x", "y"}},
        {"Endere\xc3\xa7o", {"endereco"}},
        {"Stra\xc3\x9f"
         "e",
         {"strase"}},
        {"cidade\xc3\x89poca", {"cidade", "epoca"}},
        {"\xc3\x89POCA", {"epoca"}},
        {"\xce\x9f\xce\x9d\xce\x9f\xce\x9c\xce\x91", {"\xce\xbf\xce\xbd\xce\xbf\xce\xbc\xce\xb1"}},
        {"__", {}},
        {"", {}},
    };
    for (const auto& [name, words] : cases) EXPECT_EQ(split_words(name), words) << name;
}

// The same column name can change category with its table: "name" is personal in customers, but
// not in products or without a table. "IBANNumber" is not recognised because it stays a single
// word, while "bank_account" is.
TEST(ClassifyColumn, NamesListsAndTables) {
    PrivacySettings plain;
    PrivacySettings lists;
    // "products.name" stands on both lists to show which one wins. "salary" has no table and so
    // applies to a column of any table or none, while "customers.score" is tied to its table.
    lists.protect = {"salary", "products.name", "customers.score"};
    lists.allow = {"products.name"};
    struct Case {
        const PrivacySettings* settings;
        std::optional<std::string> table;
        std::string column;
        std::uint8_t expected;
    };
    const std::vector<Case> cases = {
        {&plain, std::nullopt, "e_mail", kEmail},
        {&plain, std::nullopt, "EmailAddress", kEmail},
        {&plain, std::nullopt, "workEmail", kEmail},
        {&plain, std::nullopt, "full_name", kName},
        {&plain, std::string("customers"), "name", kName},
        {&plain, std::string("products"), "name", kNotPersonal},
        {&plain, std::nullopt, "name", kNotPersonal},
        {&plain, std::nullopt, "client_name", kName},
        {&plain, std::nullopt, "PostalCode", kPostal},
        {&plain, std::nullopt, "dataNascimento", kBirth},
        {&plain, std::nullopt, "Notes", kText},
        {&plain, std::nullopt, "customerID", kNotPersonal},
        {&plain, std::nullopt, "tax_id", kId},
        {&plain, std::nullopt, "IBANNumber", kNotPersonal},
        {&plain, std::nullopt, "bank_account", kIban},
        {&plain, std::nullopt, "mobilePhone", kPhone},
        {&plain, std::nullopt, "address2", kAddress},
        {&plain, std::nullopt, "salary", kNotPersonal},
        {&lists, std::nullopt, "salary", kValue},
        {&lists, std::nullopt, "Salary", kValue},
        // Allow wins over protect.
        {&lists, std::string("products"), "name", kNotPersonal},
        {&lists, std::string("sales.customers"), "score", kValue},
        {&lists, std::string("customers"), "score", kValue},
        {&lists, std::string("oldcustomers"), "score", kNotPersonal},
    };
    // Prints table and column on failure, with "-" for a missing table, as all cases share this
    // one check.
    for (const Case& c : cases)
        EXPECT_EQ(classify_column(*c.settings, c.table, c.column), c.expected)
            << c.table.value_or("-") << "." << c.column;
}

// A table matches a dotted entry when it is the same name or ends with it after a dot:
// "sales.customers" passes, while "oldcustomers" ends in the same letters without the dot and
// fails. Case is ignored on both sides.
TEST(ColumnListed, DottedEntriesNeedTheTableOrASchemaBeforeIt) {
    const std::vector<std::string> list = {"customers.notes", "salary"};
    EXPECT_TRUE(column_listed(list, std::string_view("customers"), "Notes"));
    EXPECT_TRUE(column_listed(list, std::string_view("sales.customers"), "notes"));
    EXPECT_TRUE(column_listed(list, std::string_view("Sales.Customers"), "notes"));
    EXPECT_FALSE(column_listed(list, std::string_view("oldcustomers"), "notes"));
    EXPECT_FALSE(column_listed(list, std::nullopt, "notes"));
    EXPECT_TRUE(column_listed(list, std::nullopt, "SALARY"));
}

// Builds a result's rows with one object per value, each holding only the given column.
Json rows_of(const std::string& column, const std::vector<std::string>& values) {
    Json rows = Json::array();
    for (const std::string& value : values) rows.push_back(Json{{column, value}});
    return rows;
}

TEST(CategoryFromValues, SixtyPercentOfTheFirstFiftyTexts) {
    // 40 of the first 50 texts are addresses, which is 80 percent. Over all 150 it would be about
    // 27 percent, so the check passes only if the rest is left out.
    std::vector<std::string> forty(40, "ana@example.org");
    forty.insert(forty.end(), 10, "someone");
    // Beyond the first fifty texts nothing counts.
    forty.insert(forty.end(), 100, "nobody");
    EXPECT_EQ(category_from_values(rows_of("contact", forty), "contact"), kEmail);

    // 25 of 50 is 50 percent, below the share needed.
    std::vector<std::string> half(25, "ana@example.org");
    half.insert(half.end(), 25, "someone");
    EXPECT_EQ(category_from_values(rows_of("contact", half), "contact"), kNotPersonal);

    // Every text here matches some category, but each category has only 15 of 30. The share is
    // reached by one category alone, not by their sum.
    std::vector<std::string> mixed(15, "+351 21 123 4567");
    mixed.insert(mixed.end(), 15, "ana@example.org");
    EXPECT_EQ(category_from_values(rows_of("contact", mixed), "contact"), kNotPersonal);

    // Empty texts, numbers, nulls and rows that are not objects are not looked at.
    Json rows = rows_of("contact", {"  ana@example.org ", "   ", "bob@example.org"});
    rows.push_back(Json{{"contact", 5}});
    rows.push_back(Json{{"contact", nullptr}});
    rows.push_back(Json::array());
    rows.push_back(Json{{"contact", "x"}});
    // Three texts count, and two of them are addresses once trimmed: 67 percent. If the blank text
    // counted as well, it would be 2 of 4, and the column would not be classified.
    EXPECT_EQ(category_from_values(rows, "contact"), kEmail);
    EXPECT_EQ(category_from_values(Json::array(), "contact"), kNotPersonal);
    // The whole text must be the match.
    EXPECT_EQ(category_from_values(rows_of("c", {"mail ana@example.org"}), "c"), kNotPersonal);
}

// Digits, underscores and letters beyond ASCII belong to a word, so "customers_2" and a leading
// "é" both prevent a match, while dots and commas end a word.
TEST(HasWord, WholeRunsOfWordCharactersIgnoringAsciiCase) {
    EXPECT_TRUE(has_word("SELECT * FROM Customers", "customers"));
    EXPECT_FALSE(has_word("SELECT * FROM oldcustomers", "customers"));
    EXPECT_FALSE(has_word("SELECT * FROM customers_2", "customers"));
    EXPECT_TRUE(has_word("a.customers,b", "customers"));
    // The literal is split because the "c" of "customers" is a hex digit and would be read as part
    // of the escape before it.
    EXPECT_FALSE(
        has_word("\xc3\xa9"
                 "customers",
                 "customers"));
    EXPECT_FALSE(has_word("", "x"));
}

TEST(ClassifyResultColumns, SchemaOriginsAndComputedColumns) {
    PrivacySettings settings;
    // The last column entry of customers has no name and must be skipped, which leaves four. The
    // table's "schema" does not become part of its name.
    const Json schema = Json::parse(R"({"tables": [
        {"name": "customers", "schema": "sales", "columns": [{"name": "id"}, {"name": "name"}, {"name": "email"},
                                                             {"name": "city"}, {"nope": 1}]},
        {"name": "products", "columns": [{"name": "id"}, {"name": "name"}]}]})");
    const std::vector<SchemaTable> tables = schema_tables(schema, settings);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].name, "customers");
    EXPECT_EQ(tables[0].columns,
              (std::vector<std::pair<std::string, std::uint8_t>>{
                  {"id", kNotPersonal}, {"name", kName}, {"email", kEmail}, {"city", kNotPersonal}}));
    // The same column "name" that is personal in customers is not personal here, as each column is
    // classified together with its own table.
    EXPECT_EQ(tables[1].columns[1].second, kNotPersonal);

    // "label" is in neither table, so it counts as computed. Its category depends on the SQL text
    // and on its value being text, which is why the number in "n" stays not personal.
    const Json rows = Json::parse(R"([{"name": "Ana", "label": "Ana Silva", "n": 3}])");
    // The SQL names customers: its name column is personal; the computed label holds text.
    EXPECT_EQ(classify_result_columns({"name", "label", "n"}, std::nullopt, rows,
                                      "SELECT name, name || ' ' || surname AS label, 3 AS n FROM customers",
                                      tables, settings),
              (std::vector<std::uint8_t>{kName, kValue, kNotPersonal}));
    // Products only: no personal column named, the label is not personal.
    EXPECT_EQ(classify_result_columns({"name", "label"}, std::nullopt, rows,
                                      "SELECT name, name AS label FROM products", tables, settings),
              (std::vector<std::uint8_t>{kNotPersonal, kNotPersonal}));
    // An origin decides by the column it comes from.
    const std::vector<ColumnOrigin> origins = {std::pair{std::string("customers"), std::string("email")},
                                               std::nullopt};
    // The result column is called "x", which says nothing, yet it becomes an email through its
    // origin. "y" has no origin and there are no rows to judge it by, so it is not personal.
    EXPECT_EQ(classify_result_columns({"x", "y"}, origins, Json::array(), "SELECT 1", tables, settings),
              (std::vector<std::uint8_t>{kEmail, kNotPersonal}));
    // `tables` was classified without this list and still marks the column as email; the allow
    // list passed to the call must win. It is matched against the origin, not against the name
    // "x".
    PrivacySettings allowing;
    allowing.allow = {"customers.email"};
    EXPECT_EQ(classify_result_columns({"x"}, std::vector<ColumnOrigin>{origins[0]}, Json::array(), "", tables,
                                      allowing),
              (std::vector<std::uint8_t>{kNotPersonal}));
}

TEST(ResultColumns, ColumnsOrTheFirstRowsKeysAndOriginsOnlyWhenComplete) {
    // An entry that is not a string is dropped, and the others keep their order.
    EXPECT_EQ(result_columns(Json::parse(R"({"columns": ["a", 1, "b"]})")), (Words{"a", "b"}));
    // Without "columns" the names are the first row's keys, in sorted order and not as written:
    // "b", "a" gives "a", "b".
    EXPECT_EQ(result_columns(Json::parse(R"({"rows": [{"b": 1, "a": 2}]})")), (Words{"a", "b"}));
    // No first row, or one that is not an object, gives no list at all, which is different from an
    // empty one.
    EXPECT_FALSE(result_columns(Json::parse(R"({"rows": []})")).has_value());
    EXPECT_FALSE(result_columns(Json::parse(R"({"rows": [1]})")).has_value());

    const Json result = Json::parse(R"({"columns": ["a", "b"], "origins": ["Sales.Customers.Email", null]})");
    auto origins = column_origins(result, 2);
    ASSERT_TRUE(origins.has_value());
    // The origin is cut at its last dot and put in lower case, so the schema stays with the table:
    // "sales.customers" and "email".
    EXPECT_EQ((*origins)[0], (ColumnOrigin{std::pair{std::string("sales.customers"), std::string("email")}}));
    EXPECT_FALSE((*origins)[1].has_value());
    // One short: ignored as a whole.
    EXPECT_FALSE(column_origins(result, 3).has_value());
}

}  // namespace
}  // namespace brelin
