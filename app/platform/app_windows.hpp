#pragma once
// The program's own windows beside the main one and starting the program again: the prompts panel docked at
// the main window's right edge and the debug window. (Addresses are opened through app/external_url.)
//
// The window functions are main thread only; `start_program_again` may be called from any thread.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/desktop/docked_panel.hpp"

typedef struct _GtkWindow GtkWindow;

namespace brelin {

class WebViews;

inline constexpr std::string_view kPromptsWindowLabel = "prompts";
inline constexpr std::string_view kDebugWindowLabel = "debug";

// The window's client area in physical pixels with its scale factor; none while it has no place on screen.
std::optional<ClientArea> client_area(GtkWindow* window);
// Moves and sizes the window to the rectangle (physical pixels, divided by the window's scale to place it);
// what the window system refuses is left as it is.
void place_window(GtkWindow* window, PanelRect rect);

// Keeps `content_json` for the prompts window: sent to it as "prompts://content" when it is open; otherwise
// the window is made, owned by the main window, at its right edge. Errors: "No main window.", "The main
// window has no place on the screen.", "The prompts window could not be opened.".
std::expected<void, std::string> open_prompts_window(WebViews& views, const std::string& content_json);
// Shows the prompts window and gives it the focus; "The prompts window is not open." without one.
std::expected<void, std::string> show_prompts_window(WebViews& views);
// Destroys the prompts window when it exists; then, when the main window is visible, focuses it.
void close_prompts_window(WebViews& views);
// Whether windows can be see-through: the screen has an RGBA visual and a compositor runs.
bool screen_is_composited();
// Puts the prompts window back at the main window's right edge, when both exist (the main window moved or
// changed size).
void dock_prompts_window(WebViews& views);
// Restores and focuses the debug window, making it the first time.
std::expected<void, std::string> open_debug_window(WebViews& views);

// The environment variable that tells a new instance, started by `start_program_again`, to wait for the
// data folder until the old instance has ended.
inline constexpr const char* kRestartedFromVariable = "BRELIN_RESTARTED_FROM";
// Starts the program's own executable again, without arguments, not waited for; the error is the system's
// text.
std::expected<void, std::string> start_program_again();

}  // namespace brelin
