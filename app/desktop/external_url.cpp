/*
 * Lets an address through by its scheme alone, then hands it unchanged to the opener held in the
 * services. The first check that fails decides the error text.
 */
#include "app/desktop/external_url.hpp"

#include "app/state/services.hpp"

namespace brelin {

const std::string_view kOnlyWebAndMail = "Only web and email addresses can be opened.";
const std::string_view kCouldNotOpenBrowser = "Could not open the browser: ";

bool external_url_allowed(std::string_view address) {
    // Text without a colon has no scheme, so a bare "https" or "example.com" is refused here.
    std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string scheme(address.substr(0, colon));
    // Only ASCII letters are folded, whatever the locale: "HtTpS" compares as "https".
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme == "http" || scheme == "https" || scheme == "mailto";
}

std::expected<void, std::string> open_external_url(const AppServices& services, std::string_view address) {
    if (!external_url_allowed(address)) return std::unexpected(std::string(kOnlyWebAndMail));
    const UrlOpener& opener = services.open_url;
    // Calling an empty std::function throws std::bad_function_call, so a missing opener has to
    // become an error first.
    if (!opener) return std::unexpected(std::string(kCouldNotOpenBrowser) + "no desktop is available");
    auto opened = opener(std::string(address));
    if (!opened) return std::unexpected(std::string(kCouldNotOpenBrowser) + opened.error());
    return {};
}

}  // namespace brelin
