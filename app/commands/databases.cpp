// The person's databases: making one from a stored CSV or Excel file, building it again, linking it to
// another file, deleting and listing them. They run as tasks on the pool for blocking work (reading files,
// writing and counting tables), except relink and delete, which touch one small file.

#include "app/library/databases.hpp"

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

ConnectorSettings* connectors_of(const CommandCall& call) {
    return call.app().services.connector_settings.get();
}

CommandResult vfile_create_database(const CommandCall& call) {
    auto args =
        read_authorized(call, call.i64("id"), call.optional_text("name"), call.optional_boolean("replace"));
    if (!args) return std::unexpected(args.error());
    auto& [id, name, replace] = *args;
    return datafile_to_database(*call.app().store, connectors_of(call), id, std::move(name),
                                replace.value_or(false));
}

CommandResult database_recreate_command(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name")));
    auto& [name] = args;
    return database_recreate(*call.app().store, connectors_of(call), name);
}

CommandResult database_relink_command(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name"), call.i64("id")));
    auto& [name, id] = args;
    TRY(database_relink(*call.app().store, name, id));
    return OrderedJson(nullptr);
}

CommandResult database_delete_command(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("name")));
    auto& [name] = args;
    TRY(database_delete(connectors_of(call), name));
    return OrderedJson(nullptr);
}

CommandResult databases_list_command(const CommandCall& call) {
    TRY(read_authorized(call));
    return databases_list(*call.app().store);
}

}  // namespace

void register_database_commands(CommandRegistry& registry, AppServices&) {
    registry.add("vfile_create_database", vfile_create_database);
    registry.add("database_recreate", database_recreate_command);
    registry.add("database_relink", database_relink_command);
    registry.add("database_delete", database_delete_command);
    registry.add("databases_list", databases_list_command);
}

}  // namespace brelin
