#pragma once
// App pages that show privacy placeholders: their real values are looked up in the privacy file, which the
// main thread never waits on, so such a page is made on the pool for blocking work.

#include <functional>
#include <string_view>

#include "app/pages/widget_pages.hpp"

namespace brelin {

// The work that answers a widget-scheme request for a page that shows privacy placeholders (its values script
// and the swapping script first in its head); empty for every other request, which `serve_widget_request`
// answers at once. Cheap: main thread. The work blocks: run it off the main thread.
std::function<WidgetResponse()> widget_request_off_main(const AppState* state, std::string_view host,
                                                        std::string_view path);

}  // namespace brelin
