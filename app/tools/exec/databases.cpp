/*
 * Answers two database operations for the model. The lookup gathers the SQLite connector's file
 * paths from the application state and searches them together with the folders the operation
 * carries. The conversion hands the store, the connector settings and the operation's fields to
 * one call.
 */
#include "app/tools/exec/databases.hpp"

#include <nlohmann/json.hpp>

#include "app/connectors/registry.hpp"
#include "app/library/databases.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/databases.hpp"

namespace brelin {

std::expected<Json, std::string> database_exists(const sysop::DatabaseExists& op, AppState& state) {
    // Blank is judged after trimming, so a name of spaces is refused before the connector's paths
    // are gathered.
    const std::string_view name = trim_white(op.name);
    if (name.empty()) return std::unexpected(std::string("Give the database's name."));
    const std::vector<std::filesystem::path> connector_files = sqlite_connector_paths(state);
    return find_database(name, connector_files, op.folders);
}

std::expected<Json, std::string> convert_datafile_to_db(const sysop::ConvertDatafileToDb& op,
                                                        AppState& state) {
    auto made = datafile_to_database(*state.store, state.services.connector_settings.get(), op.id, op.name,
                                     op.replace);
    if (!made) return std::unexpected(std::move(made.error()));
    return Json(*made);
}

}  // namespace brelin
