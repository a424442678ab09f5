/*
 * Reads catalogue TOML in two stages: catalog_tables parses the text and copies out the tables of
 * one array, then row_text and row_size pick typed fields from a single table. Faults come back as
 * error strings, and an absent optional field as an empty optional, so callers can tell the two
 * apart.
 */
#include "core/speech/catalog_rows.hpp"

#include "core/json.hpp"

namespace brelin::speech {

std::expected<std::vector<toml::table>, std::string> catalog_tables(std::string_view toml_text,
                                                                    std::string_view array_key) {
    toml::table root;
    try {
        // The parser reports a syntax fault by throwing; it is caught here so that callers only
        // ever deal with the returned error.
        root = toml::parse(toml_text);
    } catch (const toml::parse_error& error) {
        return std::unexpected(std::string(error.description()));
    }
    const toml::node* rows = root.get(array_key);
    if (rows == nullptr) return std::unexpected(missing_field(array_key));
    const std::string not_tables = "`" + std::string(array_key) + "` is not an array of tables";
    const auto* array = rows->as_array();
    if (array == nullptr) return std::unexpected(not_tables);
    std::vector<toml::table> tables;
    tables.reserve(array->size());
    for (const toml::node& node : *array) {
        // An array can hold other things than tables: `model = [1, 2]` gets this far and fails at
        // its first element, while `model = []` succeeds with no rows.
        const auto* table = node.as_table();
        if (table == nullptr) return std::unexpected(not_tables);
        // Copied, because the parsed tree that owns the node goes away when this function returns.
        tables.push_back(*table);
    }
    return tables;
}

std::expected<std::optional<std::string>, std::string> row_text(const toml::table& row, std::string_view key,
                                                                bool required) {
    const toml::node* node = row.get(key);
    if (node == nullptr) {
        if (required) return std::unexpected(missing_field(key));
        return std::nullopt;
    }
    const auto* text = node->as_string();
    if (text == nullptr) return std::unexpected("`" + std::string(key) + "` is not a string");
    return text->get();
}

std::expected<std::optional<std::uint64_t>, std::string> row_size(const toml::table& row,
                                                                  std::string_view key, bool required) {
    const toml::node* node = row.get(key);
    if (node == nullptr) {
        if (required) return std::unexpected(missing_field(key));
        return std::nullopt;
    }
    const auto* integer = node->as_integer();
    // TOML integers are signed, so the sign is checked before the cast: -1 would otherwise become
    // 18446744073709551615. Zero passes.
    if (integer == nullptr || integer->get() < 0)
        return std::unexpected("`" + std::string(key) + "` is not an unsigned integer");
    return static_cast<std::uint64_t>(integer->get());
}

}  // namespace brelin::speech
