/*
 * Decides from text alone what the in-app browser may do: action words become enum values, and
 * addresses are judged by what stands before their first colon. Both address checks compare
 * against exact lower-case names, so an address without a readable scheme is refused by both.
 */
#include "app/desktop/browser.hpp"

#include <cctype>

namespace brelin {
namespace {

// The address's scheme in lower case; empty when it has none.
std::string scheme_of(std::string_view address) {
    const std::size_t colon = address.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (char c : address.substr(0, colon)) {
        // One character that cannot be in a scheme voids it: "/a:b" gives an empty result.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
        scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return scheme;
}

}  // namespace

std::expected<BrowserAction, std::string> browser_action(std::string_view text) {
    if (text == "back") return BrowserAction::back;
    if (text == "forward") return BrowserAction::forward;
    if (text == "reload") return BrowserAction::reload;
    return std::unexpected("Unknown browser action `" + std::string(text) + "`.");
}

bool browser_may_navigate(std::string_view address) {
    const std::string scheme = scheme_of(address);
    return scheme == "http" || scheme == "https" || scheme == "about" || scheme == "blob" || scheme == "data";
}

// Narrower than browser_may_navigate: "about", "blob" and "data" give false here.
bool browser_opens_in_place(std::string_view address) {
    const std::string scheme = scheme_of(address);
    return scheme == "http" || scheme == "https";
}

}  // namespace brelin
