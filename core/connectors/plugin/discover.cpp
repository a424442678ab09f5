#include "core/connectors/plugin/discover.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>

namespace brelin {

namespace {

// Why a record could not be read, and where in the document when the reader knows it.
struct RecordError {
    std::string message;
    std::optional<toml::source_position> at;
};

using RecordResult = std::expected<void, RecordError>;

// One key of a record: its name, whether it must be present, and how its value is read.
struct RecordKey {
    std::string_view key;
    bool required = false;
    std::function<RecordResult(const toml::node&)> read;
};

std::optional<toml::source_position> place_of(const toml::node& node) {
    const toml::source_position begin = node.source().begin;
    if (begin.line == 0) return std::nullopt;
    return begin;
}

// A string as a debug print shows it: in double quotes, with backslash escapes.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                else
                    out += c;
        }
    }
    return out + "\"";
}

std::string found_text(const toml::node& node) {
    if (const auto* text = node.as_string()) return "string " + quoted(text->get());
    if (const auto* number = node.as_integer()) return fmt::format("integer `{}`", number->get());
    if (const auto* number = node.as_floating_point())
        return fmt::format("floating point `{}`", number->get());
    if (const auto* flag = node.as_boolean())
        return fmt::format("boolean `{}`", flag->get() ? "true" : "false");
    if (node.is_table()) return "map";
    if (node.is_array()) return "sequence";
    return "date-time";
}

std::string expected_keys(std::span<const RecordKey> keys) {
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", keys[i].key);
    return out;
}

RecordError invalid_type(const toml::node& node, std::string_view due) {
    return RecordError{fmt::format("invalid type: {}, expected {}", found_text(node), due), place_of(node)};
}

RecordResult read_record(const toml::table& table, std::span<const RecordKey> keys) {
    // Document order: toml++ keeps a table's keys sorted by name.
    std::vector<std::pair<std::string_view, const toml::node*>> entries;
    for (const auto& [key, node] : table) entries.emplace_back(key.str(), &node);
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    std::vector<bool> present(keys.size(), false);
    for (const auto& [key, node] : entries) {
        auto rule = std::ranges::find(keys, key, &RecordKey::key);
        if (rule == keys.end())
            return std::unexpected(RecordError{
                fmt::format("unknown field `{}`, expected {}", key, expected_keys(keys)), place_of(*node)});
        present[static_cast<std::size_t>(rule - keys.begin())] = true;
        if (auto read = rule->read(*node); !read) return read;
    }
    for (std::size_t i = 0; i < keys.size(); ++i)
        if (keys[i].required && !present[i])
            return std::unexpected(
                RecordError{fmt::format("missing field `{}`", keys[i].key), place_of(table)});
    return {};
}

RecordResult read_record_node(const toml::node& node, std::string_view struct_name,
                              std::span<const RecordKey> keys) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name)));
    return read_record(*table, keys);
}

RecordResult read_text(const toml::node& node, std::string& out) {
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

RecordResult read_array(const toml::node& node,
                        const std::function<RecordResult(const toml::node&)>& element) {
    const toml::array* array = node.as_array();
    if (!array) return std::unexpected(invalid_type(node, "a sequence"));
    for (const toml::node& item : *array)
        if (auto read = element(item); !read) return read;
    return {};
}

RecordResult read_texts(const toml::node& node, std::vector<std::string>& out) {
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

RecordResult read_text_table(const toml::node& node, std::map<std::string, std::string>& out) {
    const toml::table* table = node.as_table();
    if (!table) return std::unexpected(invalid_type(node, "a map"));
    std::vector<std::pair<std::string, const toml::node*>> entries;
    for (const auto& [key, value] : *table) entries.emplace_back(std::string(key.str()), &value);
    std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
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

RecordResult read_field_raws(const toml::node& node, std::vector<FieldRaw>& out) {
    std::vector<FieldRaw> fields;
    auto read = read_array(node, [&fields](const toml::node& item) -> RecordResult {
        FieldRaw field;
        if (auto one = read_field_raw(item, field); !one) return one;
        fields.push_back(std::move(field));
        return {};
    });
    if (!read) return read;
    out = std::move(fields);
    return {};
}

std::string describe_record_error(std::string_view text, const RecordError& error) {
    if (!error.at) return error.message;
    const std::size_t line_number = error.at->line;
    std::size_t start = 0;
    for (std::size_t line = 1; line < line_number && start != std::string_view::npos; ++line) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    std::string_view line_text;
    if (start != std::string_view::npos && start <= text.size()) {
        line_text = text.substr(start);
        line_text = line_text.substr(0, line_text.find('\n'));
        if (line_text.ends_with('\r')) line_text.remove_suffix(1);
    }
    const std::string number = std::to_string(line_number);
    const std::string gutter(number.size(), ' ');
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} |\n{}", line_number,
                       error.at->column, gutter, number, line_text, gutter, error.message);
}

}  // namespace

std::expected<McpRaw, std::string> read_mcp_document(std::string_view text) {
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
        {"fields", false, [&](const toml::node& n) { return read_field_raws(n, raw.fields); }},
    };
    if (auto read = read_record(root, keys); !read) {
        RecordError failure = std::move(read.error());
        if (!failure.at) failure.at = toml::source_position{1, 1};
        return std::unexpected("mcp.toml: " + describe_record_error(text, failure));
    }
    return raw;
}

}  // namespace brelin
