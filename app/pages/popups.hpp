#pragma once
// Pop-up windows of pages: only a blank ("about:") pop-up is allowed, at most eight at a time, labelled
// "popup-1", "popup-2", ... (numbers never reused within a process). The window itself is built by the
// platform layer; these are its rules.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

inline constexpr std::size_t kMaxPopups = 8;

// Whether the address's scheme (letters before the first ":", compared without case) is "about". An empty
// address counts as about:blank, as the web view reports a window.open() without an address.
bool is_about_url(std::string_view url);

// Whether a window label names a pop-up ("popup-" and anything after it).
bool is_popup_label(std::string_view label);

// The title a pop-up shows for its page's title: "Brelin" while the title is blank.
std::string popup_title(std::string_view page_title);

// Decides a new-window request: the new label, or none when refused (not about:, or eight open already).
// The counter grows for every window about to be built. Thread-safe.
std::optional<std::string> next_popup_label(std::string_view url, std::size_t open_popups);

}  // namespace brelin
