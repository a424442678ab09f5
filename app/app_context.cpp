#include "app/app_context.hpp"

#include <algorithm>

namespace brelin {
namespace {

// The layer's own commands that every granted window gets: events, and questions about its window.
constexpr std::string_view kCoreDefault[] = {
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:app|version",
    "plugin:app|name",
    "plugin:window|title",
    "plugin:window|is_maximized",
    "plugin:window|is_visible",
    "plugin:window|is_focused",
    "plugin:webview|get_all_webviews",
    "plugin:window|get_all_windows",
};

constexpr std::string_view kMainAndDebug[] = {"main", "debug"};
constexpr std::string_view kMainAndDebugCommands[] = {"core:default", "plugin:dialog|message",
                                                      "plugin:window|set_title"};
constexpr std::string_view kDeskWidgets[] = {"deskwidget-*"};
constexpr std::string_view kDeskWidgetCommands[] = {"core:default", "plugin:window|start_dragging"};
constexpr std::string_view kPrompts[] = {"prompts"};
constexpr std::string_view kPromptsCommands[] = {"core:default"};

constexpr Grant kGrants[] = {
    {kMainAndDebug, kMainAndDebugCommands},
    {kDeskWidgets, kDeskWidgetCommands},
    {kPrompts, kPromptsCommands},
};

bool grant_lists(const Grant& grant, std::string_view command) {
    for (auto c : grant.commands) {
        if (c == command) return true;
        if (c == "core:default" &&
            std::find(std::begin(kCoreDefault), std::end(kCoreDefault), command) != std::end(kCoreDefault))
            return true;
    }
    return false;
}

}  // namespace

std::span<const Grant> grants() {
    return kGrants;
}

bool label_matches(std::string_view pattern, std::string_view label) {
    // Glob with "*" only: iterative matching with one backtrack point.
    std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
    while (l < label.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = l;
        } else if (p < pattern.size() && pattern[p] == label[l]) {
            ++p, ++l;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            l = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool command_granted(std::string_view label, std::string_view command) {
    for (const auto& grant : kGrants) {
        if (!grant_lists(grant, command)) continue;
        for (auto pattern : grant.windows)
            if (label_matches(pattern, label)) return true;
    }
    return false;
}

}  // namespace brelin
