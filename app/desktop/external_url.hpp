#pragma once
// Opening an address with the desktop's handler: the person's browser or mail program. Only web and mail
// addresses are let through; the opener itself is `AppServices::open_url`, the platform layer's
// (app/platform/url_opener.hpp) set by the set-up step, and tests put a recorder in its place.
//
// Thread-safe. `open_external_url` waits for the opener, which runs on the main thread: never call it from
// there while holding a lock the main thread waits for.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brelin {

struct AppServices;

// "Only web and email addresses can be opened."
extern const std::string_view kOnlyWebAndMail;
// What a failed opener's reason follows: "Could not open the browser: ".
extern const std::string_view kCouldNotOpenBrowser;

// Opens one address; the error is the system's own text (without kCouldNotOpenBrowser).
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

// Whether the scheme (the text before the first ":", in ASCII lower case) is "http", "https" or "mailto".
bool external_url_allowed(std::string_view address);

// Opens `address` unchanged with the services' opener when its scheme is allowed, else kOnlyWebAndMail and
// nothing is started. A failure of the opener (or no opener) is kCouldNotOpenBrowser followed by its reason.
std::expected<void, std::string> open_external_url(const AppServices& services, std::string_view address);

}  // namespace brelin
