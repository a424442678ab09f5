/*
 * Turns the text of a manifest into plain records, or into one error message. Both entry points
 * first bound the nesting, then let toml++ parse, then hand the root table to read_record with a
 * list of key rules. Each rule's reader writes into the record being filled and may open a nested
 * record the same way, so the first failure travels back up unchanged with its place.
 * parse_manifest keeps just the message, while read_mcp_document adds the line and column and
 * quotes the line. A key that is absent leaves the record's default as it was.
 */
#include "core/connectors/plugin/discover.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <sstream>

#include "base/quote.hpp"
#include "core/toml_depth.hpp"

namespace brelin {

namespace {

// Why a record could not be read, and where in the document when the reader knows it.
struct RecordError {
    std::string message;
    // Empty when the node carries no position; the message is then given without one unless a
    // caller supplies it.
    std::optional<toml::source_position> at;
};

using RecordResult = std::expected<void, RecordError>;

// One key of a record: its name, whether it must be present, and how its value is read.
struct RecordKey {
    // The order of a rule list shows in the messages: it is the order of the names after
    // \"expected one of\", and it decides which of several missing keys is reported.
    std::string_view key;
    bool required = false;
    // The reader usually captures its target by reference, so a rule list must not outlive the
    // record it fills.
    std::function<RecordResult(const toml::node&)> read;
};

std::optional<toml::source_position> place_of(const toml::node& node) {
    const toml::source_position begin = node.source().begin;
    if (begin.line == 0) return std::nullopt;
    return begin;
}

// Names the value for an \"invalid type\" message. Scalars show their content, as in \"integer
// `5`\", while tables and arrays are named by kind alone, which keeps the message short.
std::string found_text(const toml::node& node) {
    if (const auto* text = node.as_string()) return "string " + debug_quote(text->get());
    if (const auto* number = node.as_integer()) return fmt::format("integer `{}`", number->get());
    if (const auto* number = node.as_floating_point())
        return fmt::format("floating point `{}`", number->get());
    if (const auto* flag = node.as_boolean())
        return fmt::format("boolean `{}`", flag->get() ? "true" : "false");
    if (node.is_table()) return "map";
    if (node.is_array()) return "sequence";
    // What is left are TOML's date, time and date-time kinds, which share one name here.
    return "date-time";
}

std::string expected_keys(std::span<const RecordKey> keys) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", keys[i].key);
    return out;
}

// `due` completes the sentence: the integer 5 with \"a string\" gives \"invalid type: integer `5`,
// expected a string\".
RecordError invalid_type(const toml::node& node, std::string_view due) {
    return RecordError{fmt::format("invalid type: {}, expected {}", found_text(node), due), place_of(node)};
}

// Checks one table against its rules and lets each rule store its value. Values are written as
// they are read, so after a failure the target may be half filled and the caller must drop it.
RecordResult read_record(const toml::table& table, std::span<const RecordKey> keys) {
    // Document order: toml++ keeps a table's keys sorted by name.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
    // Sorting by place makes the first mistake in the text the one reported. Entries with equal
    // places keep their order by name, so the result is the same on each run.
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    // One flag per rule, at the rule's own index, so the second loop can tell which required keys
    // never came.
    std::vector<bool> present(keys.size(), false);
    for (const auto& [key, node] : entries) {
        auto rule = std::ranges::find(keys, key, &RecordKey::key);
        // The place given is that of the key's value, since the entries hold value nodes.
        if (rule == keys.end())
            return std::unexpected(RecordError{
                fmt::format("unknown field `{}`, expected {}", key, expected_keys(keys)), place_of(*node)});
        present[static_cast<std::size_t>(rule - keys.begin())] = true;
        // Stops at the first bad value; later keys are not looked at.
        if (auto read = rule->read(*node); !read) return read;
    }
    // Runs after all present keys were accepted, so a misspelt required key is reported as an
    // unknown field and not as a missing one. The place is that of the table, as an absent key has
    // none.
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].required && !present[i])
            return std::unexpected(
                RecordError{fmt::format("missing field `{}`", keys[i].key), place_of(table)});
    return {};
}

// The same for a value that should be a table. The struct name serves the message alone: a string
// \"x\" where a field belongs gives \"expected struct FieldRaw\".
RecordResult read_record_node(const toml::node& node, std::string_view struct_name,
                              std::span<const RecordKey> keys) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name)));
    return read_record(*table, keys);
}

RecordResult read_text(const toml::node& node, std::string& out) {
    // There is no conversion between kinds: `version = 2` fails, `version = \"2\"` passes.
    const auto* text = node.as_string();
    if (!text) return std::unexpected(invalid_type(node, "a string"));
    out = text->get();
    return {};
}

RecordResult read_flag(const toml::node& node, bool& out) {
    const auto* flag = node.as_boolean();
    if (!flag) return std::unexpected(invalid_type(node, "a boolean"));
    out = flag->get();
    return {};
}

// Runs the element reader over the items in order and stops at the first failure. An empty array
// succeeds without a call, so a required key such as `tools` is satisfied by `[]` here.
RecordResult read_array(const toml::node& node,
                        const std::function<RecordResult(const toml::node&)>& element) {
    const toml::array* array = node.as_array();
    if (!array) return std::unexpected(invalid_type(node, "a sequence"));
    for (const toml::node& item : *array)
        if (auto read = element(item); !read) return read;
    return {};
}

RecordResult read_texts(const toml::node& node, std::vector<std::string>& out) {
    // Collected aside and moved over at the end, so a failure halfway leaves the caller's list
    // untouched.
    std::vector<std::string> texts;
    auto read = read_array(node, [&texts](const toml::node& item) -> RecordResult {
        std::string text;
        if (auto one = read_text(item, text); !one) return one;
        texts.push_back(std::move(text));
        return {};
    });
    if (!read) return read;
    out = std::move(texts);
    return {};
}

// Reads a table with free key names, such as headers or env, where each value must be a string. No
// key is unknown here, so read_record does not fit.
RecordResult read_text_table(const toml::node& node, std::map<std::string, std::string>& out) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, value] : *table) entries.emplace_back(std::string(key.str()), &value);
    // The order matters for errors alone. With `{ b = 1, a = 2 }` the message speaks of the
    // integer 1, which comes first in the text, although toml++ lists `a` first.
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    // The finished map is ordered by name, so the order in the text is gone from here on.
    std::map<std::string, std::string> read;
    for (auto& [key, value] : entries) {
        std::string text;
        if (auto one = read_text(*value, text); !one) return one;
        read.insert_or_assign(std::move(key), std::move(text));
    }
    out = std::move(read);
    return {};
}

RecordResult read_field_raw(const toml::node& node, FieldRaw& out) {
    // An absent optional key never calls its reader, so `kind` stays \"text\" and `required` stays
    // false, as FieldRaw sets them. Whether `kind` is a known word is not checked here.
    const RecordKey keys[] = {
        {"key", true, [&out](const toml::node& n) { return read_text(n, out.key); }},
        {"label", true, [&out](const toml::node& n) { return read_text(n, out.label); }},
        {"kind", false, [&out](const toml::node& n) { return read_text(n, out.kind); }},
        {"required", false, [&out](const toml::node& n) { return read_flag(n, out.required); }},
        {"default", false, [&out](const toml::node& n) { return read_text(n, out.default_value); }},
        {"placeholder", false, [&out](const toml::node& n) { return read_text(n, out.placeholder); }},
        {"help", false, [&out](const toml::node& n) { return read_text(n, out.help); }},
        {"options", false, [&out](const toml::node& n) { return read_texts(n, out.options); }},
    };
    return read_record_node(node, "FieldRaw", keys);
}

// A body: any value, kept with its kind. The depth is bounded before parsing; the guard here only keeps a
// walk finite whatever the reader let through.
RecordResult read_toml_value(const toml::node& node, TomlValue& out, int depth = 0) {
    // The depth starts at 0 for the body itself and grows by one per array or table, so values
    // down to depth 100 are read and one at 101 is refused.
    if (depth > kMaxManifestNesting)
        return std::unexpected(RecordError{"the body is nested too deeply", place_of(node)});
    if (const auto* text = node.as_string()) {
        // The kind says which member holds the value; the others keep their defaults. An integer
        // and a float are kept apart, so 1 and 1.0 remain different.
        out.kind = TomlValue::Kind::String;
        out.text = text->get();
    } else if (const auto* number = node.as_integer()) {
        out.kind = TomlValue::Kind::Integer;
        out.integer = number->get();
    } else if (const auto* real = node.as_floating_point()) {
        out.kind = TomlValue::Kind::Float;
        out.number = real->get();
    } else if (const auto* flag = node.as_boolean()) {
        out.kind = TomlValue::Kind::Boolean;
        out.flag = flag->get();
    } else if (const toml::array* array = node.as_array()) {
        out.kind = TomlValue::Kind::Array;
        // Items of different kinds may stand in one array, since each is read on its own and
        // carries its own kind.
        for (const toml::node& item : *array) {
            TomlValue value;
            if (auto one = read_toml_value(item, value, depth + 1); !one) return one;
            out.items.push_back(std::move(value));
        }
    } else if (const toml::table* table = node.as_table()) {
        out.kind = TomlValue::Kind::Table;
        for (const auto& [key, item] : *table) {  // toml++ keeps keys sorted
            TomlValue value;
            if (auto one = read_toml_value(item, value, depth + 1); !one) return one;
            // Keys within one TOML table are unique, a repeat being a syntax error, so members
            // holds no name twice.
            out.members.emplace_back(std::string(key.str()), std::move(value));
        }
    } else {
        out.kind = TomlValue::Kind::DateTime;
        // toml++ streams dates and times in TOML's own form, such as 1979-05-27, so the text can
        // be used without knowing which of the three kinds it was.
        std::ostringstream written;
        if (const auto* date = node.as_date())
            written << date->get();
        else if (const auto* time = node.as_time())
            written << time->get();
        else if (const auto* both = node.as_date_time())
            written << both->get();
        out.text = written.str();
    }
    return {};
}

// Reads an array of tables, each into a fresh Record with its defaults, so nothing carries over
// from one item to the next.
template <typename Record, typename ReadOne>
RecordResult read_records(const toml::node& node, std::vector<Record>& out, const ReadOne& read_one) {
    // The caller's list is replaced only when all items were read, and it is replaced whole, not
    // added to.
    std::vector<Record> records;
    auto read = read_array(node, [&](const toml::node& item) -> RecordResult {
        Record record;
        if (auto one = read_one(item, record); !one) return one;
        records.push_back(std::move(record));
        return {};
    });
    if (!read) return read;
    out = std::move(records);
    return {};
}

RecordResult read_http_raw(const toml::node& node, HttpRaw& out) {
    // `url` is the one key a request must have; without the others it is a GET with no query,
    // headers or body, and with an empty result path.
    const RecordKey keys[] = {
        {"method", false, [&out](const toml::node& n) { return read_text(n, out.method); }},
        {"url", true, [&out](const toml::node& n) { return read_text(n, out.url); }},
        {"query", false, [&out](const toml::node& n) { return read_text_table(n, out.query); }},
        {"headers", false, [&out](const toml::node& n) { return read_text_table(n, out.headers); }},
        {"body", false,
         [&out](const toml::node& n) -> RecordResult {
             // Moved into the optional only after a full read, so a body that is set is a complete
             // one, and no body stays distinct from an empty string or table.
             TomlValue body;
             if (auto read = read_toml_value(n, body); !read) return read;
             out.body = std::move(body);
             return {};
         }},
        {"body_format", false, [&out](const toml::node& n) { return read_text(n, out.body_format); }},
        {"result_path", false, [&out](const toml::node& n) { return read_text(n, out.result_path); }},
    };
    return read_record_node(node, "HttpRaw", keys);
}

RecordResult read_param_raw(const toml::node& node, ParamRaw& out) {
    // The words in `type` and `enum` are taken as written; only their TOML kinds are tested, so an
    // unheard-of type name passes this point.
    const RecordKey keys[] = {
        {"name", true, [&out](const toml::node& n) { return read_text(n, out.name); }},
        {"type", false, [&out](const toml::node& n) { return read_text(n, out.type); }},
        {"description", false, [&out](const toml::node& n) { return read_text(n, out.description); }},
        {"required", false, [&out](const toml::node& n) { return read_flag(n, out.required); }},
        {"enum", false, [&out](const toml::node& n) { return read_texts(n, out.enum_values); }},
    };
    return read_record_node(node, "ParamRaw", keys);
}

RecordResult read_tool_raw(const toml::node& node, ToolRaw& out) {
    // `params` and `http` nest further rule lists. A missing `url` inside `http` therefore
    // surfaces as \"missing field `url`\", without the tool's name in the message.
    const RecordKey keys[] = {
        {"name", true, [&out](const toml::node& n) { return read_text(n, out.name); }},
        {"title", true, [&out](const toml::node& n) { return read_text(n, out.title); }},
        {"description", true, [&out](const toml::node& n) { return read_text(n, out.description); }},
        {"access", false, [&out](const toml::node& n) { return read_text(n, out.access); }},
        {"params", false,
         [&out](const toml::node& n) { return read_records(n, out.params, read_param_raw); }},
        {"http", true, [&out](const toml::node& n) { return read_http_raw(n, out.http); }},
    };
    return read_record_node(node, "ToolRaw", keys);
}

// Builds the message with the offending line quoted between bars. The text must be the very one
// that was parsed, since the position is looked up in it again.
std::string describe_record_error(std::string_view text, const RecordError& error) {
    if (!error.at) return error.message;
    const std::size_t line_number = error.at->line;
    std::size_t start = 0;
    for (std::size_t line = 1; line < line_number && start != std::string_view::npos; ++line) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    std::string_view line_text;
    // A start equal to the size is allowed: it is the empty line after a final newline. Beyond the
    // size, substr would throw.
    if (start != std::string_view::npos && start <= text.size()) {
        line_text = text.substr(start);
        line_text = line_text.substr(0, line_text.find('\n'));
        // The cut was made at the newline, so a file with CRLF endings would otherwise leave a
        // carriage return in the message.
        if (line_text.ends_with('\r')) line_text.remove_suffix(1);
    }
    const std::string number = std::to_string(line_number);
    const std::string gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} |\n{}", line_number,
                       error.at->column, gutter, number, line_text, gutter, error.message);
}

}  // namespace

std::expected<McpRaw, std::string> read_mcp_document(std::string_view text) {
    // Must come before the parse, because toml++ recurses with the nesting and a very deep text
    // could use up the stack.
    if (toml_nests_deeper(text, kMaxManifestNesting))
        return std::unexpected(
            fmt::format("mcp.toml: tables and arrays nest more than {} levels deep", kMaxManifestNesting));
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        const auto& at = error.source().begin;
        RecordError failure{std::string(error.description()), std::nullopt};
        if (at.line > 0) failure.at = at;
        return std::unexpected("mcp.toml: " + describe_record_error(text, failure));
    }
    McpRaw raw;
    const RecordKey keys[] = {
        {"id", true, [&](const toml::node& n) { return read_text(n, raw.id); }},
        {"name", true, [&](const toml::node& n) { return read_text(n, raw.name); }},
        {"description", true, [&](const toml::node& n) { return read_text(n, raw.description); }},
        {"version", false, [&](const toml::node& n) { return read_text(n, raw.version); }},
        {"publisher", false, [&](const toml::node& n) { return read_text(n, raw.publisher); }},
        {"guide", false, [&](const toml::node& n) { return read_text(n, raw.guide); }},
        {"command", true, [&](const toml::node& n) { return read_text(n, raw.command); }},
        {"args", false, [&](const toml::node& n) { return read_texts(n, raw.args); }},
        {"env", false, [&](const toml::node& n) { return read_text_table(n, raw.env); }},
        {"fields", false, [&](const toml::node& n) { return read_records(n, raw.fields, read_field_raw); }},
    };
    // The rules write straight into raw, which is returned only on success, so a half-filled
    // record does not get out.
    if (auto read = read_record(root, keys); !read) {
        RecordError failure = std::move(read.error());
        // A failure without a place is pinned to the start of the document, so each shape error
        // has the same layout with a line and column.
        if (!failure.at) failure.at = toml::source_position{1, 1};
        return std::unexpected("mcp.toml: " + describe_record_error(text, failure));
    }
    return raw;
}

bool is_identifier(std::string_view text, std::size_t max, bool underscores) {
    if (text.empty() || text.size() > max) return false;
    // Testing the first character apart keeps out names such as `2fa` and `_a`, whose characters
    // might pass the loop below.
    if (text[0] < 'a' || text[0] > 'z') return false;
    // Plain range comparisons do not depend on the locale, and bytes of non-ASCII letters fall
    // outside both ranges.
    return std::ranges::all_of(text, [underscores](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (underscores && c == '_');
    });
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
    if (toml_nests_deeper(text, kMaxManifestNesting))
        return std::unexpected(fmt::format("connector.toml: tables and arrays nest more than {} levels deep",
                                           kMaxManifestNesting));
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        // The position is left out on purpose of the message format; the description alone follows
        // the file name.
        return std::unexpected("connector.toml: " + std::string(error.description()));
    }
    Manifest raw;
    const RecordKey keys[] = {
        {"id", true, [&](const toml::node& n) { return read_text(n, raw.id); }},
        {"name", true, [&](const toml::node& n) { return read_text(n, raw.name); }},
        {"description", true, [&](const toml::node& n) { return read_text(n, raw.description); }},
        {"version", false, [&](const toml::node& n) { return read_text(n, raw.version); }},
        {"publisher", false, [&](const toml::node& n) { return read_text(n, raw.publisher); }},
        {"guide", true, [&](const toml::node& n) { return read_text(n, raw.guide); }},
        {"allowed_hosts", true, [&](const toml::node& n) { return read_texts(n, raw.allowed_hosts); }},
        {"fields", false, [&](const toml::node& n) { return read_records(n, raw.fields, read_field_raw); }},
        {"tools", true, [&](const toml::node& n) { return read_records(n, raw.tools, read_tool_raw); }},
        {"test", false,
         [&](const toml::node& n) -> RecordResult {
             // Read aside first, so raw.test is set only by a complete request; without the key it
             // stays empty, which PluginConnector::test takes as having no test.
             HttpRaw test;
             if (auto read = read_http_raw(n, test); !read) return read;
             raw.test = std::move(test);
             return {};
         }},
    };
    // Takes the message and drops the place, unlike read_mcp_document, which quotes the line.
    if (auto read = read_record(root, keys); !read)
        return std::unexpected("connector.toml: " + read.error().message);
    return raw;
}

}  // namespace brelin
