#pragma once
// What turns need of the connectors' saved settings: the SQLite connector's database list and the reading
// and writing of a connector's settings. The connector framework implements it over the library and its
// settings cache (AppServices::connector_settings); tests put a fake in.
//
// Implementations are thread-safe. Calls may read the library: never call them holding a lock.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/connectors/builtins.hpp"
#include "core/connectors/values.hpp"

namespace brelin {

class ConnectorSettings {
  public:
    virtual ~ConnectorSettings() = default;
    // The connector's settings with secret values opened, or an error text ("Unknown connector.").
    virtual std::expected<ConnectorValues, std::string> resolve_values(std::string_view connector) = 0;
    // Whether the connector's stored record has it switched off.
    virtual std::expected<bool, std::string> switched_off(std::string_view connector) = 0;
    // Stores the settings (sealing secrets) and refreshes the cache.
    virtual std::expected<void, std::string> save(std::string_view connector, const ConnectorValues& values,
                                                  bool enabled) = 0;
    // Removes the connector's saved settings.
    virtual std::expected<void, std::string> clear(std::string_view connector) = 0;
    // Drops the cached settings, so that they are read, and their secrets opened, again.
    virtual void invalidate_cache() {}
    // The SQLite connector's database files, each expanded; empty without settings.
    virtual std::vector<std::filesystem::path> sqlite_paths() = 0;
    // Adds a database file to the SQLite connector.
    virtual std::expected<void, std::string> add_sqlite_database(const std::filesystem::path& path) = 0;
};

}  // namespace brelin
