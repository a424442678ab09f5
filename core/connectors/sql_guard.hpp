#pragma once
// The placeholder guard of the SQL connectors' calls. Privacy masking hands the model placeholders in
// place of personal data; a call that passes one back must never carry it inside the SQL text, and a
// parameter that is a placeholder becomes the real value on this computer before the query runs.
//
// The privacy code provides the sessions (`ConnectorPrivacyHooks`, made by the set-up step and handed to the
// callers); without it no placeholder was ever handed out and arguments pass unchanged.
//
// Thread-safe. A session holds the process-wide privacy state's lock for its whole life: keep it only while
// the arguments are guarded, never across the connector's call.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/connectors/values.hpp"
#include "core/json.hpp"

namespace brelin {

class PlaceholderSession {
  public:
    // Releases the privacy state's lock.
    virtual ~PlaceholderSession() = default;
    // The first placeholder of the text (start, end one past it), or none.
    virtual std::optional<std::pair<std::size_t, std::size_t>> find_placeholder(
        std::string_view text) const = 0;
    // Opens the placeholder store when it is not open yet (it needs the vault key), or the error text.
    virtual std::expected<void, std::string> open_store() = 0;
    // The value that was masked as this placeholder, as its JSON value; none for one this device did not
    // make.
    virtual std::optional<Json> lookup(std::string_view placeholder) = 0;
    // The text with each placeholder among other characters replaced.
    virtual std::string replace_placeholders(std::string_view text) = 0;
    // Writes the placeholders made in this session.
    virtual std::expected<void, std::string> save_placeholders() = 0;
};

// What the connectors ask of privacy.
class ConnectorPrivacyHooks {
  public:
    virtual ~ConnectorPrivacyHooks() = default;
    // Locks the privacy state and points it at the placeholder store at `store_path` (an open store stays
    // open when the path is the same).
    virtual std::unique_ptr<PlaceholderSession> begin_placeholders(
        const std::filesystem::path& store_path) = 0;
    // Whether a database connection's values ("privacy", "privacy_protect", "privacy_allow") turn privacy on.
    virtual bool connection_privacy_on(const ConnectorValues& connection) = 0;
    // What the system prompt says about a connection's privacy; none when it is off.
    virtual std::optional<std::string> connection_prompt_note(const ConnectorValues&) { return std::nullopt; }
};

// The arguments to run an SQL connector's call with (none: the given ones, unchanged), or the text that
// refuses the call.
std::expected<std::optional<Json>, std::string> guard_sql_arguments(PlaceholderSession& session,
                                                                    const Json& arguments);

}  // namespace brelin
