/*
 * Keeps registered HTML pages in one queue shared by all owners, plus a single preview page in a
 * slot of its own. New pages join the back, so the first match from the front is an owner's
 * oldest, which the per-owner limit relies on. Lookups hand out copies made under the lock, so a
 * caller's text survives a later removal.
 */
#include "app/state/page_store.hpp"

#include <algorithm>
#include <iterator>

#include "base/ids.hpp"

namespace brelin {

std::string WidgetPageStore::register_widget_page(std::uint64_t owner, std::string html,
                                                  std::uint32_t window) {
    std::string id = new_uuid();
    auto pages = pages_.lock();
    pages->push_back(WidgetPage{id, owner, std::move(html), window});
    std::size_t count = 0;
    // The new page is counted too: with 16 already held, the count is 17 and one goes. The search
    // below therefore always finds a page, and never the new one, which is last.
    for (const WidgetPage& page : *pages) count += page.owner == owner;
    if (count > kPerOwner) {
        auto oldest = std::find_if(pages->begin(), pages->end(),
                                   [owner](const WidgetPage& page) { return page.owner == owner; });
        pages->erase(oldest);
    }
    return id;
}

std::string WidgetPageStore::register_preview_page(std::string html) {
    std::string id = new_uuid();
    std::optional<std::pair<std::string, std::string>> dropped;
    {
        auto preview = preview_.lock();
        dropped = std::exchange(*preview, std::pair{id, std::move(html)});
    }
    return id;  // the old page is freed after the lock is let go
}

std::optional<std::string> WidgetPageStore::find_widget_page(std::string_view id) const {
    {
        auto preview = preview_.lock();
        if (*preview && (*preview)->first == id) return (*preview)->second;
    }
    auto pages = pages_.lock();
    for (const WidgetPage& page : *pages)
        if (page.id == id) return page.html;
    return std::nullopt;
}

std::optional<PageOwner> WidgetPageStore::page_owner(std::string_view id) const {
    auto pages = pages_.lock();
    for (const WidgetPage& page : *pages)
        if (page.id == id) return PageOwner{page.owner, page.window};
    return std::nullopt;
}

void WidgetPageStore::forget_widget_pages(std::uint64_t owner) {
    // Declared before the lock and so destroyed after it: the removed pages' texts are freed once
    // the lock is let go.
    std::deque<WidgetPage> gone;
    auto pages = pages_.lock();
    // A plain partition could reorder the kept pages, and the limit would then drop the wrong one.
    auto keep = std::stable_partition(pages->begin(), pages->end(),
                                      [owner](const WidgetPage& page) { return page.owner != owner; });
    std::move(keep, pages->end(), std::back_inserter(gone));
    pages->erase(keep, pages->end());
}

std::vector<std::string> WidgetPageStore::ids() const {
    std::vector<std::string> out;
    auto pages = pages_.lock();
    for (const WidgetPage& page : *pages) out.push_back(page.id);
    return out;
}

void WidgetPageStore::set_theme_style(std::string style) {
    theme_style_.set(std::move(style));
}

std::string WidgetPageStore::theme_style() const {
    return theme_style_.get();
}

}  // namespace brelin
