#pragma once
// What a task shows on its stage, as one standalone HTML page with a title and the request behind it, and the
// library app that holds exactly that page. The commands that save, export, cache or discuss what is on
// screen start here.
//
// Thread-safe. Both call the Store: run them where blocking is allowed (a sequence command, or a task on the
// pool for blocking work), never on the main thread. Neither waits for a running turn.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/screen_record.hpp"

namespace brelin {

struct AppState;

// "That app is no longer available. Ask for it again."
extern const std::string_view kAppPageGone;

struct ScreenPage {
    std::string title;
    std::string request;  // the open app's library request, else the task's first request; may be empty
    std::string page;     // a complete HTML document
};

// The page of an answer text ("text" screens): the title and the text escaped, the text kept as written.
std::string answer_page_html(std::string_view title, std::string_view text);

// The page of a web address ("url" screens): the host and the address, and a script that asks the in-app
// browser to open the address at once, with a button to do it again.
std::string address_page_html(std::string_view host, std::string_view address);

// The page, its title and its request for what the task shows. When a turn holds the task lock it goes on
// without the open app and the task's request. Errors: kAppPageGone for an app page no longer registered,
// the text of normalize_address for a bad web address, or the Store's text.
std::expected<ScreenPage, std::string> current_screen_page(AppState& state, std::uint64_t task,
                                                           const Screen& screen);

struct EnsuredApp {
    std::int64_t id = 0;
    bool added = false;  // a new app was added; false when one with exactly this page was there already
};

// The live library app whose page is exactly `page.page`, else a new one added through insert_app_checked
// with the page's request and title. The refusal or the Store's text ("no rows" for its not-found error).
std::expected<EnsuredApp, std::string> ensure_app_for_html(AppState& state, const ScreenPage& page);

}  // namespace brelin
