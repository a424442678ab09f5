#pragma once
// Which columns of a database result hold personal data, and of what kind: from the column's and its table's
// names read against word lists in several languages, the connection's protect and allow lists, the column's
// origin as the connector reports it, the connection's classified schema, the SQL text, and, when nothing
// else decides, the values themselves tried against the detectors.
//
// Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/privacy/connection_privacy.hpp"
#include "core/privacy/placeholders.hpp"

namespace brelin {

// One table of a connection as classified: its name in lower case (no schema prefix) and each column's name
// in lower case with its category byte (kNotPersonal: not personal).
struct SchemaTable {
    std::string name;
    std::vector<std::pair<std::string, std::uint8_t>> columns;

    bool operator==(const SchemaTable&) const = default;
};

// A column's origin: (table, column), both in lower case.
using ColumnOrigin = std::optional<std::pair<std::string, std::string>>;

// The lower-case words of a column or table name: cut at characters that are not letters or digits and
// where a capital follows a small letter or a digit; common accents folded, "ß" as "s".
std::vector<std::string> split_words(std::string_view name);
// Whether an entry of the list ("column" or "table.column", in lower case) names the column; a dotted entry
// needs the table, which may carry a schema ("customers.notes" names a column of "sales.customers").
bool column_listed(const std::vector<std::string>& list, std::optional<std::string_view> table,
                   std::string_view column);
// The category of a column by its name (and its table's name), after the allow and protect lists.
std::uint8_t classify_column(const PrivacySettings& settings, std::optional<std::string_view> table,
                             std::string_view column);
// The category at least 60 % of the column's first 50 non-empty texts have by the detectors.
std::uint8_t category_from_values(const Json& rows, std::string_view column);
// Whether the text has `word` as a whole run of word characters, ASCII case ignored.
bool has_word(std::string_view text, std::string_view word);

// The tables of a schema tool's result, classified.
std::vector<SchemaTable> schema_tables(const Json& schema, const PrivacySettings& settings);
// The result's column names: its "columns" texts, else the keys of its first row; none without either.
std::optional<std::vector<std::string>> result_columns(const Json& result);
// The result's "origins" when there is exactly one per column; each "table.column" text gives a pair.
std::optional<std::vector<ColumnOrigin>> column_origins(const Json& result, std::size_t column_count);
// One category byte per result column.
std::vector<std::uint8_t> classify_result_columns(const std::vector<std::string>& columns,
                                                  const std::optional<std::vector<ColumnOrigin>>& origins,
                                                  const Json& rows, std::string_view sql,
                                                  const std::vector<SchemaTable>& tables,
                                                  const PrivacySettings& settings);

}  // namespace brelin
