/*
 * Rewrites a connector's result according to the privacy mode before it is passed on. A schema
 * result is classified, cached per connection and annotated; a query result is classified column
 * by column with the help of that cache. Private mode then returns column summaries or
 * sufficiently large groups, while the remaining mode masks personal cells in place through the
 * placeholder store. The cache and the store are both used under the privacy guard that the caller
 * passes in.
 */
#include "core/privacy/result_masking.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <vector>

#include "base/unicode.hpp"
#include "core/privacy/column_classes.hpp"
#include "core/privacy/placeholders.hpp"
#include "core/privacy/privacy_store.hpp"

namespace brelin {
namespace {

using Tables = std::shared_ptr<const std::vector<SchemaTable>>;

constexpr std::string_view kWithheld = "[withheld]";
// One of these words in the SQL is needed, though not enough, for private mode to let grouped rows
// through.
constexpr std::string_view kAggregateWords[] = {"group", "count", "sum", "avg", "min", "max", "total"};
// Statements with these words can change the tables, so the cached classification is dropped after
// them.
constexpr std::string_view kChangingWords[] = {"create", "alter", "drop", "rename"};

// Categories travel as raw bytes with one value set aside for "not personal"; test it here before
// casting to PrivacyCategory.
bool is_personal(std::uint8_t category) {
    return category != kNotPersonal;
}

bool has_any_word(std::string_view text, std::span<const std::string_view> words) {
    for (std::string_view word : words)
        if (has_word(text, word)) return true;
    return false;
}

// Arguments that are no object, a missing key and a value that is no string all give an empty
// text, so callers can't tell them apart.
std::string text_argument(const Json& arguments, std::string_view key) {
    if (!arguments.is_object()) return {};
    auto found = arguments.find(std::string(key));
    if (found == arguments.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// The value as text for generalizing: a string as it is, a number in decimal; none for other values.
std::optional<std::string> value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number()) return to_json_text(value);
    return std::nullopt;
}

// Nothing to hide: no value, or a text of white space only (a placeholder would only hint at data).
bool empty_value(const Json& value) {
    return value.is_null() || (value.is_string() && trim_white(value.get_ref<const std::string&>()).empty());
}

// Generalizes where the category allows it and mints a placeholder otherwise. Postal "90210"
// becomes "902*", birth "1984-05-17" becomes "1984", and free text is replaced whole. A value that
// does not fit its rule, such as a birth date "17.05.1984" whose first four characters are not all
// digits, falls through to a placeholder instead of staying readable.
Json masked_value(PlaceholderStore& store, PrivacyCategory category, const Json& value) {
    switch (category) {
        case PrivacyCategory::postal:
            if (std::optional<std::string> text = value_text(value)) return Json(first_chars(*text, 3) + "*");
            break;
        case PrivacyCategory::birth:
            if (std::optional<std::string> text = value_text(value);
                text && text->size() >= 4 &&
                std::all_of(text->begin(), text->begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
                return Json(text->substr(0, 4));
            break;
        case PrivacyCategory::text:
            return Json(std::string(kWithheld));
        default:
            break;
    }
    return Json(mint_placeholder(store, category, value));
}

std::string_view type_name(const Json& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_string()) return "text";
    if (value.is_number()) return "number";
    return "json";
}

// Describes a column without showing a value. A row that lacks the column counts as null, and the
// type is that of the first value that is not null. Values are compared by their JSON text: 3, 3,
// null and "3" give type number, 1 null and 2 distinct.
Json column_summary(const Json& rows, const std::string& column, bool personal) {
    std::size_t nulls = 0;
    std::set<std::string> distinct;
    std::string_view type = "null";
    for (const Json& row : rows) {
        const Json* value = nullptr;
        if (row.is_object())
            if (auto found = row.find(column); found != row.end()) value = &*found;
        if (value == nullptr || value->is_null()) {
            ++nulls;
            continue;
        }
        if (type == "null") type = type_name(*value);
        distinct.insert(to_json_text(*value));
    }
    return Json{{"name", column},
                {"type", std::string(type)},
                {"nulls", nulls},
                {"distinct", distinct.size()},
                {"personal", personal}};
}

// Builds a new object from chosen keys instead of deleting from the result, so a field not named
// here is not passed on. `result` must be an object, and `categories` must have an entry for each
// column.
Json private_answer(const Json& result, const std::vector<std::string>& columns,
                    const std::vector<std::uint8_t>& categories, std::string_view sql) {
    Json answer = Json::object();
    for (std::string_view key : {"rows_affected", "last_insert_rowid", "truncated"})
        if (auto found = result.find(std::string(key)); found != result.end())
            answer[std::string(key)] = *found;
    auto found_rows = result.find("rows");
    // A result without rows, such as that of a write, is answered with the copied counters alone.
    if (found_rows == result.end()) return answer;
    const Json rows = found_rows->is_array() ? *found_rows : Json::array();

    const bool any_personal = std::any_of(categories.begin(), categories.end(), is_personal);
    std::optional<std::string> count_column;
    // A column named "n" is preferred; "N" is taken only when there is no "n".
    for (std::string_view name : {"n", "N"})
        if (!count_column && std::find(columns.begin(), columns.end(), name) != columns.end())
            count_column = std::string(name);
    // Rows pass only when all three hold: a count column, no personal column and an aggregate word
    // in the SQL. Otherwise the summary below is returned.
    if (count_column && !any_personal && has_any_word(sql, kAggregateWords)) {
        Json kept = Json::array();
        std::size_t withheld = 0;
        for (const Json& row : rows) {
            const Json* n = nullptr;
            if (row.is_object())
                if (auto found = row.find(*count_column); found != row.end()) n = &*found;
            // A row whose n is missing, not a number or below kMinGroup is left out and only
            // counted; n equal to kMinGroup is kept.
            if (n && n->is_number() && n->get<double>() >= kMinGroup) {
                kept.push_back(row);
            } else {
                ++withheld;
            }
        }
        answer["columns"] = columns;
        answer["row_count"] = kept.size();
        answer["rows"] = std::move(kept);
        if (withheld > 0) {
            answer["groups_withheld"] = withheld;
            answer["privacy"] = aggregate_note(withheld);
        }
        return answer;
    }
    Json summaries = Json::array();
    for (std::size_t i = 0; i < columns.size(); ++i)
        summaries.push_back(column_summary(rows, columns[i], is_personal(categories[i])));
    answer["row_count"] = rows.size();
    answer["rows_withheld"] = rows.size();
    answer["columns"] = std::move(summaries);
    answer["privacy"] = private_summary_note();
    return answer;
}

// Marks each classified column of a schema result; columns without a text name were never classified.
void annotate_schema(Json& result, const std::vector<SchemaTable>& tables, PrivacyMode mode) {
    auto list = result.find("tables");
    if (list == result.end() || !list->is_array()) return;
    // The two lists are matched by position, so `tables` must have been built from this same
    // result.
    for (std::size_t i = 0; i < list->size() && i < tables.size(); ++i) {
        Json& table = (*list)[i];
        if (!table.is_object()) continue;
        auto columns = table.find("columns");
        if (columns == table.end() || !columns->is_array()) continue;
        std::size_t classified = 0;
        for (Json& column : *columns) {
            if (!column.is_object()) continue;
            auto name = column.find("name");
            if (name == column.end() || !name->is_string()) continue;
            if (classified >= tables[i].columns.size()) break;
            // The index moves on only for columns with a text name. With a named, an unnamed and
            // another named column, the named ones take entries 0 and 1.
            const std::uint8_t category = tables[i].columns[classified++].second;
            if (!is_personal(category)) continue;
            column["privacy"] = mode == PrivacyMode::private_ ? std::string("personal data")
                                                              : std::string(column_treatment(category));
        }
    }
    result["privacy"] =
        std::string(mode == PrivacyMode::private_ ? kPrivateSchemaNote : kPseudonymizeSchemaNote);
}

}  // namespace

std::string private_summary_note() {
    return fmt::format(
        "Private mode: rows are not shown to you. Build the app so it runs this query itself and shows the "
        "data "
        "to the user, or ask for an aggregate with COUNT(*) AS n and no personal columns (groups with n < {} "
        "are left out).",
        kMinGroup);
}

std::string aggregate_note(std::size_t withheld) {
    return fmt::format("{} group(s) with n < {} left out.", withheld, kMinGroup);
}

// Names what masked_value does for each category, so the two switches must change together.
std::string_view column_treatment(std::uint8_t category) {
    switch (static_cast<PrivacyCategory>(category)) {
        case PrivacyCategory::postal:
            return "generalized: first 3 characters";
        case PrivacyCategory::birth:
            return "generalized: year only";
        case PrivacyCategory::text:
            return "withheld";
        default:
            return "placeholder";
    }
}

// Builds the cache key from zero-separated parts. The connection name is trimmed and lower-cased,
// so " Main " and "main" share an entry, while the database name is taken as written. The protect
// and allow lists are included, so changed settings lead to a new classification instead of
// reusing the old one.
std::string connection_of_call(std::string_view connector, const Json& arguments,
                               const PrivacySettings& settings) {
    const std::string connection = text_argument(arguments, "connection");
    const std::string trimmed(trim_white(connection));
    std::string key(connector);
    key += '\0';
    key += text_argument(arguments, "database");
    key += '\0';
    key += unicode_lower(trimmed).value_or(trimmed);
    key += '\0';
    key += fmt::format("{}", fmt::join(settings.protect, ";"));
    key += '\0';
    key += fmt::format("{}", fmt::join(settings.allow, ";"));
    return key;
}

// The unnamed guard is there to make callers hold the privacy lock while the cache is read.
bool column_cache_has(const PrivacyGuard&, const ColumnCache& cache, std::string_view key) {
    return cache.entries.find(key) != cache.entries.end();
}

std::expected<Json, std::string> mask_query_result(const PrivacyGuard& held, VaultSealing& vault,
                                                   ColumnCache& cache, std::string_view connector,
                                                   std::string_view tool, const Json& arguments,
                                                   const PrivacySettings& settings,
                                                   const std::optional<Json>& schema, Json result) {
    // Origins are taken out before any return, so the off mode and schema results never carry
    // them.
    std::optional<Json> origins;
    if (result.is_object()) {
        if (auto found = result.find("origins"); found != result.end()) {
            origins = std::move(*found);
            result.erase(found);
        }
    }
    if (settings.mode == PrivacyMode::off) return result;
    const std::string key = connection_of_call(connector, arguments, settings);

    if (tool.ends_with("_schema")) {
        auto tables = std::make_shared<const std::vector<SchemaTable>>(schema_tables(result, settings));
        // A fresh schema replaces the cached entry, while query results below only fill a missing
        // one.
        cache.entries[key] = tables;
        if (result.is_object()) annotate_schema(result, *tables, settings.mode);
        return result;
    }

    const std::string sql = text_argument(arguments, "sql");
    Tables tables;
    if (auto cached = cache.entries.find(key); cached != cache.entries.end()) {
        tables = cached->second;
    } else {
        // Without a cached entry or a schema the table list is empty, and classification works
        // from the origins, the rows, the SQL and the settings.
        tables = std::make_shared<const std::vector<SchemaTable>>(schema ? schema_tables(*schema, settings)
                                                                         : std::vector<SchemaTable>{});
        cache.entries.emplace(key, tables);
    }
    // `tables` shares ownership of the list, so this call can go on using it after the entry is
    // erased.
    if (tool.ends_with("_execute") && has_any_word(sql, kChangingWords)) cache.entries.erase(key);

    // Put back for column_origins, which reads them from the result. They are set only when the
    // result was an object, and they are erased again before the masked result is returned.
    if (origins) result["origins"] = std::move(*origins);
    const std::vector<std::string> columns = result_columns(result).value_or(std::vector<std::string>{});
    const Json no_rows = Json::array();
    // Pointing at the local empty array doubles as the mark for "no rows array", which is tested
    // by address further down.
    const Json* rows = &no_rows;
    if (result.is_object())
        if (auto found = result.find("rows"); found != result.end() && found->is_array()) rows = &*found;
    const auto classify = [&] {
        return classify_result_columns(columns, column_origins(result, columns.size()), *rows, sql, *tables,
                                       settings);
    };

    if (settings.mode == PrivacyMode::private_) {
        // A result that is no object can't be summarized, so nothing of it is passed on.
        if (!result.is_object()) return Json::object();
        return private_answer(result, columns, classify(), sql);
    }

    // The store is opened before any masking, so a failure returns an error in place of rows that
    // still hold real values.
    auto store = open_privacy_store(held, vault);
    if (!store) return std::unexpected(std::move(store.error()));
    if (result.is_object() && rows != &no_rows) {
        // Classification looks at the cell values, so it has to finish before the loop below
        // overwrites them.
        const std::vector<std::uint8_t> categories = classify();
        std::vector<std::size_t> personal;
        for (std::size_t i = 0; i < categories.size(); ++i)
            if (is_personal(categories[i])) personal.push_back(i);
        Json& mutable_rows = result["rows"];
        for (Json& row : mutable_rows) {
            if (!row.is_object()) continue;
            for (std::size_t i : personal) {
                auto value = row.find(columns[i]);
                // Missing, null and blank cells stay as they are and mint no token.
                if (value == row.end() || empty_value(*value)) continue;
                *value = masked_value(**store, static_cast<PrivacyCategory>(categories[i]), *value);
            }
        }
        if (!personal.empty()) {
            Json labels = Json::object();
            for (std::size_t i : personal) labels[columns[i]] = std::string(column_treatment(categories[i]));
            result["privacy"] = std::move(labels);
        }
        // One save after all the rows writes the new tokens together; a failed save is logged and
        // the masked result is still returned.
        save_after_use(**store);
    }
    result.erase("origins");
    return result;
}

}  // namespace brelin
