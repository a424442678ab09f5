// Opening an address from the share menu and the published-pages card: a web page in the person's browser
// (`open_in_system_browser`) and a "mailto" address in their mail program (`open_email`). The address is
// parsed and handed on as the parser writes it out, one argument to the desktop's opener, never through a
// shell.
#include <nlohmann/json.hpp>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/external_url.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

struct LinkKind {
    std::string_view unparsable;
    std::string_view wrong_scheme;
    bool (*scheme_ok)(std::string_view scheme);
};

constexpr LinkKind kWebLink{"That is not a web address.", "Only web addresses can be opened in the browser.",
                            [](std::string_view s) { return s == "http" || s == "https"; }};
constexpr LinkKind kMailLink{"That is not an email address.",
                             "Only email addresses can be opened in the email app.",
                             [](std::string_view s) { return s == "mailto"; }};

CommandResult open_link(AppServices& services, const CommandCall& call, const LinkKind& kind) {
    auto args = TRY(read_authorized(call, call.text("url")));
    auto url = web::parse_url(trim_white(std::get<0>(args)));
    if (!url) return std::unexpected(std::string(kind.unparsable));
    if (!kind.scheme_ok(url->scheme)) return std::unexpected(std::string(kind.wrong_scheme));
    TRY(open_external_url(services, url->href));
    return OrderedJson();
}

}  // namespace

void register_link_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("open_in_system_browser",
                 [&services](const CommandCall& call) { return open_link(services, call, kWebLink); });
    registry.add("open_email",
                 [&services](const CommandCall& call) { return open_link(services, call, kMailLink); });
}

}  // namespace brelin
