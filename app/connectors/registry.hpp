#pragma once
// The built-in connectors and the connectors' stored settings: the five built-ins (mail, SQLite,
// PostgreSQL, SQL Server, App library) that head the state's registry (`AppServices::connectors`,
// app/state/connector_registry.hpp); each connector's record in the library through
// `AppState.connector_cache`; the opening of sealed values; whether a connector may be used now, with the
// sentence the model gets when it may not; the checking, saving and clearing of settings from the
// connectors page; and the database connectors with their settings.
//
// Thread-safe. Values are opened outside the cache's lock, under a shared hold of the vault's re-key lock.
// None of these functions may be called holding a lock of AppState.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/connector_registry.hpp"
#include "core/connectors/connector.hpp"
#include "core/connectors/settings.hpp"
#include "core/connectors/settings_cache.hpp"

namespace brelin {

struct AppState;
class Runtime;

// The built-ins in their order; the SQLite connector's file work goes to `runtime`'s pool (null: it runs
// where it is awaited), so the runtime must outlive every call of theirs.
std::vector<ConnectorRef> builtin_connectors(Runtime* runtime);

// Every record from the library by id (connector by connector on a library server that lacks the list).
std::expected<ConnectorRecords, std::string> load_connector_records(AppState& state);
// The id's record from the cache (loaded when needed).
std::expected<ConnectorState, std::string> connector_record(AppState& state, std::string_view id);
// Every record, loaded afresh into the cache (the connector lists of the commands).
std::expected<ConnectorRecords, std::string> reload_connector_records(AppState& state);
void invalidate_connector_settings_cache(AppState& state);

// None when approval allows the connector, else the text for the model (or the load error).
std::optional<std::string> check_plugin_approval(AppState& state, const Connector& connector);
std::expected<OpenedValues, std::string> open_connector_values(AppState& state, const Connector& connector,
                                                               const std::vector<ConnectorValue>& stored);
std::expected<OpenedValues, std::string> load_connector_values(AppState& state, const Connector& connector);
std::expected<ConnectorValues, std::string> resolve_connector_values(AppState& state,
                                                                     const Connector& connector);
// The values when the connector can be called now, else the one text that says why.
std::expected<ConnectorValues, std::string> usable_connector_settings(AppState& state,
                                                                      const Connector& connector);

std::expected<ValidatedValues, std::string> validate_connector_values(AppState& state,
                                                                      const Connector& connector,
                                                                      const ConnectorValues& submitted);
// Checks, seals and stores submitted values and the switch; "Unknown connector." for an unknown id.
std::expected<void, std::string> save_connector_settings(AppState& state, std::string_view id,
                                                         const ConnectorValues& submitted, bool enabled);
std::expected<void, std::string> clear_connector_settings(AppState& state, std::string_view id);

// For "sqlite", "postgres" and "sqlserver" only: the connector and its values when it is usable now.
std::optional<std::pair<ConnectorRef, ConnectorValues>> database_connector_with_settings(AppState& state,
                                                                                         std::string_view id);
// The SQLite connector's database files, expanded, for other parts of the program (its on/off switch,
// approval and required fields not looked at); empty when it has none.
std::vector<std::filesystem::path> sqlite_connector_paths(AppState& state);
// Adds a file to the SQLite connector's "paths" (nothing when it is listed already), keeping its other
// settings and its switch.
std::expected<void, std::string> add_sqlite_connector_path(AppState& state,
                                                           const std::filesystem::path& file);

// Whether privacy is on for at least one connection of that database connector.
bool connector_privacy_on(AppState& state, std::string_view id);

}  // namespace brelin
