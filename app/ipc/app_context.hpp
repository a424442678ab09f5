#pragma once
// The fixed description of the program that the start-up hands to the web-view layer: identity, the main
// window's entry, the policy of our own pages, and the grants of the layer's own commands by window label.
// Constant; read from any thread.

#include <span>
#include <string_view>

#include "base/version.hpp"

namespace brelin {

inline constexpr std::string_view kProductName = "Brelin";
inline constexpr std::string_view kExecutableName = "brelinapp";
inline constexpr std::string_view kAppIdentifier = "com.kolvane.brelin";

// The origin of our own pages (the asset scheme) and the only origin whose IPC calls are accepted.
inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kHostPageOrigin = "app://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
// The app pages, one host per page: "widget://<id>.localhost/<id>".
inline constexpr std::string_view kWidgetScheme = "widget";

// The one window the configuration declares; every other window is made by code.
struct WindowEntry {
    std::string_view label;
    std::string_view page;
    std::string_view title;
    int width, height;
    int min_width, min_height;
};
inline constexpr WindowEntry kMainWindow{"main", "index.html", "Brelin", 1280, 800, 640, 480};

// The policy of every HTML page of the embedded assets, completed per page (app/pages/assets.hpp).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ipc: http://ipc.localhost; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-src widget: http://*.localhost https://*.localhost; frame-ancestors 'none'; "
    "connect-src ipc: http://ipc.localhost wss: ws://localhost:* ws://127.0.0.1:*";

// Whether `label` matches `pattern`, where "*" matches any run of characters (and nothing else is special).
bool label_matches(std::string_view pattern, std::string_view label);

// Whether the window `label` may call the window command `command` ("plugin:dialog|message"): its row's
// grant flag in the command table (app/commands/command_table.hpp) names the window.
bool command_granted(std::string_view label, std::string_view command);

}  // namespace brelin
