#include "app/agent/agent_windows.hpp"

#include <fmt/format.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "app/agent/render_payload.hpp"
#include "app/desktop/events.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/blocking.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/screen.hpp"
#include "store/store.hpp"
#include "store/text.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNoMoreWidths =
    "`widths` and `heights` are not used any more: place a window with `beside` + `side`, and size it with "
    "`share`.";
constexpr std::string_view kBadSide = "`side` must be right, left, below or above and goes with `beside`.";
constexpr std::string_view kBadBeside =
    "`beside` must be a window number (0 is the app) and goes with `side`.";
constexpr std::string_view kBadShare = "`share` must be a percentage from 5 to 95.";
constexpr std::string_view kGiveHtml =
    "Give `html` to open a window, `window` with `beside` + `side` to move it or with `share` to size it, or "
    "`close: true`.";
constexpr std::string_view kAppsNotSetUp =
    "The App library connector is not set up. Ask the user to type /connectors to configure it.";
constexpr std::string_view kMissingId = "Missing integer argument `id`.";

// Clamps the 64-bit setting before it is narrowed: a plain cast would turn 4294967296 columns into
// 0, while this gives 4294967295.
std::uint32_t window_columns(AppState& state) {
    const std::uint64_t columns = state.config.with([](const Config& c) { return c.window_columns; });
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(columns, std::numeric_limits<std::uint32_t>::max()));
}

// Counts a JSON null as absent, so {"window": null, "close": true} closes every extra window just
// as {"close": true} does. Input that is not an object has no keys at all.
bool given(const Json& input, std::string_view key) {
    if (!input.is_object()) return false;
    auto it = input.find(key);
    return it != input.end() && !it->is_null();
}

// The sides a tool input may name, with their synonyms.
std::optional<Side> side_word(const Json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& word = value.get_ref<const std::string&>();
    if (word == "right") return Side::Right;
    if (word == "left") return Side::Left;
    if (word == "down" || word == "below") return Side::Below;
    if (word == "up" || word == "above") return Side::Above;
    return std::nullopt;
}

struct SplitArgs {
    std::optional<Place> place;
    std::optional<double> share;
};

// Checks the placement and size keys without touching a window, so a bad call is refused before
// anything changes. `beside` and `side` are needed together: {"side": "left"} alone fails with
// kBadBeside, {"beside": 0} alone with kBadSide. `share` is independent of both, and an input with
// none of them gives an empty SplitArgs.
std::expected<SplitArgs, std::string> split_args(const Json& input) {
    if (given(input, "widths") || given(input, "heights")) return std::unexpected(std::string(kNoMoreWidths));
    SplitArgs args;
    if (given(input, "beside")) {
        const Json& beside = input["beside"];
        // A whole number not below 0, however the reader kept it.
        const bool whole =
            beside.is_number_unsigned() || (beside.is_number_integer() && beside.get<std::int64_t>() >= 0);
        // The type test comes first because get would throw on a string. 2 passes; -1, 2.0 and
        // 4294967296 are refused, the last because the number is narrowed to 32 bits below.
        if (!whole || beside.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
            return std::unexpected(std::string(kBadBeside));
        std::optional<Side> side = given(input, "side") ? side_word(input["side"]) : std::nullopt;
        if (!side) return std::unexpected(std::string(kBadSide));
        args.place = Place{static_cast<std::uint32_t>(beside.get<std::uint64_t>()), *side};
    } else if (given(input, "side")) {
        return std::unexpected(std::string(kBadBeside));
    }
    if (given(input, "share")) {
        const Json& share = input["share"];
        // Both ends are allowed: 5 and 95 pass, 4.9 and 95.1 do not.
        if (!share.is_number() || share.get<double>() < 5 || share.get<double>() > 95)
            return std::unexpected(std::string(kBadShare));
        args.share = share.get<double>();
    }
    return args;
}

std::string text_arg(const Json& input, std::string_view key) {
    if (!input.is_object()) return {};
    auto it = input.find(key);
    return it != input.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// {"close": true} with or without a window.
ToolAnswer close_windows(TurnContext& context, const Json& input) {
    Windows& windows = context.conversation.windows;
    if (!given(input, "window")) {
        windows = reset_windows();
        context.conversation.layout_name.reset();
        OrderedJson payload = OrderedJson::object();
        payload["close"] = "all";
        emit_task_event(context.state, context.task, "agent://split", std::move(payload));
        return ToolAnswer::ok("Every extra window is closed; only the app is on screen.");
    }
    auto n = window_number_arg(input, 1);
    if (!n) return ToolAnswer::error(n.error());
    auto closed = close_window_at(windows, *n);
    if (!closed) return ToolAnswer::error(closed.error());
    context.conversation.layout_name.reset();
    OrderedJson payload = screen_layout_json(windows);
    payload["close"] = *n;
    emit_task_event(context.state, context.task, "agent://split", std::move(payload));
    // These are the windows whose number changed. Each is announced again because a page is
    // registered for a window number, and this happens after the close event so that the screen
    // drops the closed window before it gets the renumbered ones.
    for (std::uint32_t renamed : *closed) emit_split(context.state, context.task, windows, renamed);
    return ToolAnswer::ok(fmt::format("Window {} is closed. {}", *n, describe_windows(windows)));
}

// A JSON whole number that fits a signed 64-bit integer.
std::optional<std::int64_t> id_arg(const Json& input) {
    if (!input.is_object()) return std::nullopt;
    auto it = input.find("id");
    if (it == input.end()) return std::nullopt;
    // The JSON library keeps a parsed 7 as unsigned and -7 as signed, and is_number_integer is
    // true for both, so the two kinds are told apart here. 9223372036854775807 is the largest id
    // accepted; one more would not fit, and 7.0 is a float and gives nothing.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max())
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace

std::optional<std::string> register_task_page(AppState& state, std::uint64_t task, std::string html,
                                              std::uint32_t window) {
    // FIXME: the app frames' page store takes this place once it is part of the build; until then a page
    // is registered only where a screen service is installed.
    if (!state.services.screen) return std::nullopt;
    if (window > 0) return state.services.screen->register_window_page(task, window, std::move(html));
    return state.services.screen->register_widget_page(task, std::move(html));
}

OrderedJson app_member(const std::optional<std::int64_t>& app) {
    return app ? OrderedJson(*app) : OrderedJson(nullptr);
}

void emit_split(AppState& state, std::uint64_t task, const Windows& windows, std::uint32_t n,
                std::optional<std::int64_t> app) {
    // n must be from 1 to the number of extra windows. For n = 0 the unsigned subtraction wraps to
    // 4294967295, and at throws std::out_of_range instead of reading outside the list.
    const Window& window = windows.extra.at(n - 1);
    OrderedJson payload = screen_layout_json(windows);
    payload["index"] = n;
    std::optional<std::string> id = register_task_page(state, task, window.html, n);
    payload["id"] = id ? OrderedJson(*id) : OrderedJson(nullptr);
    payload["title"] = window.title;
    payload["app"] = app_member(app);
    emit_task_event(state, task, "agent://split", std::move(payload));
}

std::expected<bool, std::string> place_app_window(AppState& state, std::uint64_t task, Windows& windows,
                                                  std::uint32_t n, Window record, std::optional<Place> place,
                                                  std::optional<std::int64_t> app) {
    auto opened = show_in_window(windows, n, std::move(record), place, window_columns(state));
    // Tests whether the call succeeded, not the bool it holds: false means an existing window was
    // filled again, and its new page has to be announced as well.
    if (opened) emit_split(state, task, windows, n, app);
    return opened;
}

void save_windows(AppState& state, const Conversation& conversation) {
    if (conversation.current_app) save_app_windows(state, conversation.current_app->id, conversation.windows);
}

// `windows` is a copy, so shell windows can be closed in it while the screen keeps them. The loop
// counts down because a close can renumber the windows after it: going up from 1, a window that
// moved into the closed place would be skipped. With no extra windows n starts at 0 and the loop
// is not entered.
void save_app_windows(AppState& state, std::int64_t app_id, Windows windows) {
    for (std::size_t n = windows.extra.size(); n >= 1; --n) {
        if (windows.extra[n - 1].shell) (void)close_window_at(windows, static_cast<std::uint32_t>(n));
    }
    auto stored = state.store->set_windows(app_id, windows);
    if (!stored) log_background("could not save the windows: " + stored.error().text());
}

asio::awaitable<void> save_task_windows(AppState& state, const Conversation& conversation) {
    if (!conversation.current_app) co_return;
    // The job takes its own copy of the id and the windows, so the worker thread does not read the
    // conversation. The state is held as a bare pointer and must outlive the job.
    auto job = [state = &state, id = conversation.current_app->id, windows = conversation.windows] {
        save_app_windows(*state, id, windows);
        return true;
    };
    (void)co_await run_blocking_work(state.services, std::move(job));
}

// Picks one of three actions: close when `close` is exactly true, open or refill when `html` has
// more than white space, otherwise move or size. split_args runs before all of them, so a bad
// `share` refuses even a close call. The string "true" is not a close and falls through to the
// other two.
ToolAnswer split_windows_tool(TurnContext& context, const Json& input) {
    const std::uint32_t columns = window_columns(context.state);
    auto args = split_args(input);
    if (!args) return ToolAnswer::error(args.error());
    if (input.is_object() && input.contains("close") && input["close"] == true)
        return close_windows(context, input);

    Windows copy = context.conversation.windows;
    const std::string html = text_arg(input, "html");
    if (!trim_white(html).empty()) {
        // A page without a `window` goes to window 1. Sizing comes after show_in_window because
        // the window has to be in the layout before its split can be resized; if sizing fails, the
        // copy with the new window is dropped and the screen stays as it was.
        auto n = window_number_arg(input, 1);
        if (!n) return ToolAnswer::error(n.error());
        std::string title = app_title(text_arg(input, "title"), html, "");
        if (auto shown =
                show_in_window(copy, *n, Window{std::move(title), html, false}, args->place, columns);
            !shown)
            return ToolAnswer::error(shown.error());
        if (args->share) {
            if (auto sized = resize_split_at(copy, *n, *args->share); !sized)
                return ToolAnswer::error(sized.error());
        }
        context.conversation.windows = std::move(copy);
        context.conversation.layout_name.reset();
        emit_split(context.state, context.task, context.conversation.windows, *n);
        return ToolAnswer::ok(
            fmt::format("Window {} is open. {}", *n, describe_windows(context.conversation.windows)));
    }

    if (!given(input, "window") || (!args->place && !args->share))
        return ToolAnswer::error(std::string(kGiveHtml));
    auto n = window_number_arg(input, 0);
    if (!n) return ToolAnswer::error(n.error());
    if (args->place) {
        if (auto moved = place_beside(copy, *n, args->place->beside, args->place->side); !moved)
            return ToolAnswer::error(moved.error());
    }
    if (args->share) {
        if (auto sized = resize_split_at(copy, *n, *args->share); !sized)
            return ToolAnswer::error(sized.error());
    }
    context.conversation.windows = std::move(copy);
    context.conversation.layout_name.reset();
    // A move or resize changes no page, so the layout alone is sent: no "index" or "id", and no
    // page is registered again.
    emit_task_event(context.state, context.task, "agent://split",
                    screen_layout_json(context.conversation.windows));
    return ToolAnswer::ok(describe_windows(context.conversation.windows));
}

ToolAnswer apps_tool(TurnContext& context, const Json& input) {
    AppState& state = context.state;
    const std::shared_ptr<AgentServices>& agent = state.services.agent;
    // The connector framework answers whether the App library connector is usable (app/connectors/install).
    if (!agent || !agent->apps) return not_available_yet("apps_open");
    if (!agent->apps->usable(state)) return ToolAnswer::error(std::string(kAppsNotSetUp));
    std::optional<std::int64_t> id = id_arg(input);
    if (!id) return ToolAnswer::error(std::string(kMissingId));
    auto n = window_number_arg(input, 0);
    if (!n) return ToolAnswer::error(n.error());
    auto app = state.store->get(*id);
    if (!app) {
        if (app.error().is_no_rows())
            return ToolAnswer::error(fmt::format("There is no app #{} in the library.", *id));
        return ToolAnswer::error(app.error().text());
    }
    (void)state.store->touch(*id);
    Conversation& conversation = context.conversation;
    // An extra window shows the app beside the current one, so current_app stays as it is. Window
    // 0 below replaces it, and from then on save_windows stores the task's windows under the new
    // app.
    if (*n >= 1) {
        auto placed =
            place_app_window(state, context.task, conversation.windows, *n,
                             Window{app->title, std::move(app->html), false}, std::nullopt, app->id);
        if (!placed) return ToolAnswer::error(placed.error());
        conversation.layout_name.reset();
        return ToolAnswer::ok(fmt::format("\"{}\" is now in window {}. {}", app->title, *n,
                                          describe_windows(conversation.windows)));
    }
    // Registering comes before the event and before current_app is set: with no screen service the
    // call ends here and the conversation still names the app it had.
    std::optional<std::string> page = register_task_page(state, context.task, std::move(app->html));
    if (!page) return not_available_yet("apps_open");
    OrderedJson render = OrderedJson::object();
    render["id"] = *page;
    render["title"] = app->title;
    render["app"] = app->id;
    emit_task_event(state, context.task, "agent://render", std::move(render));
    conversation.current_app = CurrentApp{app->id, app->title};
    return ToolAnswer::ok(fmt::format("\"{}\" is now in window 0.", app->title));
}

std::expected<void, std::string> open_app_in_window(AppState& state, std::uint64_t task,
                                                    Conversation& conversation, CachedApp app,
                                                    std::uint32_t n, const std::string& request, bool quiet) {
    (void)state.store->touch(app.id);
    // FIXME: opening an app in a window clears one optional text of the task; which one is not settled, so
    // none is cleared (Conversation::window_note is kept as it is).
    if (!quiet && conversation.current_prompt)
        (void)state.store->link_prompt(*conversation.current_prompt, app.id, true);
    // The title and page are copied into the window because both are needed again below. A failed
    // placement returns from here, before the layout name, the stored windows or the messages
    // change.
    TRY(place_app_window(state, task, conversation.windows, n, Window{app.title, app.html, quiet},
                         std::nullopt, app.id));
    conversation.layout_name.reset();
    if (!quiet) {
        save_windows(state, conversation);
        // The opening is recorded as if the model had called split_ui itself: the request, an
        // assistant tool call, a user message with its result and a closing assistant text. The
        // call and its result must carry the same id; app 12 in window 2 gives
        // "toolu_library_window_12_2".
        user_message_parts(conversation, request);
        const std::string call_id = fmt::format("toolu_library_window_{}_{}", app.id, n);
        Json call_input = Json::object();
        call_input["title"] = app.title;
        call_input["html"] = std::move(app.html);
        call_input["window"] = n;
        conversation.messages.push_back(llm::ChatMessage{
            llm::MessageRole::Assistant,
            {llm::AnswerBlock::tool_call(llm::ToolCall{call_id, "split_ui", std::move(call_input)})}});
        std::string result =
            fmt::format("Window {} is on screen (a saved app, opened from the user's library). {}", n,
                        describe_windows(conversation.windows));
        conversation.messages.push_back(llm::ChatMessage{
            llm::MessageRole::User,
            {llm::AnswerBlock::tool_result(llm::ToolResult{call_id, std::move(result), false})}});
        conversation.messages.push_back(llm::ChatMessage{
            llm::MessageRole::Assistant,
            {llm::AnswerBlock::text(fmt::format("Opened \"{}\" in window {}.", app.title, n))}});
    }
    // Quiet windows reach this point too: they skip the saving and the messages but still end with
    // the event.
    OrderedJson done = OrderedJson::object();
    done["text"] = fmt::format("Opened \u201c{}\u201d in window {}.", app.title, n);
    done["rendered"] = true;
    emit_task_event(state, task, "agent://done", std::move(done));
    return {};
}

}  // namespace brelin
