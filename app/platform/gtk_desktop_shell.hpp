#pragma once
// The desktop shell of the GTK program (`AppServices::desktop`): what commands ask of the windows, the tray
// and the desktop, posted to the main loop; the calls that answer wait for it at most a few seconds.

#include <gio/gio.h>

#include <memory>

#include "app/desktop/desktop_shell.hpp"

namespace brelin {

class BrowserView;
class GtkDebugWindows;
class Tray;
class WebViews;

// What the desktop shell asks of the running program. `views` may be called from any thread; the others on
// the main thread. Each finds nothing (null) once its part is gone.
struct ShellParts {
    WebViews* (*views)() = nullptr;
    void (*restore_main_window)() = nullptr;
    void (*save_main_window_state)() = nullptr;
    // The quit step.
    void (*wind_down)() = nullptr;
    Tray* (*tray)() = nullptr;
    BrowserView* (*browser)() = nullptr;
    GtkDebugWindows* (*debug_windows)() = nullptr;
    GApplication* (*app)() = nullptr;
};

// The shell over those parts.
std::shared_ptr<DesktopShell> make_gtk_desktop_shell(ShellParts parts);

}  // namespace brelin
