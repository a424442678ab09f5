/*
 * Sends one event through whichever interface the desktop shell offers, with the payload as JSON
 * text.
 */
#include "app/desktop/window_events.hpp"

#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"

namespace brelin {

void emit_event_to_all(AppState& state, std::string_view event, const OrderedJson& payload) {
    const std::shared_ptr<DesktopShell> desktop = state.services.desktop;
    if (!desktop) return;
    // AllWindowsEmitter is not part of DesktopShell, so this asks the actual object whether it
    // implements both.
    if (auto* all = dynamic_cast<AllWindowsEmitter*>(desktop.get())) {
        all->emit_all(std::string(event), to_json_text(payload));
        return;
    }
    desktop->emit("main", std::string(event), to_json_text(payload));
}

}  // namespace brelin
