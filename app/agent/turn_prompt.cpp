// The tools and the system prompt of a turn: what the model is offered, the text of the user's message, the
// composition of the system prompt, and the person's review of the tools.

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "app/agent/turn_loop.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/desktop/events.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/clarifier/tool_view.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/prompts/library_settings.hpp"
#include "core/prompts/prompt_choice.hpp"
#include "core/prompts/saved.hpp"
#include "core/screen.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/offer.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// Handed to clarifier_tool_view, which prepare_model_request awaits before it composes the prompt,
// so whatever time that call takes delays the turn's first model request.
constexpr auto kClarifierLimit = std::chrono::milliseconds(1200);

// Offered only while the conversation holds liked apps. The name is written out again where
// prepare_model_request fills `pre_granted`; if the two differ, narrowing could take this tool
// away from a turn that has reference apps.
llm::ToolDef read_reference_app_tool() {
    llm::ToolDef tool;
    tool.name = "read_reference_app";
    tool.description =
        "Read more of a saved app the user named with /like-app, when the request showed only the start of "
        "its "
        "page. Pictures, fonts and sounds stay left out.";
    // A brace list becomes a JSON object only when each element is a pair that starts with a
    // string. The inner list of "required" holds two plain strings, so it stays an array, as a
    // JSON schema needs.
    tool.parameters = {
        {"type", "object"},
        {"properties",
         {{"id", {{"type", "integer"}, {"description", "The app's id, from its <reference_app> tag."}}},
          {"offset",
           {{"type", "integer"},
            {"minimum", 0},
            {"description", "The character to start from, as the note at the end of what you have says."}}}}},
        {"required", {"id", "offset"}}};
    return tool;
}

// Builds the parenthesised remark that ends the user's message: what pending_room_note says, then
// the window a window turn aims at. Returns an empty string when neither has anything to say, so
// an ordinary message gets no stray brackets.
std::string screen_note(const TurnLoop& turn) {
    const Conversation& conversation = *turn.conversation;
    std::string note = pending_room_note(conversation.windows.pending);
    if (turn.window_turn) {
        const std::string n = std::to_string(turn.target_window);
        // Window 0 always counts, so the numbers in use run from 0 to on_screen - 1. With one
        // extra window on_screen is 2: target 1 replaces what that window shows, target 2 is
        // announced as a new window.
        const std::size_t on_screen = 1 + conversation.windows.extra.size();
        const std::string placement = turn.target_window >= on_screen
                                          ? "as a new window " + n
                                          : "replacing what window " + n + " shows";
        note += " The user means window " + n + " for this: an app you make with `render_ui` goes there, " +
                placement + "; window 0 and the other windows stay as they are.";
        if (!turn.window_mode)
            note += " Changes the user asks for are about window " + n + ", unless they say otherwise.";
    }
    // The sentences above start with a space to follow an earlier one; trimming removes that space
    // when the pending note is empty. The view points into `note`, so the text is copied into the
    // result before `note` goes away.
    std::string_view trimmed = trim_white(note);
    if (trimmed.empty()) return {};
    return "\n\n(" + std::string(trimmed) + ")";
}

// Keeps the order of the offer, which the page, the debug log and the statistics then show
// unchanged.
std::vector<std::string> names_of(std::span<const llm::ToolDef> tools) {
    std::vector<std::string> names;
    for (const llm::ToolDef& tool : tools) names.push_back(tool.name);
    return names;
}

// Compares whole names and is case-sensitive; an empty list contains nothing.
bool listed(std::span<const std::string> names, std::string_view name) {
    return std::ranges::find(names, name) != names.end();
}

// The person's review of the offered tools, when the library asks for it. True when the render tool
// changed (the prompt is then composed again).
asio::awaitable<bool> review_tools(TurnLoop& turn, const std::vector<llm::ToolDef>& all_tools,
                                   const std::map<std::string, OrderedJson>& said) {
    AppState& state = turn.state;
    const std::uint64_t task = turn.task->task;
    emit_activity(state, task, "Choose the tools for this request");
    // Taken before the offer is replaced below: it is what the page shows as switched on and what
    // decides which render tool was there before.
    const std::vector<std::string> selected = names_of(turn.offered);
    const auto started = std::chrono::steady_clock::now();
    std::optional<ToolReviewAnswer> answer =
        co_await ask_person<ToolReviewAnswer>(state.tool_reviews, task, [&](const std::string& id) {
            OrderedJson payload = OrderedJson::object();
            payload["id"] = id;
            payload["selected"] = selected;
            // Compared with the full list from before the clarifier and the composition, so the
            // person can switch back on what either of them took out.
            payload["unselected"] = tool_names_not_in(all_tools, selected);
            // Set even when there are no judgements, so the page receives an empty object and not
            // a missing field.
            payload["said"] = OrderedJson::object();
            for (const auto& [name, judgement] : said) payload["said"][name] = judgement;
            payload["task"] = task;
            emit_page_event(state, "agent://tools-review", payload);
        });
    // The time the person took is added to wait_ms, also when no answer came, so the row can tell
    // it apart from the turn's own work.
    turn.record.row.wait_ms +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    Json event = Json::object();
    event["task"] = task;
    event["selected"] = selected;
    event["on"] = answer ? Json(*answer) : Json(nullptr);
    // Without an answer the offer stays as it was and the prompt needs no second composition; the
    // event still records the review, with "on" as null.
    if (!answer) {
        turn.state.services.debug_log->emit("tools_review", std::move(event));
        co_return false;
    }
    // The render tool in force before the review. With neither offered, render_ui counts as the
    // earlier one.
    const std::string before = listed(selected, "render_ui")       ? "render_ui"
                               : listed(selected, "render_openui") ? "render_openui"
                                                                   : "render_ui";
    const bool ui = listed(*answer, "render_ui");
    const bool openui = listed(*answer, "render_openui");
    // A turn ends up with exactly one render tool. If one is switched on, it wins; if neither is,
    // the earlier one stays; if both are, the one that was not there before is taken as the new
    // wish. So with render_ui offered and both switched on, the result is render_openui.
    std::string render = before;
    if (ui != openui) render = ui ? "render_ui" : "render_openui";
    if (ui && openui) render = before == "render_ui" ? "render_openui" : "render_ui";
    std::set<std::string, std::less<>> chosen(answer->begin(), answer->end());
    // Both names go out before the settled one goes in, so the answer itself can never leave two
    // render tools in the set.
    chosen.erase("render_ui");
    chosen.erase("render_openui");
    chosen.insert(render);
    // The definitions come from `all_tools` in its order; a name in the answer that is not in that
    // list adds nothing.
    std::vector<llm::ToolDef> kept = chosen_tool_definitions(all_tools, chosen);
    // `all_tools` may lack the settled render tool, since pick_render_tool has already run for a
    // chosen prompt. Its definition is then added at the end. For render_ui this relies on it
    // being the first entry of tool_definitions().
    if (std::ranges::none_of(kept, [&](const llm::ToolDef& tool) { return tool.name == render; }))
        kept.push_back(render == "render_ui" ? tools::tool_definitions().front()
                                             : tools::render_openui_tool());
    turn.offered = std::move(kept);
    turn.state.services.debug_log->emit("tools_review", std::move(event));
    co_return render != before;
}

// The person's review of the automatic prompt's parts: the positions left on, or none to keep the parts.
asio::awaitable<std::optional<PartReviewAnswer>> review_parts(
    TurnLoop& turn, std::span<const prompts::PartReviewEntry> parts) {
    AppState& state = turn.state;
    const std::uint64_t task = turn.task->task;
    emit_activity(state, task, "Choose the parts of the prompt for this request");
    // Holds the positions that were on before the person answered; only the debug event uses it,
    // while `entries` is what the page shows.
    std::vector<std::uint64_t> selected;
    OrderedJson entries = OrderedJson::array();
    for (const prompts::PartReviewEntry& entry : parts) {
        OrderedJson item = OrderedJson::object();
        // The answer names parts by this position, and prepare_model_request passes it back to the
        // composition as `parts_on`.
        item["index"] = entry.index;
        item["title"] = entry.part.title;
        item["level"] = entry.part.level;
        item["chars"] = entry.part.chars;
        // A part without a marker is tied to no tools and gets an empty list.
        item["used_by"] = entry.part.marker ? entry.part.marker->patterns : std::vector<std::string>{};
        item["selected"] = !entry.left_out;
        entries.push_back(std::move(item));
        if (!entry.left_out) selected.push_back(entry.index);
    }
    const auto started = std::chrono::steady_clock::now();
    std::optional<PartReviewAnswer> answer =
        co_await ask_person<PartReviewAnswer>(state.part_reviews, task, [&](const std::string& id) {
            OrderedJson payload = OrderedJson::object();
            payload["id"] = id;
            // The list is moved into the payload, so this callback can fill only one request; a
            // second call would send an emptied list.
            payload["part"] = std::move(entries);
            payload["task"] = task;
            emit_page_event(state, "agent://parts-review", payload);
        });
    turn.record.row.wait_ms +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // An unanswered review writes no debug event, unlike the tools review. An answer with no
    // positions is still an answer: it means every part was switched off.
    if (answer) {
        Json event = Json::object();
        event["task"] = task;
        event["selected"] = selected;
        event["on"] = *answer;
        turn.state.services.debug_log->emit("parts_review", std::move(event));
    }
    co_return answer;
}

}  // namespace

// Works in a fixed order: collect the tools, remove the switched-off ones, let the clarifier
// narrow the rest, compose the prompt, ask the person, then fill the record and the grants. The
// order matters, because `all_tools` must be copied after the switched-off tools are gone and
// before anything narrows the offer, and because the record and the grants must describe the final
// offer. The turn's reference apps, connection and screen program must be set before this runs.
asio::awaitable<void> prepare_model_request(TurnLoop& turn) {
    AppState& state = turn.state;
    Conversation& conversation = *turn.conversation;
    const TurnInput& input = turn.input;
    const bool openui_on_screen = turn.record.screen_program.has_value();
    // The prompt chosen in the library (Scholar or OpenUI) brings its own special tool.
    std::pair<bool, bool> chosen_scholar_openui{false, false};
    // An automatic prompt and the statistics report ignore the library's choice, so the prompts
    // folder is not read for them.
    if (!turn.auto_prompt && !input.stats) {
        auto chosen_job = [] {
            const std::filesystem::path folder = prompts::prompts_dir();
            return std::pair{prompts::prompt_is_scholar(folder), prompts::prompt_is_openui(folder)};
        };
        chosen_scholar_openui = co_await run_blocking_work(state.services, std::move(chosen_job));
    }
    const bool scholar_chosen = chosen_scholar_openui.first;
    const bool openui_chosen = chosen_scholar_openui.second;
    // The conversation's own kind outranks the library's choice: in an office conversation a
    // chosen Scholar prompt brings no citation tools. A statistics report gets them only with an
    // automatic prompt.
    const bool offer_citations =
        turn.auto_prompt ||
        (!input.stats && (conversation.scholar || (scholar_chosen && !conversation.office)));
    // A program already on screen is enough to keep render_openui available, even when the
    // conversation and the chosen prompt do not ask for it.
    const bool offer_openui =
        turn.auto_prompt || (!input.stats && (conversation.office || openui_on_screen || openui_chosen));

    turn.offered = tools::tool_definitions();
    if (offer_citations)
        for (llm::ToolDef& tool : tools::citation_tool_definitions()) turn.offered.push_back(std::move(tool));
    if (offer_openui) turn.offered.push_back(tools::render_openui_tool());
    if (!conversation.like_apps.empty()) turn.offered.push_back(read_reference_app_tool());
    // The API session may be null, so it is tested first; the invite tools need both a signed-in
    // session and the administrator role.
    if (state.api && state.api->is_signed_in() && current_role(state) == Role::Administrator)
        for (llm::ToolDef& tool : tools::invite_tool_definitions()) turn.offered.push_back(std::move(tool));
    if (const auto& connectors = state.services.prompt_connectors) {
        // The connectors that need it (MCP servers) get ready first; one that cannot adds no tools.
        co_await connectors->prepare_connectors();
        // A request never holds two tools of one name (providers refuse it): the first keeps the name.
        for (llm::ToolDef& tool : connectors->connector_tool_defs())
            if (std::ranges::none_of(turn.offered,
                                     [&](const llm::ToolDef& t) { return t.name == tool.name; }))
                turn.offered.push_back(std::move(tool));
    }

    // The connectors the reference apps call count as given, so narrowing never takes their tools away.
    std::vector<std::string> pre_granted;
    std::vector<std::string> called = grants::connectors_called_by(turn.reference_apps);
    if (!called.empty() && state.services.prompt_connectors) {
        // The job holds its own shared pointer and the moved list, so it depends on nothing in
        // this frame while it runs on another thread. `called` must not be read after this.
        auto connector_tools_job = [connectors = state.services.prompt_connectors,
                                    called = std::move(called)] {
            return reference_connector_tools(connectors->connector_facts(), called);
        };
        pre_granted = co_await run_blocking_work(state.services, std::move(connector_tools_job));
    }
    // Added apart from the connectors' tools, because the reference tool belongs to no connector
    // and has to survive narrowing as well.
    if (!turn.reference_apps.empty()) pre_granted.push_back("read_reference_app");

    struct LibraryFacts {
        std::vector<std::string> switched_off;
        std::vector<Folder> folders;
        bool tools_review = false;
        bool parts_review = false;
    };
    // One blocking job reads all four facts, so the store is not visited again for them later in
    // this function.
    auto facts_job = [store = state.store] {
        return LibraryFacts{prompts::tools_switched_off(*store), store->folders(),
                            prompts::model_tools_review_on(*store), prompts::prompt_parts_review_on(*store)};
    };
    const LibraryFacts facts = co_await run_blocking_work(state.services, std::move(facts_job));
    // Runs before `all_tools` is copied, so a switched-off tool reaches neither the person's
    // review nor the list of tools the model may ask for.
    std::erase_if(turn.offered,
                  [&](const llm::ToolDef& tool) { return listed(facts.switched_off, tool.name); });
    bool narrowed = tools::drop_folder_tools(turn.offered, facts.folders.size());
    // An automatic prompt skips this pick, so its offer can go into the composition with both
    // render tools.
    if (!turn.auto_prompt) tools::pick_render_tool(turn.offered, offer_openui);

    const std::string screen = screen_note(turn);
    // The widest offer this turn can have. The review and the held-back grants draw on this copy
    // after `turn.offered` has shrunk.
    const std::vector<llm::ToolDef> all_tools = turn.offered;

    // The clarifier's judgement of each tool it looked at, for the person's review (keys sorted).
    std::map<std::string, OrderedJson> said;
    if (!turn.auto_prompt && !input.stats) {
        // Tools offered in earlier turns of the conversation and those the reference apps need are
        // protected: the clarifier may list them as dropped, but they stay.
        std::vector<std::string> kept = conversation.tools_used;
        kept.insert(kept.end(), pre_granted.begin(), pre_granted.end());
        ToolView view = co_await clarifier_tool_view(kClarifierLimit, state.http, state.services.debug_sink,
                                                     names_of(turn.offered), kept, input.text, input.language,
                                                     clarifier_login_in_force(state));
        // Compares sizes because a dropped name may be protected or absent; only a real removal
        // marks the offer as narrowed.
        const std::size_t before_view = turn.offered.size();
        std::erase_if(turn.offered, [&](const llm::ToolDef& tool) {
            return listed(view.dropped, tool.name) && !listed(kept, tool.name);
        });
        narrowed = narrowed || turn.offered.size() != before_view;
        // Other decisions carry no judgement to show. A tool the clarifier decided on without
        // scoring gets a null p, so the page does not present an unset score as a real one.
        for (const ToolDecision& decision : view.decisions)
            if (decision.decision == "needed" || decision.decision == "not_needed")
                said[decision.name] = tool_judgement_json(
                    {decision.scored ? std::optional(decision.score) : std::nullopt, decision.decision});
    }

    // The typed text comes first and the window remark last; `input.text` itself stays unchanged
    // for the composition and the debug log.
    turn.user_text = input.text + input.note + grants::reference_block(turn.reference_apps) + screen;
    const std::size_t on_screen = 1 + conversation.windows.extra.size();
    // A window turn can count before its window exists: with only window 0 open and target 1,
    // on_screen is 1 but the turn already deals with two windows.
    const bool several_windows = on_screen >= 2 || (turn.window_turn && turn.target_window != 0);

    PromptInputs inputs;
    inputs.automatic = turn.auto_prompt;
    // Citations take precedence, and an automatic turn always offers them, so it passes "scholar"
    // together with `automatic`. A chosen prompt without citations gives "openui" if that tool is
    // offered, otherwise an empty name.
    inputs.prompt = offer_citations ? "scholar" : offer_openui && !turn.auto_prompt ? "openui" : "";
    inputs.several_windows = several_windows;
    inputs.narrowed = narrowed;
    inputs.messages = conversation.messages;
    inputs.tools_used = conversation.tools_used;
    if (conversation.scholar)
        for (const llm::ToolDef& tool : tools::citation_tool_definitions())
            inputs.tools_wanted.push_back(tool.name);
    if (conversation.office || openui_on_screen)
        inputs.tools_wanted.push_back(tools::render_openui_tool().name);
    // The same names that were protected from the clarifier are also passed as wanted, so the
    // composition knows of them.
    inputs.tools_wanted.insert(inputs.tools_wanted.end(), pre_granted.begin(), pre_granted.end());
    inputs.request = input.text;
    inputs.language = input.language;
    inputs.model = turn.connection.model;
    inputs.folders = facts.folders;
    inputs.theme = input.theme;
    // on_screen is at least 1 even when nothing has been shown, so an empty screen is reported as
    // 0 here.
    inputs.windows_on_screen =
        conversation.current_app || !conversation.windows.extra.empty() ? on_screen : 0;
    inputs.clarifier = clarifier_login_in_force(state);
    inputs.http = state.http;
    inputs.offered = turn.offered;
    std::shared_ptr<TurnPrompts> prompts = turn_prompts(state.services);
    TurnPrompt prompt = co_await prompts->compose(state, inputs);
    // The composition can reject tools as well; this must come before the review, which shows the
    // remaining offer as selected.
    std::erase_if(turn.offered,
                  [&](const llm::ToolDef& tool) { return listed(prompt.remove_tools, tool.name); });

    // The review is the last operand, so the person is asked only when the library wants it and
    // the turn is no statistics report. A change that keeps the same render tool updates the offer
    // without composing again.
    if (facts.tools_review && !input.stats && co_await review_tools(turn, all_tools, said)) {
        // The person's choice stands: the composition only follows it.
        inputs.offered = turn.offered;
        inputs.narrowed = true;
        prompt = co_await prompts->compose(state, inputs);
    }
    if (turn.auto_prompt && facts.parts_review && !input.stats) {
        // Uses the parts of the latest composition, which may be the one made after the tools
        // review.
        std::optional<PartReviewAnswer> parts_on = co_await review_parts(turn, prompt.parts);
        if (parts_on) {
            // Refreshed because the offer may have shrunk since `inputs` was filled: remove_tools
            // is applied after the first composition, and a tools review can change the offer
            // without touching `inputs`.
            inputs.offered = turn.offered;
            inputs.parts_on = std::move(*parts_on);
            prompt = co_await prompts->compose(state, inputs);
        }
    }
    // Waits for both reviews, so only tools really offered are remembered. The next turn protects
    // these names from the clarifier. The grant tools are added later and are not among them.
    if (!input.stats) add_tool_names(conversation.tools_used, turn.offered);

    // Refers into `prompt`, so it may be taken only after the last composition has been assigned.
    const prompts::ComposedPrompt& composed = prompt.composed;
    turn.system_prompt = composed.text;
    const std::uint64_t task = turn.task->task;
    turn.state.services.debug_log->emit(
        "user", Json{{"task", task}, {"prompt", input.text}, {"context", input.note}});
    // The debug event needs only the titles; the summary also keeps each part's tool patterns, so
    // close_tool_statistics can tell whether a called tool belonged to a part that was left out.
    std::vector<ToolSummary::LeftOutPart> left_out_parts;
    Json left_out = Json::array();
    for (const prompts::PromptPart& part : composed.left_out) {
        left_out.push_back(part.title);
        left_out_parts.push_back(
            {part.title, part.marker ? part.marker->patterns : std::vector<std::string>{}});
    }
    turn.state.services.debug_log->emit("system_prompt", Json{{"task", task},
                                                              {"id", composed.name},
                                                              {"name", prompt.display_name},
                                                              {"hash", composed.hash},
                                                              {"auto", composed.automatic},
                                                              {"sections", composed.sections},
                                                              {"left_out", std::move(left_out)},
                                                              {"chars", composed.parts_chars},
                                                              {"sent_chars", composed.body_chars},
                                                              {"tools", names_of(turn.offered)},
                                                              {"tools_off", facts.switched_off}});

    TurnRecord& row = turn.record.row;
    row.system_prompt = composed.name;
    row.prompt_sections = composed.sections;
    row.prompt_hash = composed.hash;
    // The called list starts empty. The offered names are taken before the grant tools join, so
    // those never count as unused.
    turn.record.tool_summary =
        ToolSummary{names_of(turn.offered), {}, std::move(left_out_parts), turn.first_request};
    // Creates empty lists, which differ from absent ones: the row then says that grants were
    // possible and none happened yet.
    row.tools_granted.emplace();
    row.tool_requests.emplace();

    // What the model may still ask for: the tools left out of the offer that the person did not turn off.
    grants::ToolGrants& held = turn.grants;
    held.debug = state.services.debug_sink;
    held.offered = names_of(turn.offered);
    // With a, b and c in `all_tools` and only a offered, b and c are held back with their full
    // definitions, ready to be granted.
    for (const llm::ToolDef& tool : all_tools)
        if (!listed(held.offered, tool.name) && !listed(facts.switched_off, tool.name))
            held.held_back.push_back(tool);
    held.switched_off = facts.switched_off;
    turn.switched_off = facts.switched_off;
    // Moves only the guide parts; `composed` refers to another member of `prompt` and is still
    // read on the next line.
    held.guide_parts = std::move(prompt.guide_parts);
    held.parts_in_prompt = composed.sections;
    // Comes last because the definitions are made from the filled grants, and because
    // `held.offered` must not list the grant tools themselves.
    for (llm::ToolDef& tool : grants::grant_tool_definitions(held)) turn.offered.push_back(std::move(tool));
}

}  // namespace brelin
