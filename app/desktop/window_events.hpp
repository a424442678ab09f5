#pragma once
// Events that every window of our own pages hears (the main window, app windows, desktop widgets): a
// download's progress shows wherever the person looks. A desktop shell that has more than the main window
// offers the emit to all of them beside its DesktopShell side; any other shell sends to the main window.
//
// Thread-safe; fire-and-forget like every page event.

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace brelin {

struct AppState;

class AllWindowsEmitter {
  public:
    virtual ~AllWindowsEmitter() = default;
    // Sends the event, its payload JSON text as it is, into every window of our own pages.
    virtual void emit_all(std::string event, std::string payload_json) = 0;
};

// Sends the event to every window (without a desktop shell, nowhere).
void emit_event_to_all(AppState& state, std::string_view event, const OrderedJson& payload);

}  // namespace brelin
