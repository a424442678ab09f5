#pragma once
// The session of a window's page that the shell loads again: the IPC token of the main window, the widget key
// of a desktop widget or app window.

#include <string_view>

#include "app/state/state.hpp"

namespace brelin {

// Before the shell reloads a window's page because its web process ended: the main window's new page gets a
// fresh session token, as a page at start does, and the old token stops working; the old page's tasks end as
// at a restart, their conversations kept for the new page's (it brings them back, see page_ended and
// open_from_cache's "from"), and `why` waits for the new page, with the
// app page that hung it when `busy_frame` (the address of the frame whose script kept the process busy) is
// one. A widget or app window's new page gets a fresh widget key the same way. Other windows ask for none.
void renew_session_for_reloaded_page(AppState& state, std::string_view window_label,
                                     PageEnd why = PageEnd::crashed, std::string_view busy_frame = {});

}  // namespace brelin
