#pragma once
// The main window reopens where the person left it: its last normal placement is kept in memory while the
// program runs and written with the maximized flag to "window-state.json" when the window closes or the
// program quits; the first showing in a process applies it after checking that it is still on a screen.
//
// Positions and sizes are physical desktop pixels; positions signed, sizes unsigned. The window itself is
// reached through `WindowOps`, so the rules here run and are tested without a display.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

struct Rect {
    std::int32_t x = 0, y = 0;
    std::uint32_t w = 0, h = 0;
    bool operator==(const Rect&) const = default;
};

struct Monitor {
    Rect full;
    Rect work;  // the full rectangle less panels and docks
};

// The content of "window-state.json".
struct SavedWindow {
    Rect rect;  // the last normal placement, also when maximized
    bool maximized = false;
    bool operator==(const SavedWindow&) const = default;
};

std::filesystem::path window_state_path(const std::filesystem::path& data_dir);

// Reads the file strictly: the five keys each once with the right type and range; other keys ignored.
std::expected<SavedWindow, std::string> parse_window_state(std::string_view text);
// Pretty-printed, two-space indent, keys x, y, w, h, maximized, no line break after "}".
std::string format_window_state(const SavedWindow& saved);

// The saved place counts as on a screen when a monitor's full rectangle overlaps the window's span by at
// least 120 pixels and holds its 40-pixel top strip.
bool placement_visible(const Rect& rect, std::span<const Monitor> monitors);
// The monitor whose work area overlaps `rect` most; the later one on a tie, the last when none overlaps.
std::size_t best_monitor(std::span<const Monitor> monitors, const Rect& rect);
// `rect` shrunk to the work area and moved inside it.
Rect fit_into(const Rect& rect, const Rect& work);

// The window operations the rules need. Every question may fail (none); commands may fail silently.
class WindowOps {
  public:
    virtual ~WindowOps() = default;
    virtual std::optional<bool> is_maximized() = 0;
    virtual std::optional<bool> is_fullscreen() = 0;
    virtual std::optional<bool> is_minimized() = 0;
    virtual std::optional<std::pair<std::int32_t, std::int32_t>> outer_position() = 0;
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> outer_size() = 0;
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() = 0;
    virtual void move(std::int32_t x, std::int32_t y) = 0;
    virtual void set_inner_size(std::uint32_t w, std::uint32_t h) = 0;
    virtual void maximize() = 0;
    virtual void leave_fullscreen() = 0;
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual std::optional<std::vector<Monitor>> monitors() = 0;
    virtual std::optional<Monitor> primary_monitor() = 0;
};

// Makes the window's outer size `w` x `h`: up to three measured attempts through the inner size.
void set_outer_size(WindowOps& window, std::uint32_t w, std::uint32_t h);

// The main window's placement memory. Thread-safe; the lock is never held across a window operation.
class WindowState {
  public:
    explicit WindowState(std::filesystem::path file) : file_(std::move(file)) {}

    // Records the placement when the window is in a normal state (not maximized, full screen, minimized).
    void remember_window_placement(WindowOps& window);
    // Writes the file from the last normal placement and the maximized flag; nothing when none is known.
    void save_window_state(WindowOps& window);
    // Shows the main window (none: nothing happens); the first call of the process applies the saved state.
    void restore_main_window(WindowOps* window);

    std::optional<Rect> last_placement() const;

  private:
    void set_last(const Rect& rect);
    std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::optional<Rect> last_;
    std::atomic<bool> restored_{false};
};

}  // namespace brelin
