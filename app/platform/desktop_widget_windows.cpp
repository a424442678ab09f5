/*
 * Makes, places, stacks and closes GTK windows by label, turning the monitors' geometry into
 * physical pixels for the caller's placement function and its chosen rectangle back into GTK's
 * logical units. Window work runs on the main thread: calls that return an outcome go through
 * `on_main` and wait for it, while the others may only post. No window pointer is kept; the label
 * is looked up afresh in the live view layer, so a closed window gives an error or nothing. The
 * pinned and fresh marks sit on the GTK window itself, where `open` leaves them for `show` and the
 * focus-out handler.
 */
#include "app/platform/desktop_widget_windows.hpp"

#include <chrono>
#include <cmath>
#include <future>

#include "app/ipc/app_context.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"

namespace brelin {
namespace {

// The window page, the same for widgets and app windows.
constexpr std::string_view kWidgetPage = "desktop-widget.html";
constexpr int kMinWidth = 160;
constexpr int kMinHeight = 120;

// Each monitor is multiplied by its own scale: at scale 2, one at x 1920 and 1920 wide is listed
// at x 3840 and 3840 wide. Without a display the list is empty and `primary` unset, so a placement
// function has to cope with both.
ScreenLayout screen_layout() {
    ScreenLayout layout;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return layout;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        if (!monitor) continue;
        GdkRectangle box{};
        gdk_monitor_get_geometry(monitor, &box);
        const int scale = gdk_monitor_get_scale_factor(monitor);
        // Widened to 64 bits before the multiplication, so that the product cannot overflow an
        // int.
        layout.monitors.push_back({std::int64_t{box.x} * scale, std::int64_t{box.y} * scale,
                                   std::int64_t{box.width} * scale, std::int64_t{box.height} * scale});
    }
    // A display need not name a primary monitor; `primary` then stays unset although `monitors`
    // may be filled.
    if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) {
        GdkRectangle area{};
        // On X11 the work area is the desktop's _NET_WORKAREA for the primary monitor.
        gdk_monitor_get_workarea(primary, &area);
        const int scale = gdk_monitor_get_scale_factor(primary);
        layout.primary =
            ScreenLayout::Primary{static_cast<double>(scale),
                                  {std::int64_t{area.x} * scale, std::int64_t{area.y} * scale,
                                   std::int64_t{area.width} * scale, std::int64_t{area.height} * scale}};
    }
    return layout;
}

// The result is used as a divisor in `apply_rect`, so it must never be zero.
int window_scale(GtkWindow* window) {
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    return scale > 0 ? scale : 1;
}

// Takes physical pixels and divides them down to logical ones, dropping the remainder: at scale 2
// a width of 901 becomes 450.
void apply_rect(GtkWindow* window, const Rect& rect, int scale) {
    gtk_window_move(window, rect.x / scale, rect.y / scale);
    // A side of 1 pixel at scale 2 would divide to 0, and GTK wants sizes above zero, hence the
    // floor of 1. The scale is made unsigned to match the unsigned sides.
    gtk_window_resize(window, std::max<int>(1, static_cast<int>(rect.w / static_cast<unsigned>(scale))),
                      std::max<int>(1, static_cast<int>(rect.h / static_cast<unsigned>(scale))));
}

// Runs `work` on the main thread and gives its outcome: in place when already there (the set-up step),
// else posted and waited for.
template <typename T>
T on_main(std::function<T()> work, T when_gone) {
    // Posting and then waiting here would block the very thread that has to run the work.
    if (on_main_thread()) return work();
    // Shared with the posted closure, which may still run after this call has timed out and
    // returned; the promise must outlive the caller's frame.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    post_to_main([promise, work = std::move(work)] { promise->set_value(work()); });
    // Giving up does not cancel the work: it stays posted and may take effect later, though the
    // caller was told `when_gone`.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return when_gone;
    return answer.get();
}

// Whether a widget window is pinned above the others, kept on the window for its first-look handler.
constexpr const char* kPinnedKey = "brelin-pinned";
// A widget just added: shown in front once.
constexpr const char* kFreshKey = "brelin-fresh";

// The flag is stored in the pointer value itself, so there is nothing to free, and a window
// without the mark reads as not pinned.
void remember_pinned(GtkWindow* window, bool pinned) {
    g_object_set_data(G_OBJECT(window), kPinnedKey, GINT_TO_POINTER(pinned ? 1 : 0));
}

// Once: a new widget that lost the focus goes below the other windows, unless it was pinned meanwhile.
gboolean sink_after_first_look(GtkWidget* widget, GdkEvent*, gpointer) {
    // Matches on both the function and the null data given when connecting; with other data the
    // handler would stay connected and run at every loss of focus.
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(sink_after_first_look), nullptr);
    GtkWindow* window = GTK_WINDOW(widget);
    // Read now rather than when the window was made, because `set_pinned` may have changed it
    // since.
    if (!GPOINTER_TO_INT(g_object_get_data(G_OBJECT(window), kPinnedKey)))
        gtk_window_set_keep_below(window, TRUE);
    // FALSE lets GTK go on with its own handling of the focus event.
    return FALSE;
}

class GtkWidgetWindows final : public WidgetWindows {
  public:
    GtkWidgetWindows(std::function<WebViews*()> views, std::function<void(const std::string&)> made)
        : views_(std::move(views)), made_(std::move(made)) {}

    // There are three outcomes: an error when there is no view layer or no window could be made,
    // an empty value when `place` chose no rectangle (the window exists all the same), or the
    // rectangle asked for.
    std::expected<std::optional<Rect>, std::string> open(
        const WidgetWindowSpec& spec,
        std::function<std::optional<Rect>(const ScreenLayout&)> place) override {
        using Answer = std::expected<std::optional<Rect>, std::string>;
        // `spec` is captured by value: the caller's object may be gone by the time the work runs
        // after a timeout.
        return on_main<Answer>(
            [this, spec, place = std::move(place)]() -> Answer {
                WebViews* views = views_();
                if (!views) return std::unexpected(std::string(kNoWidgetWindows));
                WindowSpec window_spec;
                window_spec.label = spec.label;
                window_spec.url = std::string(kHostPageOrigin) + "/" + std::string(kWidgetPage);
                window_spec.title = spec.title;
                window_spec.width = static_cast<int>(kWidgetWidth);
                window_spec.height = static_cast<int>(kWidgetHeight);
                window_spec.min_width = kMinWidth;
                window_spec.min_height = kMinHeight;
                // Made hidden, so that decoration, stacking and position are settled before `show`
                // brings it up.
                window_spec.visible = false;
                GtkWindow* window = views->create(window_spec);
                if (!window) return std::unexpected("Could not make the window " + spec.label + ".");
                if (spec.app_window) {
                    // The id ends the class name, so app 7 gets a class ending in 7 and its
                    // windows can be told from those of app 8.
                    const std::string wm_class =
                        std::string(kAppWindowClassPrefix) + std::to_string(spec.app_id);
                    // GTK 3 marks this call as deprecated; the warning is silenced for it alone.
                    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
                    gtk_window_set_wmclass(window, wm_class.c_str(), wm_class.c_str());
                    G_GNUC_END_IGNORE_DEPRECATIONS
                    if (spec.icon) {
                        GError* error = nullptr;
                        // A missing or unreadable icon leaves the program's own.
                        if (!gtk_window_set_icon_from_file(window, spec.icon->c_str(), &error) && error)
                            g_error_free(error);
                    }
                } else {
                    gtk_window_set_decorated(window, FALSE);
                    gtk_window_set_skip_taskbar_hint(window, TRUE);
                    gtk_window_set_skip_pager_hint(window, TRUE);
                    remember_pinned(window, spec.pinned);
                    // A widget just added shows in front of Brelin's window, where the person sees it; it
                    // goes to the desktop's layer once it first loses the focus.
                    if (spec.fresh && !spec.pinned)
                        g_signal_connect(window, "focus-out-event", G_CALLBACK(sink_after_first_look),
                                         nullptr);
                    // A fresh widget is not put below yet, as it would open hidden behind other
                    // windows; its mark makes `show` raise it instead. Any other widget gets
                    // exactly one of the two hints, below or above.
                    if (spec.fresh)
                        g_object_set_data(G_OBJECT(window), kFreshKey, GINT_TO_POINTER(1));
                    else
                        gtk_window_set_keep_below(window, !spec.pinned);
                    gtk_window_set_keep_above(window, spec.pinned);
                }
                // Told before placing, so the label is reported even when `place` gives no
                // rectangle.
                if (made_) made_(spec.label);
                std::optional<Rect> rect = place(screen_layout());
                // The rectangle returned is the one asked for, not one read back from the window,
                // so the rounding in `apply_rect` does not show in it.
                if (rect) apply_rect(window, *rect, window_scale(window));
                return rect;
            },
            std::unexpected(std::string(kNoWidgetWindows)));
    }

    std::expected<void, std::string> show(const std::string& label) override {
        return on_main<std::expected<void, std::string>>(
            [this, label]() -> std::expected<void, std::string> {
                GtkWindow* window = find(label);
                if (!window) return std::unexpected(std::string(kWidgetClosed));
                gtk_widget_show(GTK_WIDGET(window));
                // Only a widget with the fresh mark is raised as well; others come up where their
                // stacking hint puts them.
                if (g_object_get_data(G_OBJECT(window), kFreshKey)) gtk_window_present(window);
                return {};
            },
            std::unexpected(std::string(kWidgetClosed)));
    }

    std::expected<void, std::string> focus(const std::string& label) override {
        return on_main<std::expected<void, std::string>>(
            [this, label]() -> std::expected<void, std::string> {
                GtkWindow* window = find(label);
                if (!window) return std::unexpected(std::string(kWidgetClosed));
                // A minimized window is brought back first, then asked to the front.
                gtk_window_deiconify(window);
                gtk_window_present(window);
                return {};
            },
            std::unexpected(std::string(kWidgetClosed)));
    }

    std::expected<void, std::string> set_pinned(const std::string& label, bool pinned) override {
        return on_main<std::expected<void, std::string>>(
            [this, label, pinned]() -> std::expected<void, std::string> {
                GtkWindow* window = find(label);
                if (!window) return std::unexpected(std::string(kWidgetClosed));
                // The mark has to follow the hints: a focus-out handler still waiting from `open`
                // reads it, and with an old value would sink a widget that has just been pinned.
                remember_pinned(window, pinned);
                gtk_window_set_keep_below(window, !pinned);
                gtk_window_set_keep_above(window, pinned);
                return {};
            },
            std::unexpected(std::string(kWidgetClosed)));
    }

    // Gives no outcome, so a worker does not wait: the window may still exist when the call
    // returns. On the main thread it is handled before returning.
    void destroy(const std::string& label) override {
        auto work = [this, label] {
            if (WebViews* views = views_()) views->destroy(label);
        };
        if (on_main_thread())
            work();
        else
            post_to_main(work);
    }

    // No value means there is no main window or no answer in time, which callers must keep apart
    // from false, a window that exists but is hidden.
    std::optional<bool> main_window_visible() override {
        return on_main<std::optional<bool>>(
            [this]() -> std::optional<bool> {
                GtkWindow* main = find(std::string(kMainWindow.label));
                if (!main) return std::nullopt;
                return gtk_widget_get_visible(GTK_WIDGET(main)) != FALSE;
            },
            std::nullopt);
    }

    void focus_main_window() override {
        // Posted even from the main thread, so the window is not yet raised when this returns.
        post_to_main([this] {
            if (GtkWindow* main = find(std::string(kMainWindow.label))) gtk_window_present(main);
        });
    }

    std::optional<std::filesystem::path> desktop_folder() override {
        // GLib may answer null here. The string view makes this a comparison of text, not of two
        // pointers.
        const char* desktop = g_get_user_special_dir(G_USER_DIRECTORY_DESKTOP);
        // Without a configured desktop folder GLib answers the home folder itself: no place for launchers.
        if (desktop && std::string_view(desktop) != g_get_home_dir()) return std::filesystem::path(desktop);
        return WidgetWindows::desktop_folder();
    }

    void trust_launcher(const std::filesystem::path& path) override {
        // GNOME's desktop starts a launcher only when it is marked trusted; without GVfs this fails quietly.
        GFile* file = g_file_new_for_path(path.c_str());
        GError* error = nullptr;
        if (!g_file_set_attribute_string(file, "metadata::trusted", "true", G_FILE_QUERY_INFO_NONE, nullptr,
                                         &error) &&
            error)
            g_error_free(error);
        g_object_unref(file);
    }

  private:
    // Main thread only. Null stands both for a view layer that has gone and for an unknown label;
    // callers treat the two alike.
    GtkWindow* find(const std::string& label) {
        WebViews* views = views_();
        return views ? views->window(label) : nullptr;
    }

    std::function<WebViews*()> views_;
    std::function<void(const std::string&)> made_;
};

}  // namespace

std::shared_ptr<WidgetWindows> make_gtk_widget_windows(std::function<WebViews*()> views,
                                                       std::function<void(const std::string&)> made) {
    return std::make_shared<GtkWidgetWindows>(std::move(views), std::move(made));
}

std::optional<Rect> widget_window_rect(GtkWindow* window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // A window that was never realized has no GDK window yet, and so no place on the screen to
    // report.
    if (!gdk || (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED)) return std::nullopt;
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(window, &x, &y);
    gtk_window_get_size(window, &w, &h);
    if (w <= 0 || h <= 0) return std::nullopt;
    // The way back from `apply_rect`, but not exact: 901 pixels at scale 2 were set as 450 and are
    // read as 900.
    const int scale = window_scale(window);
    return Rect{x * scale, y * scale, static_cast<std::uint32_t>(w * scale),
                static_cast<std::uint32_t>(h * scale)};
}

bool on_widget_close_button(int width, double x, double y) {
    // The left and top edges count, the right and bottom ones do not. At width 320 that is x from
    // 293 up to but not including 317, and y from 3 up to 25.
    return x >= width - 27 && x < width - 3 && y >= 3 && y < 25;
}

}  // namespace brelin
