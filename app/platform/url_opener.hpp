#pragma once
// The desktop's opener of web and mail addresses (behind `open_external_url`, app/desktop/external_url.hpp).

#include <gtk/gtk.h>

#include <functional>

#include "app/desktop/external_url.hpp"

namespace brelin {

// An opener that shows the address with `gtk_show_uri_on_window` on the main thread (posted there and
// awaited when called from another thread), over the window `parent` gives (null: none). No shell is
// involved: the address reaches GIO's handler lookup as one argument. The error is GLib's text.
UrlOpener make_gtk_url_opener(std::function<GtkWindow*()> parent);

}  // namespace brelin
