/*
 * Builds the tool definitions, call descriptions, results, settings fields and error texts that
 * SQL connectors use. A call's arguments go through parse_sql_args, and check_read_statement can
 * then test the first word of the trimmed statement. Result rows are pushed one by one into a
 * RowCollector, which refuses more once its row limit or byte cap is reached, and sql_result uses
 * it up to make the JSON answer. Rows that describe columns go through schema_from_rows instead,
 * which groups them by table.
 */
#include "core/connectors/sql.hpp"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <nlohmann/json.hpp>

#include "base/sealed.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"

namespace brelin {

namespace {

// Both limits count Unicode scalar values, not bytes, and shorten only the description of a call,
// not the statement or the values that run.
constexpr std::size_t kSqlShown = 1500;
constexpr std::size_t kValuesShown = 300;

// The view points into the object, so it must not outlive it. A missing member, one that is not a
// string and an empty string all look the same to the caller.
std::string_view text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get_ref<const std::string&>();
}

// The text cut to `count` Unicode scalar values, and whether anything was cut.
std::pair<std::string, bool> cut_chars(std::string_view text, std::size_t count) {
    std::string head = first_chars(text, count);
    return {head, head.size() < text.size()};
}

// The next code point at `i` (U+FFFD for a bad byte), moving `i` past it.
UChar32 next_char(std::string_view text, std::size_t& i) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    auto at = static_cast<std::int32_t>(i);
    UChar32 c;
    // The macro reads a byte without checking the end first, so the caller must make sure that `i`
    // is below the size. A bad byte still moves the position on, which lets the callers' loops
    // end.
    U8_NEXT_OR_FFFD(s, at, static_cast<std::int32_t>(text.size()), c);
    i = static_cast<std::size_t>(at);
    return c;
}

// Removes trailing white space and semicolons, over and over.
std::string_view trim_statement(std::string_view sql) {
    sql = trim_white(sql);
    // White space and semicolons may alternate, so one pass is not enough: "select 1 ; ;" becomes
    // "select 1". Semicolons inside the text stay, and a text of nothing else ends up empty.
    while (!sql.empty()) {
        if (sql.back() == ';') {
            sql.remove_suffix(1);
            sql = trim_white(sql);
        } else {
            break;
        }
    }
    return sql;
}

bool keyword_char(UChar32 c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    // U+00AA is the first alphabetic character beyond ASCII, so lower ones skip the lookup.
    // Counting such letters keeps "selecté" from being read as "select", while digits and
    // underscores end a keyword.
    return c >= 0xAA && u_isUAlphabetic(c);
}

Json string_property(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}

}  // namespace

std::vector<ConnectorTool> sql_tool_definitions(std::string_view schema_name, std::string_view query_name,
                                                std::string_view execute_name,
                                                std::string_view query_description,
                                                std::string_view execute_description, const Json& extra) {
    const Json sql = string_property("string", "One SQL statement.");
    const Json params = string_property(
        "array",
        "Values for the placeholders, in order. Numbers, strings, booleans or null. Always pass values here "
        "instead of building them into the SQL text.");
    const Json limit = string_property(
        "integer", fmt::format("Most rows to return. Default {}, max {}.", kDefaultRowLimit, kMaxRowLimit));
    auto schema_of = [&extra](Json properties, bool required) {
        // The extra properties go into each of the three schemas and replace a property of the
        // same name. Anything but an object adds nothing.
        if (extra.is_object())
            for (auto it = extra.begin(); it != extra.end(); ++it) properties[it.key()] = it.value();
        Json schema{{"type", "object"}, {"properties", std::move(properties)}};
        // Only the statement is required; parse_sql_args accepts a call without values or limit.
        if (required) schema["required"] = Json::array({"sql"});
        return schema;
    };
    std::vector<ConnectorTool> tools;
    tools.push_back(ConnectorTool{
        std::string(schema_name), "Read a database",
        "List the tables and views of the database with their columns (name, type, nullable, primary key). "
        "Use it to learn the structure before writing SQL.",
        schema_of(Json::object(), false), ToolAccess::Read});
    tools.push_back(ConnectorTool{std::string(query_name), "Read a database", std::string(query_description),
                                  schema_of(Json{{"sql", sql}, {"params", params}, {"limit", limit}}, true),
                                  ToolAccess::Read});
    tools.push_back(
        ConnectorTool{std::string(execute_name), "Change a database", std::string(execute_description),
                      schema_of(Json{{"sql", sql}, {"params", params}}, true), ToolAccess::Change});
    return tools;
}

std::string describe_sql_call(std::string_view label, std::string_view tool, const Json& arguments) {
    // The wording depends on the end of the tool's name alone, so names given to
    // sql_tool_definitions need the endings "_schema" and "_execute" to be described rightly. Any
    // other name reads as a read.
    if (tool.ends_with("_schema")) return fmt::format("Read the structure of the {} database.", label);
    const std::string_view verb = tool.ends_with("_execute") ? "Change" : "Read";
    auto [sql, sql_cut] = cut_chars(text_member(arguments, "sql"), kSqlShown);
    std::string values;
    if (arguments.is_object()) {
        auto params = arguments.find("params");
        if (params != arguments.end() && params->is_array() && !params->empty()) {
            // The count in the text below is that of the whole array, even when the values shown
            // are cut.
            auto [shown, cut] = cut_chars(to_json_text(*params), kValuesShown);
            values = fmt::format("\n\nwith {} value(s): {}{}", params->size(), shown, cut ? "…" : "");
        }
    }
    return fmt::format("{} the {} database:\n\n{}{}{}", verb, label, sql, sql_cut ? "\n…" : "", values);
}

std::expected<SqlArgs, std::string> parse_sql_args(const Json& arguments) {
    // Stands in for absent members, so that a missing argument and an explicit null are handled
    // alike. It is declared outside the lambda because the lambda returns references to it.
    const Json none;
    auto member = [&](std::string_view key) -> const Json& {
        if (!arguments.is_object()) return none;
        auto found = arguments.find(key);
        return found == arguments.end() ? none : *found;
    };
    const Json& sql = member("sql");
    if (!sql.is_string()) return std::unexpected(std::string("Missing string argument `sql`."));
    SqlArgs args;
    // Trimming comes before the emptiness test, so a statement of only semicolons is refused as
    // empty.
    args.sql = std::string(trim_statement(sql.get_ref<const std::string&>()));
    if (args.sql.empty()) return std::unexpected(std::string("`sql` is empty."));
    const Json& params = member("params");
    if (params.is_array()) {
        args.params.assign(params.begin(), params.end());
    } else if (!params.is_null()) {
        return std::unexpected(std::string("`params` must be an array."));
    }
    const Json& limit = member("limit");
    // A missing, negative, fractional or text limit is not an error; the limit then stays as
    // SqlArgs sets it.
    if (limit.is_number_unsigned() || (limit.is_number_integer() && limit.get<std::int64_t>() >= 0)) {
        const auto n = limit.get<std::uint64_t>();
        // 0 is raised to 1 and anything above kMaxRowLimit is lowered to it. The comparison is
        // made on 64 bits, before the cast to size_t.
        args.limit = n == 0 ? 1 : n > kMaxRowLimit ? kMaxRowLimit : static_cast<std::size_t>(n);
    }
    return args;
}

// Skips leading white space and comments, then compares the first word with the keywords, which
// must be given in lower case. For "-- note", a line break and "SELECT 1" that word is "select".
// What follows the word is not looked at.
std::expected<void, std::string> check_read_statement(std::string_view sql,
                                                      std::span<const std::string_view> keywords) {
    std::size_t i = 0;
    while (i < sql.size()) {
        if (sql.substr(i, 2) == "--") {
            const std::size_t end = sql.find('\n', i);
            // A comment that is never closed uses up the rest of the text, which leaves the
            // keyword empty.
            i = end == std::string_view::npos ? sql.size() : end + 1;
        } else if (sql.substr(i, 2) == "/*") {
            const std::size_t end = sql.find("*/", i + 2);
            i = end == std::string_view::npos ? sql.size() : end + 2;
        } else {
            std::size_t next = i;
            // Leaves `i` at the start of this character, where the keyword begins.
            if (!is_white_space(static_cast<char32_t>(next_char(sql, next)))) break;
            i = next;
        }
    }
    std::string keyword;
    while (i < sql.size()) {
        std::size_t next = i;
        const UChar32 c = next_char(sql, next);
        if (!keyword_char(c)) break;
        // Copies the character byte by byte and lowers only ASCII capitals, so the bytes of other
        // letters stay intact.
        for (std::size_t k = i; k < next; ++k) {
            const char b = sql[k];
            keyword += (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
        }
        i = next;
    }
    for (std::string_view word : keywords)
        if (word == keyword) return {};
    std::string names;
    for (std::string_view word : keywords) {
        if (!names.empty()) names += ", ";
        for (char c : word) names += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    }
    return std::unexpected(
        fmt::format("`query` only runs reads ({}). To change data or structure use `execute`.", names));
}

RowCollector::RowCollector(std::vector<std::string> columns, std::optional<std::vector<Json>> origins,
                           std::size_t limit)
    : columns_(std::move(columns)), origins_(std::move(origins)), limit_(limit) {}

bool RowCollector::push_row(std::vector<Json> cells) {
    // Both limits are tested before a row is added. The row that crosses the byte cap is therefore
    // kept and the next one refused, and a result of exactly `limit_` rows is marked truncated
    // only if one more is offered.
    if (rows_.size() >= limit_ || bytes_ > kResultByteCap) {
        truncated_ = true;
        return false;
    }
    Json row = Json::object();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // A cell beyond the named columns is called by its position, counted from 1: the third
        // becomes "column3".
        const std::string first = i < columns_.size() ? columns_[i] : fmt::format("column{}", i + 1);
        std::string key = first;
        // An object holds a key once, so without a new name the second of two equal columns would
        // be lost. Two columns "id" become "id" and "id_2".
        for (std::size_t k = 2; row.contains(key); ++k) key = fmt::format("{}_{}", first, k);
        // Measured before the cell is moved away on the next line. Punctuation is not counted, so
        // the sum is somewhat below the size of the final text.
        bytes_ += key.size() + to_json_text(cells[i]).size();
        row.emplace(std::move(key), std::move(cells[i]));
    }
    rows_.push_back(std::move(row));
    return true;
}

Json RowCollector::result() && {
    Json result = Json::object();
    // These are the names as given, so repeated columns appear here without the suffix that their
    // row keys carry.
    result["columns"] = columns_;
    // Origins are matched to columns by position, so a list of another length is left out.
    if (origins_ && origins_->size() == columns_.size()) result["origins"] = std::move(*origins_);
    result["row_count"] = rows_.size();
    result["rows"] = std::move(rows_);
    result["truncated"] = truncated_;
    return result;
}

Json sql_result(RowCollector collector) {
    return std::move(collector).result();
}

Json schema_from_rows(std::span<const Json> rows) {
    Json tables = Json::array();
    auto text_or_null = [](const Json& row, std::string_view key) -> Json {
        auto found = row.find(key);
        return found != row.end() && found->is_string() ? *found : Json();
    };
    auto value_or_null = [](const Json& row, std::string_view key) -> Json {
        auto found = row.find(key);
        return found != row.end() ? *found : Json();
    };
    for (const Json& row : rows) {
        if (!row.is_object()) continue;
        const Json schema = text_or_null(row, "schema_name");
        const Json name = text_or_null(row, "table_name");
        // Compares with the last table only, so the rows must come grouped by table; one that
        // returns after another table is listed a second time. A row without a table name starts a
        // new entry each time.
        const bool same = !tables.empty() && name.is_string() && tables.back()["name"] == name &&
                          tables.back()["schema"] == schema;
        if (!same) {
            const Json type = text_or_null(row, "table_type");
            tables.push_back(Json{{"schema", schema},
                                  {"name", name.is_string() ? name : Json("")},
                                  {"type", type.is_string() ? type : Json("TABLE")},
                                  {"columns", Json::array()}});
        }
        const Json pk = value_or_null(row, "is_pk");
        // The flag may arrive as a boolean or as a number. Only true and 1 count, so the text "1"
        // or a missing flag means no primary key.
        const bool primary = (pk.is_boolean() && pk.get<bool>()) ||
                             (pk.is_number_integer() && pk.get<std::int64_t>() == 1) ||
                             (pk.is_number_unsigned() && pk.get<std::uint64_t>() == 1);
        // Only the exact text "YES" makes a column nullable; a missing or null value gives false.
        tables.back()["columns"].push_back(Json{{"name", value_or_null(row, "column_name")},
                                                {"type", value_or_null(row, "data_type")},
                                                {"nullable", value_or_null(row, "is_nullable") == "YES"},
                                                {"primary_key", primary}});
    }
    return Json{{"tables", std::move(tables)}};
}

FieldDef sql_field(std::string key, std::string label, FieldKind kind, bool required,
                   std::string default_value, std::string placeholder, std::string help,
                   std::vector<std::string> options) {
    FieldDef def;
    def.key = std::move(key);
    def.label = std::move(label);
    def.kind = kind;
    def.required = required;
    def.default_value = std::move(default_value);
    def.placeholder = std::move(placeholder);
    def.help = std::move(help);
    def.options = std::move(options);
    return def;
}

const ConnectorDescriptor& sql_descriptor(std::string_view id) {
    for (const ConnectorDescriptor& d : mail_and_sql_descriptors())
        if (d.id == id) return d;
    // There is no descriptor to refer to for an unknown id, so the program ends; callers must pass
    // an id from the list.
    std::abort();
}

std::vector<FieldDef> sql_privacy_fields() {
    std::vector<FieldDef> fields(3);
    fields[0].key = "privacy";
    fields[0].label = "Privacy (what the AI model sees)";
    fields[0].default_value = "off";
    fields[0].kind = FieldKind::Select;
    // field_value_error compares a submitted choice with these exactly, so a renamed option would
    // make the old stored name fail when it is submitted again.
    fields[0].options = {"off", "pseudonymize", "private"};
    // Says what is not hidden as plainly as what is: nobody should believe free text is masked wholesale.
    fields[0].help =
        "off: query results reach the model as they are. pseudonymize: names, emails, phone and tax numbers, "
        "IBANs, addresses and notes are replaced by placeholders before results reach the model. private: "
        "the model sees the structure and summaries, never rows. Apps on screen always show the real data. "
        "With privacy on, in everything else sent to a remote model (your messages, files, web pages) only "
        "these are masked: e-mail addresses (also with accented or non-Latin letters, and quoted names), "
        "phone numbers written with +, IBANs (in capitals or small letters, with or without spaces), card "
        "numbers of 13 to 19 digits (together or grouped with spaces, dashes, dots or slashes, also in "
        "full-width digits), 9-digit national numbers, and values that protected results already replaced "
        "(also with other capitals, accents, apostrophes, spaces or dashes). Not masked there: other names, "
        "street addresses, phone numbers without +, other ID numbers, dates of birth and any other personal "
        "data.";
    fields[1].key = "privacy_protect";
    fields[1].label = "Always protect columns";
    fields[1].placeholder = "salary; customers.notes";
    fields[1].help =
        "With privacy on: more columns to protect, as column or table.column, separated by semicolons.";
    fields[2].key = "privacy_allow";
    fields[2].label = "Never protect columns";
    fields[2].placeholder = "products.name";
    fields[2].help = "With privacy on: columns that look personal but are not.";
    return fields;
}

SecretText::SecretText(SecretText&& other) noexcept : text_(std::move(other.text_)) {
    // Moving a short string usually copies its characters, so the source is passed to wipe as
    // well.
    wipe(other.text_);
}

SecretText& SecretText::operator=(SecretText&& other) noexcept {
    // Without this test, moving an object onto itself would wipe its own text.
    if (this != &other) {
        // Has to come before the assignment, which gives up the old buffer.
        wipe(text_);
        text_ = std::move(other.text_);
        wipe(other.text_);
    }
    return *this;
}

SecretText::~SecretText() {
    wipe(text_);
}

std::string postgres_error_text(const PgClientError& error) {
    // The server's own message wins, and kind and cause are used only without one. Message "a"
    // with detail "b" gives "a (b)"; kind "c" with cause "d" gives "c: d".
    if (error.server) {
        if (error.detail) return fmt::format("{} ({})", *error.server, *error.detail);
        return *error.server;
    }
    if (error.cause) return fmt::format("{}: {}", error.kind, *error.cause);
    return error.kind;
}

std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::uint16_t fallback) {
    text = trim_white(text);
    // Only a blank text gives the fallback. A lone "+" gets past this test and is refused at the
    // end because no digit followed.
    if (text.empty()) return fallback;
    if (text.front() == '+') text.remove_prefix(1);
    std::uint32_t port = 0;
    bool any = false;
    for (char c : text) {
        if (c < '0' || c > '9') return std::unexpected(std::string("The port must be a number."));
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the next step is at most 65535 * 10 + 9, which fits 32
        // bits. 65535 passes and 65536 is refused.
        if (port > 65535) return std::unexpected(std::string("The port must be a number."));
        any = true;
    }
    if (!any) return std::unexpected(std::string("The port must be a number."));
    return static_cast<std::uint16_t>(port);
}

std::string sqlserver_error_text(std::string_view client_text) {
    return std::string(client_text);
}

}  // namespace brelin
