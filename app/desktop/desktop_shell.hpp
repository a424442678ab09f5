#pragma once
// What commands may ask of the desktop shell, without including any window code. The set-up step puts the
// platform layer's implementation in `AppServices::desktop`; before that (and in tests without a display)
// there is none and callers skip the request.
//
// Thread-safe: every request is carried to the main thread, and a request for a window that closed
// meanwhile is dropped.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop/browser.hpp"
#include "app/desktop/pdf_request.hpp"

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
    // The prompts panel beside the main window: `content_json` goes to it when it is open ("prompts://content"),
    // otherwise it is made at the main window's right edge. The error is the text the page is answered.
    virtual std::expected<void, std::string> open_prompts_window(std::string content_json) {
        (void)content_json;
        return std::unexpected(std::string("No main window."));
    }
    // Whether the prompts window can be see-through: the screen has a compositor and an RGBA visual.
    virtual bool prompts_window_transparent() { return false; }
    // Asks the prompts window to slide out and close itself ("prompts://close"), when it is open.
    virtual void dismiss_prompts_window() {}
    // Shows the prompts window and gives it the focus.
    virtual std::expected<void, std::string> show_prompts_window() {
        return std::unexpected(std::string("There are no windows in this run."));
    }
    // Destroys the prompts window when it exists, then focuses the main window when it is visible.
    virtual void close_prompts_window() {}
    // The in-app browser: one view over the main window's stage. Opening points the view at the (already
    // normalized) address, places and shows it, making it the first time ("main window not found", "Could not
    // open the browser view: …"); the others act on the open view and do nothing without one, except
    // `browser_nav`, which answers "The browser is not open.".
    virtual std::expected<void, std::string> browser_open(std::string address, BrowserRect rect) {
        (void)address;
        (void)rect;
        return std::unexpected(std::string(kBrowserNoMainWindow));
    }
    // Not open is answered before an unknown action (browser_action's text).
    virtual std::expected<void, std::string> browser_nav(std::string action) {
        (void)action;
        return std::unexpected(std::string(kBrowserNotOpen));
    }
    virtual std::expected<void, std::string> browser_bounds(BrowserRect rect) {
        (void)rect;
        return {};
    }
    virtual std::expected<void, std::string> browser_visible(bool visible) {
        (void)visible;
        return {};
    }
    virtual void close_browser_view() {}
    // Restores and focuses the debug window, making it the first time.
    virtual std::expected<void, std::string> open_debug_window() {
        return std::unexpected(std::string("There are no windows in this run."));
    }
    // Starts a new instance of the program (its own executable, no arguments); the caller then quits. The
    // error is the system's text.
    virtual std::expected<void, std::string> start_new_instance() {
        return std::unexpected(std::string("there is no desktop in this run"));
    }
    // Renders the request's page or address in the hidden PDF window and prints it to its output; blocks the
    // calling worker until the file is written or the texts of app/desktop/pdf_request.hpp say why not.
    virtual std::expected<void, std::string> make_pdf(PdfRequest request) {
        (void)request;
        return std::unexpected(std::string("Could not prepare the PDF: there are no windows in this run"));
    }
    // Renders the request's page at its size and scale in the hidden window and answers the PNG bytes;
    // blocks the calling worker like `make_pdf`.
    virtual std::expected<std::string, std::string> take_picture(PictureRequest request) {
        (void)request;
        return std::unexpected(std::string("Could not prepare the PDF: there are no windows in this run"));
    }
    // Whether the window of `label` has the keyboard focus, asked on the main thread; none when that cannot
    // be told (no such window, no windows in this run).
    virtual std::optional<bool> window_has_focus(const std::string& label) {
        (void)label;
        return std::nullopt;
    }
    // The session's notification service, when there is one: none without an owner of
    // org.freedesktop.Notifications, org.gtk.Notifications or the desktop portal (a notification would reach
    // nobody); `markup` when the service reads the body as markup ("body-markup").
    struct NotificationService {
        bool markup = false;
    };
    virtual std::optional<NotificationService> notification_service() { return std::nullopt; }
    // Shows a notification of the application with the title and body as given. The error is the system's
    // text.
    virtual std::expected<void, std::string> show_notification(std::string title, std::string body) {
        (void)title;
        (void)body;
        return std::unexpected(std::string("There is no desktop to show the notification on."));
    }
    // Opens a file with the desktop's default program for its type (GIO's default application; never a
    // shell). The error is the system's text.
    virtual std::expected<void, std::string> open_with_default_app(const std::string& path) {
        (void)path;
        return std::unexpected(std::string("There is no desktop to open the file on."));
    }
    // Saves the main window's position, size and flags ("window-state.json") and waits until they are
    // written; nothing else of the quit step.
    virtual void save_main_window_state() {}
};

}  // namespace brelin
