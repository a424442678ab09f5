#pragma once
// What commands may ask of the desktop shell, without including any window code. The set-up step puts the
// platform layer's implementation in `AppServices::desktop`; before that (and in tests without a display)
// there is none and callers skip the request.
//
// Thread-safe: every request is carried to the main thread, and a request for a window that closed
// meanwhile is dropped.

#include <expected>
#include <memory>
#include <string>

namespace brelin {

class DesktopShell {
  public:
    virtual ~DesktopShell() = default;
    // Sends an event into a window's page; the payload is JSON text.
    virtual void emit(std::string window_label, std::string event, std::string payload_json) = 0;
    // Shows the main window (applying the saved placement the first time).
    virtual void restore_main_window() = 0;
    // Runs the quit step: windows closed, state saved, "instance.json" removed, exit code 0.
    virtual void quit() = 0;
    // The texts of the tray menu's two items.
    virtual void set_tray_labels(std::string show, std::string quit) = 0;
    // Opens a file with the desktop's default program for its type (GIO's default application; never a
    // shell). The error is the system's text.
    virtual std::expected<void, std::string> open_with_default_app(const std::string& path) {
        (void)path;
        return std::unexpected(std::string("There is no desktop to open the file on."));
    }
};

}  // namespace brelin
