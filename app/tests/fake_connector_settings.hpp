/*
 * Keeps the values, a switch and some counters in public fields, so a test can set what the
 * settings answer and read back what was saved. Saving replaces the values and the switch
 * together, and the list of database paths is read out of the values on each call. Databases
 * passed to add_sqlite_database are collected separately and do not appear in that list.
 */
#pragma once
// Connector settings in memory with one connector, "sqlite", for tests of what changes its database list.

#include <filesystem>
#include <string>
#include <vector>

#include "app/state/connector_settings.hpp"
#include "base/unicode.hpp"
#include "core/connectors/builtins.hpp"
#include "core/data_paths.hpp"

namespace brelin::testing {

// Connector settings in memory: one connector, "sqlite".
class FakeConnectorSettings : public ConnectorSettings {
  public:
    std::expected<ConnectorValues, std::string> resolve_values(std::string_view connector) override {
        if (connector != kSqliteConnector) return std::unexpected(std::string("Unknown connector."));
        return values;
    }
    std::expected<bool, std::string> switched_off(std::string_view) override { return off; }
    std::expected<void, std::string> save(std::string_view, const ConnectorValues& saved,
                                          bool enabled) override {
        // A refused save returns before anything changes, so the fields still show the last
        // accepted state.
        if (refuse_save) return std::unexpected(std::string("The settings could not be saved."));
        ++saves;
        values = saved;
        off = !enabled;
        return {};
    }
    std::expected<void, std::string> clear(std::string_view) override {
        cleared = true;
        values.clear();
        return {};
    }
    std::vector<std::filesystem::path> sqlite_paths() override {
        std::vector<std::filesystem::path> paths;
        std::string_view rest = values["paths"];
        // Splits at semicolons, trims each part and skips blank ones: "/a; ;/b" gives two paths.
        // At the last part cut is npos, so substr takes the rest and the loop ends.
        while (!rest.empty()) {
            auto cut = rest.find(';');
            std::string part(trim_white(rest.substr(0, cut)));
            if (!part.empty()) paths.push_back(expand_home(part));
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        return paths;
    }
    std::expected<void, std::string> add_sqlite_database(const std::filesystem::path& path) override {
        if (refuse_add) return std::unexpected(std::string("The connector is switched off."));
        added.push_back(path);
        return {};
    }

    ConnectorValues values;
    bool off = false;
    bool refuse_add = false;
    bool refuse_save = false;
    bool cleared = false;
    int saves = 0;
    std::vector<std::filesystem::path> added;
};

}  // namespace brelin::testing
