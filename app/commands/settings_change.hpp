#pragma once
// A switch of config.toml, written through `change_config` (app/state/config_change.hpp).

#include "app/commands/registry.hpp"
#include "app/state/config_change.hpp"
#include "core/config.hpp"

namespace brelin {

enum class SettingGuard { TokenOnly, Full };

// A switch of config.toml: reads `token` and the boolean `enabled`, runs the guard, sets the key, saves,
// calls `on_saved` with the value once the file is written, and answers the status record.
CommandResult change_switch(const CommandCall& call, bool Config::*member,
                            SettingGuard guard = SettingGuard::Full, void (*on_saved)(bool) = nullptr);

}  // namespace brelin
