// The settings commands: switches and numbers of config.toml, start at log-in, the tray's texts, and the
// clean-ups of the library.
#include <algorithm>

#include "app/autostart.hpp"
#include "app/commands/guards.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/settings_change.hpp"
#include "app/commands/status.hpp"
#include "app/state.hpp"

namespace brelin {
namespace {

// Reads the token and runs the full guard; the error text ends the command unchanged.
std::expected<void, std::string> guarded(const CommandCall& call) {
    auto token = call.text("token");
    if (!token) return std::unexpected(token.error());
    if (auto refused = authorize_command(call.app(), *token)) return std::unexpected(*refused);
    return {};
}

struct SwitchSetting {
    std::string_view command;
    bool Config::*member;
};

constexpr SwitchSetting kSwitches[] = {
    {"set_auto_fix", &Config::auto_fix},
    {"set_coach", &Config::coach},
    {"set_coach_ask", &Config::coach_ask},
    {"set_coach_clarifier", &Config::coach_clarifier},
    {"set_stub_app_images", &Config::stub_app_images},
};

CommandHandler switch_handler(bool Config::*member) {
    return [member](const CommandCall& call) { return change_switch(call, member); };
}

// A number setting brought into its range (never refused), saved, answered with the status record.
template <typename Number>
CommandHandler number_handler(std::string_view key, Number Config::*member, Number low, Number high) {
    return [key, member, low, high](const CommandCall& call) -> CommandResult {
        auto token = call.text("token");
        if (!token) return std::unexpected(token.error());
        auto value = call.u32(key);
        if (!value) return std::unexpected(value.error());
        AppState& state = call.app();
        if (auto refused = authorize_command(state, *token)) return std::unexpected(*refused);
        Number clamped = std::clamp<Number>(*value, low, high);
        auto saved = change_config(state, [&](Config& config) { config.*member = clamped; });
        if (!saved) return std::unexpected(saved.error());
        return build_status(state);
    };
}

CommandResult get_run_at_startup(const CommandCall& call) {
    if (auto ok = guarded(call); !ok) return std::unexpected(ok.error());
    auto enabled = Autostart::for_this_user().is_enabled();
    return enabled.value_or(false);
}

CommandResult set_run_at_startup(const CommandCall& call) {
    auto token = call.text("token");
    if (!token) return std::unexpected(token.error());
    auto enabled = call.boolean("enabled");
    if (!enabled) return std::unexpected(enabled.error());
    if (auto refused = authorize_command(call.app(), *token)) return std::unexpected(*refused);
    Autostart autostart = Autostart::for_this_user();
    auto changed = *enabled ? autostart.enable() : autostart.disable();
    if (!changed) return std::unexpected("Could not change how Brelin starts: " + changed.error());
    auto now = autostart.is_enabled();
    if (!now) return std::unexpected(now.error());
    return *now;
}

}  // namespace

void register_settings_commands(CommandRegistry& registry) {
    for (const SwitchSetting& setting : kSwitches)
        registry.add(CommandEntry::in_place(setting.command, switch_handler(setting.member)));
    registry.add(CommandEntry::in_place(
        "set_inbox_check_minutes",
        number_handler<std::uint32_t>("minutes", &Config::inbox_check_minutes, 3, 1440)));
    registry.add(CommandEntry::in_place("set_web_image_kb",
                                        number_handler<std::uint32_t>("kb", &Config::web_image_kb, 10, 150)));
    registry.add(CommandEntry::in_place("get_run_at_startup", get_run_at_startup));
    registry.add(CommandEntry::in_place("set_run_at_startup", set_run_at_startup));
}

}  // namespace brelin
