#include "app/ipc/app_context.hpp"

#include "app/commands/command_table.hpp"

namespace brelin {
namespace {

// The windows of our pages that may call window commands, by the grant flag of the command table.
bool window_has_grant(std::string_view label, std::uint8_t flags) {
    const bool main_or_debug = label == "main" || label == "debug";
    const bool desk_widget = label_matches("deskwidget-*", label);
    if (flags & kWindowsAll) return main_or_debug || desk_widget || label == "prompts";
    if (flags & kWindowsMainDebug) return main_or_debug;
    if (flags & kWindowsDeskWidget) return desk_widget;
    return false;
}

}  // namespace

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
    const CommandInfo* row = find_command(command);
    return row != nullptr && row->run == CommandRun::MainThread && window_has_grant(label, row->flags);
}

}  // namespace brelin
