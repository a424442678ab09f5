/*
 * Turns the arguments of an SQL call into the ones it may run with, in this order: search for
 * placeholders, refuse one inside `sql`, open the store, fill in those in `params`, save. The
 * search comes first and opens nothing, so a call without placeholders needs no open store and
 * gets no copy. A refusal comes back as the error text, and the caller's own arguments are not
 * modified.
 */
#include "core/connectors/sql_guard.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace brelin {

namespace {

constexpr std::string_view kPlaceholderInSql =
    "The SQL text contains a privacy placeholder. Put each placeholder in `params` and use a placeholder (?, "
    "$1 or @P1) in the SQL instead.";

}  // namespace

namespace {

// Whether a placeholder stands anywhere in the arguments. Only strings (keys among them) can hold one: the
// JSON text between strings has no "[" followed by letters, and a placeholder needs no escaping. So the
// strings are searched where they are rather than the whole arguments written out as text.
bool holds_placeholder(const PlaceholderSession& session, const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return session.find_placeholder(value.get_ref<const std::string&>()).has_value();
        case Json::value_t::array:
            for (const Json& element : value)
                if (holds_placeholder(session, element)) return true;
            return false;
        case Json::value_t::object:
            for (const auto& [key, element] : value.items())
                if (session.find_placeholder(key) || holds_placeholder(session, element)) return true;
            return false;
        default:
            return false;
    }
}

}  // namespace

std::expected<std::optional<Json>, std::string> guard_sql_arguments(PlaceholderSession& session,
                                                                    const Json& arguments) {
    if (!holds_placeholder(session, arguments)) return std::nullopt;
    if (arguments.is_object()) {
        auto sql = arguments.find("sql");
        // Checked before the store is opened, so this refusal does not depend on whether the vault
        // is unlocked.
        if (sql != arguments.end() && sql->is_string() &&
            session.find_placeholder(sql->get_ref<const std::string&>()))
            return std::unexpected(std::string(kPlaceholderInSql));
    }
    if (auto opened = session.open_store(); !opened)
        return std::unexpected(
            fmt::format("Privacy is on, but its placeholders can't be opened ({}). Unlock the vault with "
                        "/security, or turn "
                        "privacy off in /connectors.",
                        opened.error()));
    Json guarded = arguments;
    std::optional<std::string> unknown;
    if (guarded.is_object()) {
        auto params = guarded.find("params");
        if (params != guarded.end() && params->is_array()) {
            for (Json& element : *params) {
                if (!element.is_string()) continue;
                const std::string text = element.get<std::string>();
                auto found = session.find_placeholder(text);
                if (!found) continue;
                // A parameter that is a placeholder from its first to its last character takes the
                // stored JSON value with its type, so a masked number 42 is bound as the number 42
                // and not as the text "42". With other characters around it the parameter can only
                // stay text.
                if (found->first == 0 && found->second == text.size()) {
                    auto value = session.lookup(text);
                    if (!value) {
                        // The loop ends at the first unknown placeholder, but the refusal waits
                        // until after the save below.
                        unknown = text;
                        break;
                    }
                    element = std::move(*value);
                } else {
                    element = session.replace_placeholders(text);
                }
            }
        }
    }
    // A failed save is only logged: the values are already filled in, so the call can go on.
    if (auto saved = session.save_placeholders(); !saved)
        log_line_with("Brelin: ", "could not save privacy placeholders: " + saved.error());
    if (unknown)
        return std::unexpected(fmt::format(
            "`{}` is not a placeholder this device made; use one from a query result.", *unknown));
    return std::optional<Json>(std::move(guarded));
}

}  // namespace brelin
