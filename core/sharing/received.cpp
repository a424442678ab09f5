/*
 * Stores a page from someone else, looking it up by its exact html before inserting it, which is
 * what keeps one app per page.
 */
#include "core/sharing/received.hpp"

#include "store/store.hpp"

namespace brelin {

std::expected<ReceivedApp, std::string> receive_app(Store& store, const std::string& request,
                                                    const std::string& title, const std::string& html,
                                                    const Windows& windows) {
    auto found = store.find_by_html(html);
    if (!found) return std::unexpected(found.error().text());
    // The app found is returned as it is: this call's request, title and windows are dropped.
    if (*found) return ReceivedApp{**found, false};
    auto added = store.insert_app(request, title, html, "shared", "", "");
    if (!added) return std::unexpected(added.error().text());
    if (auto kept = store.set_windows(*added, windows); !kept) return std::unexpected(kept.error().text());
    return ReceivedApp{*added, true};
}

// The prefix is matched case-sensitively, so "DATA:IMAGE/png" fails.
bool is_picture_data(std::string_view picture) {
    return picture.size() >= 11 && picture.starts_with("data:image/");
}

}  // namespace brelin
