#pragma once
// Pop-up windows of our pages (window.open): a blank pop-up gets a window "popup-N" of its own, which its
// opener can write into; any other address, and a ninth pop-up, are refused. A pop-up cannot navigate away
// from "about:" pages, cannot open pop-ups of its own, carries its page's title ("Brelin" while blank) and
// closes when its page asks to. Main thread only.

#include "app/platform/web_views.hpp"

namespace brelin {

// The new-window handler of the main window's web view: the new web view, or null to refuse.
WebKitWebView* open_popup_window(WebViews& views, WebKitWebView* opener, WebKitNavigationAction* action);

}  // namespace brelin
