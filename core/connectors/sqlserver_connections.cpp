/*
 * Turns the flat text settings of one connector into a list of named SQL Server connections, then
 * checks, selects and describes them. The settings themselves form the first, main connection, and
 * a JSON list under "connections" adds the others. Lookup, checking and the note all go through
 * `parse_sqlserver_connections`, so they agree on names and order. Passwords of the others stay
 * out of that list: they sit in a separate JSON object keyed by connection id, which is joined in
 * while parsing. Saving merges changes into that object, and a marked entry in it can later become
 * the main password.
 */
#include "core/connectors/sqlserver_connections.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/connectors/sql.hpp"

namespace brelin {

namespace {

constexpr std::string_view kListError = "Other connections must be a JSON list of connections.";

// A missing key and a value of white space both come back empty, so callers have one test for "not
// filled in".
std::string trimmed(const ConnectorValues& values, std::string_view key) {
    auto found = values.find(key);
    return found == values.end() ? std::string() : std::string(trim_white(found->second));
}

// An unnamed connection goes by its database, so the result is empty only when both are blank.
std::string connection_name(const ConnectorValues& values) {
    std::string name = trimmed(values, "name");
    return name.empty() ? trimmed(values, "database") : name;
}

// Same length, ASCII letters without regard to case, every other character exactly.
bool same_name(std::string_view a, std::string_view b) {
    // Equal lengths are needed before the loop indexes `b` with positions of `a`. "Sales" matches
    // "SALES", but letters outside ASCII must agree byte for byte.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A JSON object stored as text, or none.
std::optional<Json> stored_object(const ConnectorValues& values, std::string_view key) {
    const std::string text = trimmed(values, key);
    if (text.empty()) return std::nullopt;
    auto parsed = parse_json(text);
    // Text that doesn't parse counts as nothing stored rather than as an error, so parsing the
    // connections carries on without passwords.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    return std::move(*parsed);
}

// Gives the first broken rule as a lower-case fragment without a full stop, because
// `check_sqlserver_settings` either capitalises it or puts it after the connection's name. Only
// the other connections must fill in host and database.
std::optional<std::string> rule_message(const ConnectorValues& values, bool main) {
    if (main && values.empty()) return std::string("fill in the user, or sign in with windows");
    if (!main && (trimmed(values, "host").empty() || trimmed(values, "database").empty()))
        return std::string("fill in the server and the database");
    if (const std::string port = trimmed(values, "port"); !port.empty() && !parse_port(port, 1433))
        return std::string("the port must be a number");
    const std::string auth = trimmed(values, "auth");
    if (!auth.empty() && auth != "sql" && auth != "windows")
        return std::string("sign in with sql or windows");
    const std::string encryption = trimmed(values, "encryption");
    if (!encryption.empty() && encryption != "on" && encryption != "required" && encryption != "off")
        return std::string("encryption is on, required or off");
    // A blank sign-in kind passes the check above and counts as "sql" here, so it needs a user
    // too.
    if (auth != "windows" && trimmed(values, "user").empty())
        return std::string("fill in the user, or sign in with windows");
    return std::nullopt;
}

}  // namespace

std::expected<std::vector<SqlServerConnection>, std::string> parse_sqlserver_connections(
    const ConnectorValues& values) {
    std::vector<SqlServerConnection> list;
    // The main connection goes in first and unconditionally, so a successful result is never empty
    // and its front is the default.
    list.push_back({connection_name(values), values});
    const std::string others = trimmed(values, "connections");
    if (others.empty()) return list;
    auto parsed = parse_json(others);
    if (!parsed || !parsed->is_array()) return std::unexpected(std::string(kListError));
    const std::optional<Json> passwords = stored_object(values, "connection_passwords");
    for (const Json& element : *parsed) {
        if (!element.is_object()) return std::unexpected(std::string(kListError));
        ConnectorValues map;
        for (const auto& [key, value] : element.items()) {
            // A null is left out, so it reads the same as a field that was never given.
            if (value.is_null()) continue;
            // Values that aren't text become their JSON text: a port given as the number 1433 is
            // stored as "1433", which the port rule can then read.
            map.insert_or_assign(key, value.is_string() ? value.get<std::string>() : to_json_text(value));
        }
        // A password written in the list itself is dropped; only the separate password object can
        // supply one.
        map.erase("password");
        std::string name = connection_name(map);
        std::string id = trimmed(map, "id");
        // Without an id, the name is the password key, so renaming such a connection also changes
        // which stored password it finds.
        if (id.empty()) id = name;
        if (passwords) {
            auto password = passwords->find(id);
            if (password != passwords->end() && password->is_string())
                map.insert_or_assign("password", password->get<std::string>());
        }
        list.push_back({std::move(name), std::move(map)});
    }
    return list;
}

std::expected<SqlServerConnection, std::string> sqlserver_connection_by_name(const ConnectorValues& values,
                                                                             const Json* name) {
    auto list = parse_sqlserver_connections(values);
    if (!list) return std::unexpected(std::move(list.error()));
    const std::string_view wanted =
        name != nullptr && name->is_string() ? trim_white(name->get_ref<const std::string&>()) : "";
    // An absent, blank or non-text name selects the main connection.
    if (wanted.empty()) return std::move(list->front());
    std::string names;
    for (SqlServerConnection& connection : *list) {
        // The first match wins. The names gathered so far matter only when nothing matches, and by
        // then they cover the whole list.
        if (same_name(connection.name, wanted)) return std::move(connection);
        names += (names.empty() ? "" : ", ") + connection.name;
    }
    return std::unexpected(
        fmt::format("There is no SQL Server connection called {}. The connections are: {}.", wanted, names));
}

std::optional<std::string> check_sqlserver_settings(const ConnectorValues& values) {
    auto list = parse_sqlserver_connections(values);
    if (!list) return list.error();
    for (std::size_t i = 0; i < list->size(); ++i) {
        const SqlServerConnection& connection = (*list)[i];
        // Position 0 is the main connection, which has looser rules and whose message carries no
        // connection name.
        if (auto message = rule_message(connection.values, i == 0)) {
            if (i == 0) {
                (*message)[0] = static_cast<char>((*message)[0] - 'a' + 'A');
                return *message + ".";
            }
            return fmt::format("Connection {}: {}.", connection.name, *message);
        }
        // Comparing each connection with the earlier ones covers every pair once. Names differing
        // only in ASCII case clash, since a lookup could reach only the first of them.
        for (std::size_t j = 0; i > 0 && j < i; ++j)
            if (same_name((*list)[j].name, connection.name))
                return fmt::format("Two connections are called {}. Give each its own name.", connection.name);
    }
    return std::nullopt;
}

// Other keys pass through unchanged. For the passwords, `value` holds changes by id, not the full
// set: ids it doesn't mention keep what `current` holds, unless "__reset" is true.
std::expected<std::string, std::string> sqlserver_store_secret(std::string_view key,
                                                               const std::optional<std::string>& current,
                                                               bool unreadable, std::string value) {
    if (key != "connection_passwords") return value;
    auto changes = parse_json(value);
    if (!changes || !changes->is_object())
        return std::unexpected(std::string(
            "The passwords of the other connections must be a JSON object, such as {\"sales\": \"…\"}."));
    Json base = Json::object();
    auto reset = changes->find("__reset");
    const bool start_afresh = reset != changes->end() && reset->is_boolean() && reset->get<bool>();
    // Removed whatever its value, or the loop below would take it for a connection id.
    if (reset != changes->end()) changes->erase(reset);
    if (!start_afresh) {
        // Merging needs the old passwords, so an unreadable store is refused here instead of being
        // overwritten. A reset skips this, as it starts from an empty object.
        if (unreadable)
            return std::unexpected(std::string(
                "The passwords of the other connections were saved on another computer and can't be opened "
                "on this one. Enter them again here (the ones not entered are then forgotten), or set a "
                "vault "
                "password in /security on each computer so that all of them can open what the others save."));
        if (current) {
            auto stored = parse_json(*current);
            if (stored && stored->is_object()) base = std::move(*stored);
        }
    }
    for (const auto& [id, change] : changes->items()) {
        // Null forgets a password, while empty text leaves the stored one alone. With
        // {"a":"x","b":"y"} stored, the changes {"a":null,"b":"","c":"z"} give {"b":"y","c":"z"}.
        if (change.is_null()) {
            base.erase(id);
        } else if (change.is_string()) {
            if (!change.get_ref<const std::string&>().empty()) base[id] = change;
        } else if (auto to_main = change.is_object() ? change.find("to_main") : change.end();
                   change.is_object() && to_main != change.end() && to_main->is_boolean() &&
                   to_main->get<bool>()) {
            auto had = base.find(id);
            // The password is copied out before the erase, which invalidates `had`. If none was
            // stored, the marker still gets an empty text.
            std::string moved =
                had != base.end() && had->is_string() ? had->get<std::string>() : std::string();
            if (had != base.end()) base.erase(had);
            base[std::string(kToMainKey)] = std::move(moved);
        } else {
            return std::unexpected(std::string("Each password must be text."));
        }
    }
    return to_json_text(base);
}

// Completes the move begun by a "to_main" change: the marked password replaces the main one and
// its entry leaves the stored object. Returns the keys it changed, or nothing when there is no
// mark, so a second call does nothing.
std::vector<std::string> sqlserver_move_main_password(ConnectorValues& values) {
    auto stored = stored_object(values, "connection_passwords");
    if (!stored) return {};
    auto marked = stored->find(std::string(kToMainKey));
    if (marked == stored->end() || !marked->is_string()) return {};
    std::string password = marked->get<std::string>();
    stored->erase(marked);
    values.insert_or_assign("password", std::move(password));
    values.insert_or_assign("connection_passwords", to_json_text(*stored));
    return {"password", "connection_passwords"};
}

std::optional<std::string> sqlserver_connections_note(const ConnectorValues& values) {
    auto list = parse_sqlserver_connections(values);
    // With a single connection there is nothing to choose, and a list that doesn't parse yields no
    // note either.
    if (!list || list->size() < 2) return std::nullopt;
    std::string entries;
    for (const SqlServerConnection& connection : *list)
        entries += fmt::format("{}\"{}\" (database {})", entries.empty() ? "" : ", ", connection.name,
                               trimmed(connection.values, "database"));
    return fmt::format("Connections (pass one as `connection`; the first is the default): {}.", entries);
}

// Uses the name as the call gave it, without looking it up, so an unknown connection is still
// shown: " sales " gives "SQL Server (sales)".
std::string sqlserver_call_label(const Json& arguments) {
    if (arguments.is_object()) {
        auto connection = arguments.find("connection");
        if (connection != arguments.end() && connection->is_string()) {
            const std::string_view name = trim_white(connection->get_ref<const std::string&>());
            if (!name.empty()) return fmt::format("SQL Server ({})", name);
        }
    }
    return "SQL Server";
}

}  // namespace brelin
