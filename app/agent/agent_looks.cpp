// The look tools of the agent: create_theme (with a logo fetched from the web on the person's approval),
// get_design_system and create_design_system.

#include <fmt/format.h>
#include <sodium.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/agent/agent_tool.hpp"
#include "app/agent/turn_record.hpp"
#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/run.hpp"
#include "base/unicode.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// The result is a borrowed pointer, owned by the agent services in `state`; it is null when there
// are no such services or they hold no `Looks`. Callers must check it before use.
Looks* looks_of(AppState& state) {
    const std::shared_ptr<AgentServices>& agent = state.services.agent;
    return agent ? agent->looks.get() : nullptr;
}

// Gives an empty string when `value` is not an object, has no "name" or holds one that is not
// text, so callers need no type checks of their own.
std::string name_of(const Json& value) {
    auto it = value.is_object() ? value.find("name") : value.end();
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> decode_base64(std::string_view text) {
    // Four characters carry three bytes; the extra 3 covers an incomplete last group, which the
    // division drops. For 10 characters the buffer is 2 * 3 + 3 = 9 bytes.
    std::string bytes(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    // Line breaks and spaces are skipped. As no end pointer is passed, libsodium fails on text it
    // cannot read to the end, so a half-valid body is refused rather than cut short. This variant
    // also requires the "=" padding.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                          text.size(), "\n\r ", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    // Drops the spare room: "TWFuTQ==" gets a buffer of 9 bytes but decodes to 4.
    bytes.resize(length);
    return bytes;
}

// Fetches the logo at `url` on the person's approval and checks it; the checked logo or the answer.
asio::awaitable<std::expected<Json, std::string>> fetch_logo(TurnContext& context, Looks& looks,
                                                             std::string url) {
    AppState& state = context.state;
    // The download is built as an ordinary "http_request" operation, so it takes the same parsing,
    // approval and run as one the model asks for itself. Base64 is requested because the picture's
    // bytes must travel as text inside JSON.
    Json args = Json::object();
    args["url"] = std::move(url);
    args["encoding"] = "base64";
    const std::vector<Folder> folders = state.store->folders();
    auto op = parse_sysop("http_request", args, folders, state.connector_tools.get());
    if (!op) co_return std::unexpected(op.error());
    // Nothing is fetched until the person agrees. The denial text goes back to the model and names
    // two ways to finish the theme without the download.
    if (!co_await model_approval(context, *op))
        co_return std::unexpected(std::string(
            "The user denied downloading the logo. Apply the theme without `logo_url` or with `logo_svg`."));
    SysOpResult answer = co_await run_sysop(*op, state);
    if (!answer) co_return std::unexpected(answer.error());
    const Json& status = (*answer)["status"];
    // Just 200 is accepted; other success codes such as 204 are refused too. A missing status
    // reads as null and ends here as well.
    if (!status.is_number() || status != 200)
        co_return std::unexpected(fmt::format("The logo URL answered with status {}.", status.dump()));
    const Json& body = (*answer)["body"];
    // A body that is not text is treated as empty, which decodes to zero bytes without an error;
    // `check_theme_logo` then has the last word.
    std::optional<std::string> bytes =
        decode_base64(body.is_string() ? body.get_ref<const std::string&>() : "");
    if (!bytes)
        co_return std::unexpected(std::string("The logo URL answered with a body that is not Base64."));
    co_return looks.check_theme_logo(*bytes);
}

}  // namespace

// Parses the theme, adds the fetched logo if one was asked for, stores the result and announces it
// to the page. An error in the theme or its logo returns before anything is stored or shown.
asio::awaitable<ToolAnswer> create_theme_tool(TurnContext& context, const Json& input) {
    AppState& state = context.state;
    // FIXME: themes and design systems come with their own area; until then the look tools are not available.
    Looks* looks = looks_of(state);
    if (!looks) co_return not_available_yet("create_theme");
    // Parsing comes first so that the person is not asked to approve a download for a theme that
    // would be refused anyway.
    auto theme = looks->theme_from_json(input);
    if (!theme) co_return ToolAnswer::error(theme.error());
    auto logo_url = input.is_object() ? input.find("logo_url") : input.end();
    // A `logo_url` that is missing, not text or blank means no download, and the theme goes on as
    // parsed.
    if (logo_url != input.end() && logo_url->is_string() &&
        !trim_white(logo_url->get_ref<const std::string&>()).empty()) {
        auto logo =
            co_await fetch_logo(context, *looks, std::string(trim_white(logo_url->get<std::string>())));
        if (!logo) co_return ToolAnswer::error(logo.error());
        (*theme)["logo"] = std::move(*logo);
    }
    // The outcome is kept rather than acted on at once: the event below is sent either way, so a
    // failed save still changes the look on screen and alters just the answer's wording.
    auto stored = looks->custom_theme_from_json(state, *theme);
    OrderedJson event = OrderedJson::object();
    for (auto it = theme->begin(); it != theme->end(); ++it) event[it.key()] = it.value();
    emit_task_event(state, context.task, "agent://theme", std::move(event));
    const std::string name = name_of(*theme);
    if (stored)
        co_return ToolAnswer::ok(fmt::format(
            "The theme \"{}\" is saved and now applied. The user can switch back with /theme.", name));
    // A failed save is answered as a success with a caveat, because the theme has already been
    // sent to the page; an error could lead the model to try again.
    co_return ToolAnswer::ok(
        fmt::format("The theme \"{}\" is applied, but it could not be saved to the user's account ({}), so "
                    "it may not appear "
                    "on their other devices.",
                    name, stored.error()));
}

// Works in two ways: with a name it returns that one system as Markdown, and with a blank, missing
// or non-text name it lists them all.
ToolAnswer get_design_system_tool(TurnContext& context, const Json& input) {
    Looks* looks = looks_of(context.state);
    if (!looks) return not_available_yet("get_design_system");
    const std::string name = name_of(input);
    if (!trim_white(name).empty()) {
        auto found = looks->design_system_for_model(context.state, trim_white(name));
        if (!found) return ToolAnswer::error(found.error());
        // The lookup has two layers: the outer one failed if the search itself went wrong, while
        // an empty inner one means that no system matched. The latter answer tells the model how
        // to list the names.
        if (!*found)
            return ToolAnswer::error(
                fmt::format("There is no design system called \"{}\". Call get_design_system without a name "
                            "to list them.",
                            trim_white(name)));
        return ToolAnswer::ok(looks->design_system_markdown(**found));
    }
    auto all = looks->all_design_systems(context.state);
    if (!all) return ToolAnswer::error(all.error());
    // An empty library is a normal answer, not an error.
    if (all->empty()) return ToolAnswer::ok("The user has no design systems yet.");
    return ToolAnswer::ok(looks->themes_text(*all));
}

ToolAnswer create_design_system_tool(TurnContext& context, const Json& input) {
    Looks* looks = looks_of(context.state);
    if (!looks) return not_available_yet("create_design_system");
    auto system = looks->parse_design_system(input);
    if (!system) return ToolAnswer::error(system.error());
    const std::string name = name_of(*system);
    // The check goes by the id in the parsed system, not by the name as typed. An id that
    // `design_system_by_id` already knows is refused before the upsert, so a save cannot take its
    // place.
    auto id = system->find("id");
    if (id != system->end() && id->is_string() &&
        looks->design_system_by_id(id->get_ref<const std::string&>()))
        return ToolAnswer::error(fmt::format("The name \"{}\" is reserved. Choose another name.", name));
    // Unlike a theme, a design system that cannot be saved is an error, and the event below is not
    // sent, so the page hears just of systems that were stored.
    if (auto stored = looks->upsert_design_system(context.state, *system); !stored)
        return ToolAnswer::error(fmt::format("The design system could not be saved ({}).", stored.error()));
    OrderedJson event = OrderedJson::object();
    event["name"] = name;
    emit_task_event(context.state, context.task, "agent://design-system", std::move(event));
    return ToolAnswer::ok(
        fmt::format("The design system \"{}\" is saved in the user's library. They can review, edit or "
                    "delete it in Tools > "
                    "Design systems.",
                    name));
}

}  // namespace brelin
