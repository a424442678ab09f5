#pragma once
// The library commands are two files of one area: the listings (library.cpp) and the deleting and restoring
// of apps (library_deleted.cpp). `register_library_commands` registers both.

#include "app/commands/registry.hpp"
#include "app/state/services.hpp"

namespace brelin {

// delete_app, delete_current_app, undo_delete_app, deleted_apps, restore_deleted_app, purge_deleted_app,
// purge_all_deleted_apps (the two that put an app back on screen only with `services.screen`).
void register_deleting_commands(CommandRegistry& registry, AppServices& services);

}  // namespace brelin
