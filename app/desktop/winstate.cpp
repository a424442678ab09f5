/*
 * Carries a window's outer rectangle and maximized flag from one run to the next in a small JSON
 * file. remember_window_placement keeps the latest normal rectangle in memory, save_window_state
 * writes it, and restore_main_window reads, checks and applies it once. The rectangle is shared by
 * all three and guarded by a mutex. A file that is missing, unreadable or no longer fits the
 * monitors leads to the default: maximized on the primary monitor.
 */
#include "app/desktop/winstate.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/try.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

constexpr std::uint32_t kMinWidth = 200;
constexpr std::uint32_t kMinHeight = 150;
// At least this many columns of the window, and the whole title strip below, must lie on a single
// monitor, so that the window can still be grabbed.
constexpr std::int64_t kMinVisibleSpan = 120;
constexpr std::int64_t kTitleStrip = 40;
// The file holds five numbers; anything near this size is not ours.
constexpr std::size_t kMaxStateFileBytes = 64 * 1024;

// Adds in 64 bits and stops at the 32-bit maximum, so a huge saved width cannot wrap round to a
// negative edge.
std::int64_t saturating_end(std::int32_t start, std::int64_t length) {
    return std::min<std::int64_t>(static_cast<std::int64_t>(start) + length,
                                  std::numeric_limits<std::int32_t>::max());
}

// Length shared by two half-open ranges; ranges that only touch, or lie apart, give 0.
std::int64_t overlap(std::int64_t a0, std::int64_t a1, std::int64_t b0, std::int64_t b1) {
    return std::max<std::int64_t>(0, std::min(a1, b1) - std::max(a0, b0));
}

// Reads as 64-bit first, so that a number too large for T is refused rather than cut: 4294967296
// for a width would otherwise become 0.
template <typename T>
std::expected<T, std::string> ranged(const Json& object, std::string_view key) {
    auto value = get_i64(object, key);
    if (!value) {
        // Unsigned values above the signed range still read as numbers; they are out of range either way.
        return std::unexpected(value.error());
    }
    if (*value < std::numeric_limits<T>::min() || *value > std::numeric_limits<T>::max())
        return std::unexpected("invalid value: integer `" + std::to_string(*value) + "` out of range");
    return static_cast<T>(*value);
}

}  // namespace

std::filesystem::path window_state_path(const std::filesystem::path& data_dir) {
    return data_dir / "window-state.json";
}

// TRY returns the first error at once, so a caller gets either all five fields or none. Whether
// the rectangle is usable is decided later, in restore_main_window.
std::expected<SavedWindow, std::string> parse_window_state(std::string_view text) {
    auto parsed = TRY(parse_json(text));
    if (!parsed.is_object()) return std::unexpected(invalid_type(parsed, "struct Saved"));
    auto x = TRY(ranged<std::int32_t>(parsed, "x"));
    auto y = TRY(ranged<std::int32_t>(parsed, "y"));
    auto w = TRY(ranged<std::uint32_t>(parsed, "w"));
    auto h = TRY(ranged<std::uint32_t>(parsed, "h"));
    auto maximized = TRY(get_bool(parsed, "maximized"));
    return SavedWindow{Rect{x, y, w, h}, maximized};
}

std::string format_window_state(const SavedWindow& saved) {
    OrderedJson record;
    record["x"] = saved.rect.x;
    record["y"] = saved.rect.y;
    record["w"] = saved.rect.w;
    record["h"] = saved.rect.h;
    record["maximized"] = saved.maximized;
    return to_json_pretty(record);
}

// Each monitor is judged alone: 60 columns on one and 60 on its neighbour do not add up to 120.
// The full area is used, so a window behind a panel still counts. An empty list gives false.
bool placement_visible(const Rect& rect, std::span<const Monitor> monitors) {
    std::int64_t right = saturating_end(rect.x, rect.w);
    std::int64_t strip_bottom = saturating_end(rect.y, kTitleStrip);
    for (const auto& m : monitors) {
        std::int64_t mx1 = static_cast<std::int64_t>(m.full.x) + m.full.w;
        std::int64_t my1 = static_cast<std::int64_t>(m.full.y) + m.full.h;
        if (overlap(rect.x, right, m.full.x, mx1) >= kMinVisibleSpan &&
            overlap(rect.y, strip_bottom, m.full.y, my1) >= kTitleStrip)
            return true;
    }
    return false;
}

// Compares the area shared with each work area. An empty list also returns 0, which is then no
// valid index, so the caller must check for that first.
std::size_t best_monitor(std::span<const Monitor> monitors, const Rect& rect) {
    auto area = [&](const Monitor& m) {
        const Rect& a = m.work;
        std::int64_t dx = overlap(rect.x, static_cast<std::int64_t>(rect.x) + rect.w, a.x,
                                  static_cast<std::int64_t>(a.x) + a.w);
        std::int64_t dy = overlap(rect.y, static_cast<std::int64_t>(rect.y) + rect.h, a.y,
                                  static_cast<std::int64_t>(a.y) + a.h);
        return dx * dy;
    };
    std::size_t best = 0;
    std::int64_t best_area = monitors.empty() ? 0 : area(monitors[0]);
    for (std::size_t i = 1; i < monitors.size(); ++i) {
        std::int64_t a = area(monitors[i]);
        // With >= a tie goes to the later monitor, and a rectangle that touches none ends up on
        // the last one.
        if (a >= best_area) {
            best = i;
            best_area = a;
        }
    }
    return best;
}

// Shrinks first, then shifts. The size can no longer exceed the work area, so the largest allowed
// x is never left of its edge: for width 800 in 1920, a saved x of 1500 becomes 1120.
Rect fit_into(const Rect& rect, const Rect& work) {
    Rect out;
    out.w = std::min(rect.w, work.w);
    out.h = std::min(rect.h, work.h);
    std::int64_t max_x = static_cast<std::int64_t>(work.x) + work.w - out.w;
    std::int64_t max_y = static_cast<std::int64_t>(work.y) + work.h - out.h;
    out.x = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(rect.x, work.x, std::max<std::int64_t>(work.x, max_x)));
    out.y = static_cast<std::int32_t>(
        std::clamp<std::int64_t>(rect.y, work.y, std::max<std::int64_t>(work.y, max_y)));
    return out;
}

// The window can only be given an inner size, so the frame is measured and taken off. Up to three
// rounds measure again after each request, in case the frame or the size came out differently; it
// stops early once the outer size matches or cannot be read.
void set_outer_size(WindowOps& window, std::uint32_t w, std::uint32_t h) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto outer = window.outer_size();
        auto inner = window.inner_size();
        if (!outer || !inner) return;
        if (outer->first == w && outer->second == h) return;
        auto inner_for = [](std::uint32_t wanted, std::uint32_t outer_v, std::uint32_t inner_v) {
            // Wanted minus frame, in 64 bits so it may go below zero: 1000 - 800 + 780 = 980. The
            // clamp keeps at least one pixel.
            std::int64_t v = static_cast<std::int64_t>(wanted) - outer_v + inner_v;
            return static_cast<std::uint32_t>(
                std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
        };
        window.set_inner_size(inner_for(w, outer->first, inner->first),
                              inner_for(h, outer->second, inner->second));
    }
}

std::optional<Rect> WindowState::last_placement() const {
    std::lock_guard lock(mutex_);
    return last_;
}

void WindowState::set_last(const Rect& rect) {
    std::lock_guard lock(mutex_);
    last_ = rect;
}

// Skips any state in which the rectangle is not the one to return to, leaving the earlier value in
// place. A state the window cannot report counts as normal.
void WindowState::remember_window_placement(WindowOps& window) {
    if (window.is_maximized().value_or(false) || window.is_fullscreen().value_or(false) ||
        window.is_minimized().value_or(false))
        return;
    auto position = window.outer_position();
    auto size = window.outer_size();
    if (!position || !size || size->first == 0 || size->second == 0) return;
    set_last(Rect{position->first, position->second, size->first, size->second});
}

void WindowState::save_window_state(WindowOps& window) {
    remember_window_placement(window);
    // Still empty if no normal placement was ever seen; then nothing is written and an existing
    // file stays as it is.
    auto last = last_placement();
    if (!last) return;
    SavedWindow saved{*last, window.is_maximized().value_or(false)};
    // A folder that cannot be made ends the save quietly, and the result of the write is dropped
    // too, so the caller hears of neither.
    if (!create_private_folders(file_.parent_path())) return;
    (void)write_file_atomic(file_, format_window_state(saved),
                            {.mode = 0600, .durability = Durability::rename_only});
}

void WindowState::restore_main_window(WindowOps* window) {
    if (!window) return;
    // exchange sets the flag and returns its former value in one step, so only the first call with
    // a window places it. The null check comes before, so a call without a window does not use
    // this up.
    if (!restored_.exchange(true)) {
        window->leave_fullscreen();
        std::optional<SavedWindow> saved;
        // The size limit and the regular-file read keep a strange file from delaying the start; a
        // failed read or parse leaves saved empty.
        if (auto text = read_regular_file(file_, kMaxStateFileBytes)) {
            if (auto parsed = parse_window_state(*text)) saved = *parsed;
        }
        bool applied = false;
        if (saved && saved->rect.w >= kMinWidth && saved->rect.h >= kMinHeight) {
            auto monitors = window->monitors();
            if (monitors && placement_visible(saved->rect, *monitors)) {
                Rect target = saved->rect;
                auto again = window->monitors();
                if (again && !again->empty())
                    target = fit_into(saved->rect, (*again)[best_monitor(*again, saved->rect)].work);
                window->move(target.x, target.y);
                set_outer_size(*window, target.w, target.h);
                // Repeated so that the position holds even if the resize shifted the window.
                window->move(target.x, target.y);
                // Recorded before maximizing, because a maximized window is not measured: without
                // it, saving in that state would have no normal rectangle to write.
                set_last(target);
                if (saved->maximized) window->maximize();
                applied = true;
            }
        }
        if (!applied) {
            // Moving first makes the window maximize on the primary monitor; if none is known, it
            // maximizes where it is.
            if (auto primary = window->primary_monitor()) window->move(primary->full.x, primary->full.y);
            window->maximize();
        }
        window->show();
        // Checks the size again now that the window is shown; nothing is resized if it already
        // matches. There is no rectangle here after the default placement.
        if (auto last = last_placement()) {
            if (!window->is_maximized().value_or(false)) set_outer_size(*window, last->w, last->h);
        }
    }
    // Reached on every call with a window, so later calls simply bring it back to the front where
    // it was.
    window->show();
    window->unminimize();
    window->focus();
}

}  // namespace brelin
