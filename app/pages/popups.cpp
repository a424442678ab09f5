/*
 * Applies the pop-up rules to plain values: the caller supplies the number of open pop-ups, and
 * the one shared state is an atomic counter touched after both checks pass, so a refused request
 * uses up no number.
 */
#include "app/pages/popups.hpp"

#include <cctype>

namespace brelin {
namespace {
std::atomic<std::uint32_t> popup_counter{0};
}

bool is_about_url(std::string_view url) {
    if (url.empty()) return true;
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = url.substr(0, colon);
    if (scheme.size() != 5) return false;
    // The cast matters: std::tolower is undefined for negative char values, which non-ASCII bytes
    // can be.
    for (std::size_t i = 0; i < 5; ++i)
        if (std::tolower(static_cast<unsigned char>(scheme[i])) != "about"[i]) return false;
    return true;
}

bool is_popup_label(std::string_view label) {
    return label.starts_with("popup-");
}

std::string popup_title(std::string_view page_title) {
    for (char c : page_title)
        if (!std::isspace(static_cast<unsigned char>(c))) return std::string(page_title);
    return "Brelin";
}

std::optional<std::string> next_popup_label(std::string_view url, std::size_t open_popups) {
    if (!is_about_url(url) || open_popups >= kMaxPopups) return std::nullopt;
    return "popup-" + std::to_string(popup_counter.fetch_add(1) + 1);
}

}  // namespace brelin
