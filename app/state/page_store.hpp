#pragma once
// The pages of the apps on screen, kept in memory under fresh ids (`AppState::widget_pages`); the widget
// scheme serves them (app/pages/widget_pages.hpp).
//
// Thread-safe: the queue, the preview slot and the theme each have their own short-held lock, never held
// together.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/locked.hpp"

namespace brelin {

// One registered app page.
struct WidgetPage {
    std::string id;       // a version-4 UUID, lower case: the page's address and origin name, never reused
    std::uint64_t owner;  // the page task number, or the task number of a desktop widget's window
    std::string html;     // the page as registered, before anything is put into it
    std::uint32_t window = 0;  // the window it was registered for: 0 is the task's app, 1… its extra windows
};

// Whom a registered page belongs to: the calls of its frame are checked against it.
struct PageOwner {
    std::uint64_t owner = 0;
    std::uint32_t window = 0;
};

// The page store and the preview slot, in `AppState::widget_pages`. Empty at start; nothing goes to disk.
class WidgetPageStore {
  public:
    // At most this many pages of one owner; the preview slot never counts.
    static constexpr std::size_t kPerOwner = 16;

    // Stores the page at the back of the queue under a fresh id and gives the id; `window` is the window of
    // the owner's screen it is made for (0: the app). When the owner then has more than 16 pages, its oldest
    // one goes (one registration removes at most one page).
    std::string register_widget_page(std::uint64_t owner, std::string html, std::uint32_t window = 0);
    // Puts the page into the preview slot under a fresh id, dropping the page it held, and gives the id.
    std::string register_preview_page(std::string html);
    // A copy of the page with that id: the preview slot first, then the queue from the front.
    std::optional<std::string> find_widget_page(std::string_view id) const;
    // The owner of the queued page with that id; none for the preview slot, an unknown id and a page pushed
    // out of the queue.
    std::optional<PageOwner> page_owner(std::string_view id) const;
    // Removes every page of the owner; the others keep their order.
    void forget_widget_pages(std::uint64_t owner);

    // The ids of the queue, front first (tests and diagnostics).
    std::vector<std::string> ids() const;

    // The person's theme as a style element for the head of every page served (app/pages/widget_pages.hpp's
    // `theme_style`), so an app is drawn in it from its first frame; empty until the main window sends one.
    void set_theme_style(std::string style);
    std::string theme_style() const;

  private:
    mutable Locked<std::deque<WidgetPage>> pages_;
    mutable Locked<std::optional<std::pair<std::string, std::string>>> preview_;
    Locked<std::string> theme_style_;
};

}  // namespace brelin
