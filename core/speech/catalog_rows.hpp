#pragma once
// The one reader of the built-in catalogues of downloadable files (soundfonts, speech models, voices): a TOML
// text whose rows are the tables of one array ("[[font]]", "[[model]]"), in order, and the readers of a row's
// fields. Each catalogue reads a row into its own entry.

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelin::speech {

// The tables of the array `array_key`, in order; a TOML fault or an `array_key` missing or not an array of
// tables fails the whole text.
std::expected<std::vector<toml::table>, std::string> catalog_tables(std::string_view toml_text,
                                                                    std::string_view array_key);

// The rows of `array_key` read by `read`; the first row that fails fails the whole text.
template <class Row>
std::expected<std::vector<Row>, std::string> read_catalog_rows(
    std::string_view toml_text, std::string_view array_key,
    const std::function<std::expected<Row, std::string>(const toml::table&)>& read) {
    auto tables = catalog_tables(toml_text, array_key);
    if (!tables) return std::unexpected(std::move(tables.error()));
    std::vector<Row> rows;
    rows.reserve(tables->size());
    for (const toml::table& table : *tables) {
        auto row = read(table);
        if (!row) return std::unexpected(std::move(row.error()));
        rows.push_back(std::move(*row));
    }
    return rows;
}

// A text field: none when the key is missing (then "missing field `key`" when `required`); a value that is
// not a string fails.
std::expected<std::optional<std::string>, std::string> row_text(const toml::table& row, std::string_view key,
                                                                bool required = false);
// A byte count: none when the key is missing (then "missing field `key`" when `required`); a value that is
// not a non-negative integer fails.
std::expected<std::optional<std::uint64_t>, std::string> row_size(const toml::table& row,
                                                                  std::string_view key,
                                                                  bool required = false);

}  // namespace brelin::speech
