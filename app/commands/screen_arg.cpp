#include "app/commands/screen_arg.hpp"

#include "base/try.hpp"

namespace brelin {

std::expected<Screen, std::string> screen_arg(const CommandCall& call, std::string_view key) {
    if (!call.args.contains(key)) return std::unexpected(call.missing_key(key));
    auto screen = screen_from_json(call.raw(key));
    if (!screen) return std::unexpected(call.invalid_arg(key, screen.error()));
    return *screen;
}

std::expected<std::optional<Screen>, std::string> optional_screen_arg(const CommandCall& call,
                                                                      std::string_view key) {
    if (call.raw(key).is_null()) return std::nullopt;
    auto screen = TRY(screen_arg(call, key));
    return screen;
}

}  // namespace brelin
