#pragma once
// Readers of the `screen` argument (the page's description of what a task shows), with the argument errors
// every other reader gives: "command <name> missing required key screen", "invalid args `screen` for command
// `<name>`: " and the reason.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/registry.hpp"
#include "core/screen_record.hpp"

namespace brelin {

// Required: a missing key and null are refused.
std::expected<Screen, std::string> screen_arg(const CommandCall& call, std::string_view key);
// Optional: a missing key and null mean that nothing is on screen.
std::expected<std::optional<Screen>, std::string> optional_screen_arg(const CommandCall& call,
                                                                      std::string_view key);

}  // namespace brelin
