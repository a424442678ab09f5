/*
 * Carries the program's shell commands from worker threads to the main thread, where the windows,
 * tray and browser view are used. A command either posts its work and returns at once, or posts it
 * and waits for the outcome. `ShellParts` holds functions that give the live parts, and posted
 * work asks them again when it runs, because a part may go between posting and running; the work
 * is then skipped or answered with an error. The commands that wait must come from a worker: on
 * the main thread they would hold up the work they wait for.
 */
#include "app/platform/gtk_desktop_shell.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "app/desktop/window_events.hpp"
#include "app/platform/app_windows.hpp"
#include "app/platform/browser_view.hpp"
#include "app/platform/debug_windows.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/notifications.hpp"
#include "app/platform/pdf_export.hpp"
#include "app/platform/tray.hpp"
#include "app/platform/web_views.hpp"

namespace brelin {
namespace {

// Runs window work on the main thread and waits for its outcome (commands run on workers).
std::expected<void, std::string> on_main_with_views(
    WebViews* (*live_views)(), std::function<std::expected<void, std::string>(WebViews&)> work) {
    // Shared, so that work running after the wait was given up still has a promise to fill.
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = promise->get_future();
    post_to_main([live_views, promise, work = std::move(work)] {
        // Asked here, on the main thread, so the pointer is current when the work uses it.
        WebViews* views = live_views();
        promise->set_value(views ? work(*views) : std::unexpected(std::string("No main window.")));
    });
    // The quit step may have begun: its windows are going, so the work is given up rather than waited for.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        return std::unexpected(std::string("The windows did not answer."));
    return answer.get();
}

// Posted closures copy `parts_` or single members of it and never `this`, so they stay usable when
// the shell object goes first.
class GtkDesktopShell final : public DesktopShell, public AllWindowsEmitter {
  public:
    explicit GtkDesktopShell(ShellParts parts) : parts_(parts) {}

    void emit(std::string label, std::string event, std::string payload) override {
        // The strings are moved into the closure, which runs after this call has returned.
        post_to_main([views = parts_.views, label = std::move(label), event = std::move(event),
                      payload = std::move(payload)] {
            if (WebViews* live = views()) live->emit(label, event, payload);
        });
    }
    void emit_all(std::string event, std::string payload) override {
        post_to_main([views = parts_.views, event = std::move(event), payload = std::move(payload)] {
            if (WebViews* live = views()) live->emit_all(event, payload);
        });
    }
    void restore_main_window() override {
        post_to_main([parts = parts_] {
            // A live view layer is the sign that the windows still stand; without it there is
            // nothing to restore.
            if (parts.views()) parts.restore_main_window();
        });
    }
    void quit() override {
        post_to_main([parts = parts_] {
            // Once the view layer has gone, a further request to quit does nothing.
            if (parts.views()) parts.wind_down();
        });
    }
    void set_tray_labels(std::string show, std::string quit) override {
        post_to_main([tray = parts_.tray, show = std::move(show), quit = std::move(quit)] {
            if (Tray* live = tray()) live->set_labels(show, quit);
        });
    }
    std::expected<void, std::string> open_prompts_window(std::string content_json) override {
        return on_main_with_views(parts_.views, [content_json = std::move(content_json)](WebViews& views) {
            // The namespace is spelled out because the plain name would find this class's own
            // method instead of the free function.
            return brelin::open_prompts_window(views, content_json);
        });
    }
    bool prompts_window_transparent() override {
        auto answer = std::make_shared<std::promise<bool>>();
        auto composited = answer->get_future();
        post_to_main([answer] { answer->set_value(screen_is_composited()); });
        // No answer in time counts as not transparent, the choice that works on any screen.
        if (composited.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return false;
        return composited.get();
    }
    void dismiss_prompts_window() override {
        post_to_main([views = parts_.views] {
            // Only sends the page an event, so a page that does not react keeps its window;
            // `close_prompts_window` goes through the view layer instead.
            if (WebViews* live = views()) live->emit(kPromptsWindowLabel, "prompts://close", "null");
        });
    }
    std::expected<void, std::string> show_prompts_window() override {
        return on_main_with_views(parts_.views,
                                  [](WebViews& views) { return brelin::show_prompts_window(views); });
    }
    void close_prompts_window() override {
        post_to_main([views = parts_.views] {
            if (WebViews* live = views()) brelin::close_prompts_window(*live);
        });
    }
    std::expected<void, std::string> browser_open(std::string address, BrowserRect rect) override {
        return on_main_with_views(
            parts_.views, [browser = parts_.browser, address = std::move(address), rect](WebViews& views) {
                // Only the view layer is checked before this, so `browser` must give an object for
                // as long as `views` does.
                return browser()->open(views, address, rect);
            });
    }
    std::expected<void, std::string> browser_nav(std::string action) override {
        return on_main_with_views(parts_.views, [browser = parts_.browser, action = std::move(action)](
                                                    WebViews&) { return browser()->navigate(action); });
    }
    // Success here means only that the change was posted. With the view layer gone it is dropped,
    // and the caller is not told.
    std::expected<void, std::string> browser_bounds(BrowserRect rect) override {
        post_to_main([parts = parts_, rect] {
            if (parts.views()) parts.browser()->set_bounds(rect);
        });
        return {};
    }
    // Answers success at once, like `browser_bounds`, whatever becomes of the posted change.
    std::expected<void, std::string> browser_visible(bool visible) override {
        post_to_main([parts = parts_, visible] {
            if (parts.views()) parts.browser()->set_visible(visible);
        });
        return {};
    }
    void close_browser_view() override {
        post_to_main([parts = parts_] {
            if (parts.views()) parts.browser()->close();
        });
    }
    std::expected<void, std::string> open_debug_window() override {
        return on_main_with_views(
            parts_.views,
            [debug = parts_.debug_windows](WebViews& views) -> std::expected<void, std::string> {
                // Looked up before opening, as afterwards the window exists in either case. Only a
                // newly made window is reported to the debug windows; a repeated call on an open
                // one is not.
                const bool made = views.window(kDebugWindowLabel) == nullptr;
                auto opened = brelin::open_debug_window(views);
                if (opened && made)
                    if (GtkDebugWindows* windows = debug()) windows->opened(std::string(kDebugWindowLabel));
                return opened;
            });
    }
    std::expected<void, std::string> start_new_instance() override { return start_program_again(); }
    // Waits so that the caller can go on, for example to end the program, with the state already
    // saved.
    void save_main_window_state() override {
        auto done = std::make_shared<std::promise<void>>();
        auto saved = done->get_future();
        post_to_main([parts = parts_, done] {
            if (parts.views()) parts.save_main_window_state();
            // Set even when there was nothing to save, or the caller would sit out the full wait.
            done->set_value();
        });
        // After ten seconds the caller goes on without being told that the save is still
        // outstanding.
        saved.wait_for(std::chrono::seconds(10));
    }
    std::expected<void, std::string> make_pdf(PdfRequest request) override {
        return make_pdf_blocking(parts_.views, std::move(request));
    }
    std::expected<std::string, std::string> take_picture(PictureRequest request) override {
        return take_picture_blocking(parts_.views, std::move(request));
    }
    // No value covers an unknown label, a view layer that has gone and no answer within five
    // seconds; false is kept for a window that exists without the focus.
    std::optional<bool> window_has_focus(const std::string& label) override {
        auto answer = std::make_shared<std::promise<std::optional<bool>>>();
        auto focused = answer->get_future();
        post_to_main([views_now = parts_.views, answer, label] {
            WebViews* views = views_now();
            GtkWindow* window = views ? views->window(label) : nullptr;
            answer->set_value(window ? std::optional<bool>(gtk_window_has_toplevel_focus(window) != FALSE)
                                     : std::nullopt);
        });
        if (focused.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return std::nullopt;
        return focused.get();
    }
    std::optional<NotificationService> notification_service() override {
        return session_notification_service();
    }
    // Returns success once posted; without an application the notification is dropped silently.
    std::expected<void, std::string> show_notification(std::string title, std::string body) override {
        post_to_main([application = parts_.app, title = std::move(title), body = std::move(body)] {
            GApplication* app = application();
            if (!app) return;
            GNotification* notification = g_notification_new(title.c_str());
            g_notification_set_body(notification, body.c_str());
            // The fixed id makes a new notification replace the one shown before, so they do not
            // pile up.
            g_application_send_notification(app, "inbox", notification);
            // Sending does not take over the reference, so it is dropped here.
            g_object_unref(notification);
        });
        return {};
    }
    // Runs on the calling thread, unlike the window commands.
    std::expected<void, std::string> open_with_default_app(const std::string& path) override {
        GError* error = nullptr;
        // GLib wants an absolute path here; a relative one gives null and sets the error.
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
        // When the conversion fails the launch is not tried, so `error` is set by one of the two
        // calls at most.
        if (uri == nullptr || !g_app_info_launch_default_for_uri(uri, nullptr, &error)) {
            // The message is copied before the error that owns it is freed.
            std::string text = error ? error->message : "the file could not be opened";
            if (error) g_error_free(error);
            // May be null after a failed conversion, which `g_free` accepts.
            g_free(uri);
            return std::unexpected(text);
        }
        g_free(uri);
        return {};
    }

  private:
    ShellParts parts_;
};

}  // namespace

std::shared_ptr<DesktopShell> make_gtk_desktop_shell(ShellParts parts) {
    return std::make_shared<GtkDesktopShell>(parts);
}

}  // namespace brelin
