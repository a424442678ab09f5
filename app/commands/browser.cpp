// The in-app browser's commands: the host page opens, points, places, shows, hides and closes the one web
// view over the stage. The view is the desktop shell's (app/desktop/desktop_shell.hpp); without one, opening
// fails and the rest do nothing, except browser_nav ("The browser is not open.").
#include "app/desktop/browser.hpp"

#include <cmath>
#include <string>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/json.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

// Turns the shell's outcome into a command result: null on success, the shell's own error text
// otherwise.
CommandResult done(const std::expected<void, std::string>& outcome) {
    if (!outcome) return std::unexpected(outcome.error());
    return nullptr;
}

// `rect`: an object with the numbers x, y, width and height.
std::expected<BrowserRect, std::string> rect_arg(const CommandCall& call) {
    // A null value is reported as a missing key, so an explicit null from the page gets that
    // message too.
    const Json& value = call.raw("rect");
    if (value.is_null()) return std::unexpected("command " + call.name + " missing required key rect");
    BrowserRect rect;
    bool good = value.is_object();
    // Pairs each key with the field it fills and stops at the first bad one. With x 0, y 0 and
    // width "300", the loop ends at width; the half-filled rect is never returned.
    for (auto [key, field] : {std::pair{"x", &rect.x}, std::pair{"y", &rect.y},
                              std::pair{"width", &rect.width}, std::pair{"height", &rect.height}}) {
        if (!good) break;
        auto it = value.find(key);
        // The order matters: the iterator may be read only once it is known not to be the end.
        // Integers pass as well, 640 becoming 640.0, and so do zero and negative numbers, as no
        // range is checked here.
        good = it != value.end() && it->is_number() && std::isfinite(it->get<double>());
        if (good) *field = it->get<double>();
    }
    if (!good)
        return std::unexpected("invalid args `rect` for command `" + call.name +
                               "`: expected an object with the numbers x, y, width and height");
    return rect;
}

CommandResult browser_open(const CommandCall& call, AppServices& services) {
    auto args = TRY(read_authorized(call, call.text("url"), rect_arg(call)));
    auto& [text, rect] = args;
    // Checked before the shell is looked for, so a bad address gets its own error even without a
    // window.
    auto address = TRY(web::normalize_address(text));
    if (!services.desktop) return std::unexpected(std::string(kBrowserNoMainWindow));
    TRY(services.desktop->browser_open(address.href, rect));
    // Answers the normalized address that was opened, which may differ from the text the page
    // sent.
    return OrderedJson(address.href);
}

CommandResult browser_nav(const CommandCall& call, AppServices& services) {
    auto args = TRY(read_authorized(call, call.text("action")));
    auto& [action] = args;
    // An error here, where browser_bounds and browser_visible answer null without a shell.
    if (!services.desktop) return std::unexpected(std::string(kBrowserNotOpen));
    // The action's text goes to the shell as it came; a refusal comes back through `done`.
    return done(services.desktop->browser_nav(action));
}

CommandResult browser_bounds(const CommandCall& call, AppServices& services) {
    auto args = TRY(read_authorized(call, rect_arg(call)));
    auto& [rect] = args;
    // The arguments have been read by now, so a malformed rect fails even when there is no view to
    // place.
    if (!services.desktop) return nullptr;
    return done(services.desktop->browser_bounds(rect));
}

CommandResult browser_visible(const CommandCall& call, AppServices& services) {
    auto args = TRY(read_authorized(call, call.boolean("visible")));
    auto& [visible] = args;
    if (!services.desktop) return nullptr;
    return done(services.desktop->browser_visible(visible));
}

CommandResult browser_close(const CommandCall& call, AppServices& services) {
    TRY(read_authorized(call));
    if (services.desktop) services.desktop->close_browser_view();
    return nullptr;
}

}  // namespace

void register_browser_commands(CommandRegistry& registry, AppServices& services) {
    // Adapts a two-argument handler to the one-argument form the registry takes. The inner lambda
    // copies the function pointer and refers to the caller's `services`, not to this local, so it
    // stays valid after registration as long as the services live.
    auto with = [&services](CommandResult (*handler)(const CommandCall&, AppServices&)) {
        return [&services, handler](const CommandCall& call) { return handler(call, services); };
    };
    registry.add("browser_open", with(browser_open));
    registry.add("browser_nav", with(browser_nav));
    registry.add("browser_bounds", with(browser_bounds));
    registry.add("browser_visible", with(browser_visible));
    registry.add("browser_close", with(browser_close));
}

}  // namespace brelin
