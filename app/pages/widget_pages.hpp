#pragma once
// The pages of the apps on screen, kept in memory under fresh ids and served to sandboxed frames through the
// "widget" scheme, each page on a host of its own (`<id>.localhost`), so each app is its own web origin. Also
// the text functions every page assembly uses (putting an insert into a page's head, the print-ready copy)
// and the answer of one scheme request (`serve_widget_request`), which the platform layer calls.
//
// No GTK here. The page store itself is app/state/page_store.hpp.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/media_grants.hpp"
#include "app/state/page_store.hpp"
#include "core/json.hpp"
#include "core/locked.hpp"

namespace brelin {

struct AppState;

// ---- page text ----

// Puts `insert` into the page's head: after the first "<head…>" tag (ASCII case ignored), else in a new head
// after the first "<html…>" tag, else wraps the page in a whole document. Adds "<!doctype html>" unless the
// page begins (after white space) with a doctype.
std::string inject_into_head(std::string_view page, std::string_view insert);

// True when the page holds the OpenUI program element `<script type="text/openui" id="openui-src">`.
bool is_openui_page(std::string_view page);

// The page with the print policy and the print style put into its head: no script runs, only inline pictures.
std::string print_ready_page(std::string_view page);

// The theme sent by the main window ({"dark": bool, "tokens": {name: value}}) as the style element the page
// runtime keeps it in ("vq-theme"), for the head of every page served: one rule for the root with the same
// text, the same tokens kept and the same order as the runtime writes on a theme message, so the message that
// follows changes nothing. A token is kept only when its name is "--vq-" and lower-case letters, digits and
// "-", and its value a non-empty text of at most 300 characters (UTF-16 units, as the runtime counts them)
// without ";", "{", "}", "<", ">", a backslash or "@": no value can end the element. Empty for a theme
// without tokens.
std::string theme_style(const Json& theme);

// The print policy (a meta element's content).
extern const std::string_view kPrintPolicy;

// Whether a hidden window that renders a page for a PDF or a picture may navigate to `address`: only the
// schemes "file", "http", "https", "data" and "about".
bool allows_render_navigation(std::string_view address);

// The policy of an app page, with "{HOST}" still in it.
extern const std::string_view kWidgetPagePolicy;

// ---- the scheme ----

struct WidgetResponse {
    int status = 404;
    std::string content_type = "text/plain";
    // Further headers, in the order they are sent (Content-Type comes first, from `content_type`).
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body = "not found";
};

// "404", "text/plain", "not found".
WidgetResponse not_found_response();

// The answer to one request of the widget scheme: `host` as the request names it ("<id>.localhost"; empty
// when it has none), `path` with or without its query. Pages are served only on their own host, with the page
// runtime in their head and their policy; "_synth.js", "_synth_worklet.js" and "_openui.js" on any host.
// Soundfonts ("_soundfont/…") are not answered here: `is_soundfont_request` tells the caller to read them off
// the delivering thread. `state` may be null (before set-up): pages then answer "not found".
// Thread-safe.
WidgetResponse serve_widget_request(const AppState* state, std::string_view host, std::string_view path);

// The soundfont name when the request is for one ("_soundfont/<name>", not percent-decoded), else none.
std::optional<std::string> soundfont_request(std::string_view path);

// The answer for a soundfont by name. Reads a file: call it off the main thread.
WidgetResponse serve_soundfont(std::string_view name);

// ---- camera and microphone ----

// The permission hook of the web views: for the window labelled "main" or a desktop widget ("deskwidget-*")
// asking for the microphone or the camera, true (allow) or false (deny) after its approval stamp, which is
// used up; none (no decision: the web view's own handling) for any other window.
std::optional<bool> media_permission(std::string_view window_label, MediaDevice device, MediaGrants& grants,
                                     MediaGrants::Clock::time_point now = MediaGrants::Clock::now());

}  // namespace brelin
