/*
 * Plans, sends and times one request twice, then turns both results into a report page. On each
 * side a plan fixes the tools and prompt parts, the system prompt is composed from them, and one
 * model call is streamed while its times are taken. Connectors must be prepared before the sides
 * run, since both read their tools and facts. The task's events go out only after both sides have
 * ended.
 */
#include "app/agent/prompt_test.hpp"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <chrono>

#include "app/agent/model_calls.hpp"
#include "app/desktop/events.hpp"
#include "app/state/screen_services.hpp"
#include "app/state/state.hpp"
#include "core/async/stop_point.hpp"
#include "core/clarifier/client.hpp"
#include "core/clarifier/tool_view.hpp"
#include "core/compose/compose.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/compose/design_system.hpp"
#include "core/prompts/prompt_choice.hpp"
#include "core/prompts/saved.hpp"
#include "core/tools/catalogue.hpp"
#include "core/tools/offer.hpp"
#include "store/store.hpp"

namespace brelin {

namespace {

namespace pr = prompts;
using Clock = std::chrono::steady_clock;

// Handed to the clarifier on both sides, so its wait has the same limit of 1.2 seconds in each.
constexpr std::chrono::milliseconds kClarifierLimit{1200};
constexpr std::uint32_t kMaxOutputTokens = 64000;
constexpr std::string_view kReportTitle = "Prompt test";

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> names_of(std::span<const llm::ToolDef> tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& tool : tools) names.push_back(tool.name);
    return names;
}

void remove_tools(std::vector<llm::ToolDef>& tools, std::span<const std::string> names) {
    // Names that match no tool have no effect, and the tools left keep their order.
    std::erase_if(tools, [&](const llm::ToolDef& tool) {
        return std::find(names.begin(), names.end(), tool.name) != names.end();
    });
}

std::vector<llm::ToolDef> connector_tools(AppState& state) {
    auto& connectors = state.services.prompt_connectors;
    return connectors ? connectors->connector_tool_defs() : std::vector<llm::ToolDef>{};
}

std::string connectors_section(AppState& state) {
    auto& connectors = state.services.prompt_connectors;
    if (!connectors) return {};
    auto facts = connectors->connector_facts();
    return pr::prompt_connectors_section(facts);
}

std::string display_name(const std::filesystem::path& folder, const std::string& id) {
    return pr::prompt_display_name(folder, id).value_or(id);
}

// What one side decided before its model call.
struct SidePlan {
    std::vector<llm::ToolDef> tools;
    std::vector<pr::Part> parts;
    // The choice made among the parts above, so the two must stay together until
    // compose_system_prompt gets them.
    pr::ChosenParts chosen;
};

// Plans the side that sends one chosen prompt: the clarifier can only take tools away here, and
// the parts are then chosen to suit the result.
asio::awaitable<SidePlan> manual_plan(AppState& state, const std::filesystem::path& folder,
                                      const std::string& prompt, const std::string& request,
                                      const std::string& language,
                                      std::shared_ptr<ClarifierClient> clarifier) {
    SidePlan plan;
    plan.tools = pr::offered_tools_for_test(*state.store, connector_tools(state), prompt == "scholar",
                                            prompt == "openui");
    // Runs before the clarifier is asked, so the names it gets already reflect the choice of
    // render tool.
    tools::pick_render_tool(plan.tools, prompt == "openui");

    auto view =
        co_await clarifier_tool_view(kClarifierLimit, state.http, state.services.debug_sink,
                                     names_of(plan.tools), {}, request, language, std::move(clarifier));
    remove_tools(plan.tools, view.dropped);

    // A prompt that cannot be read gives no parts, and the side still runs.
    plan.parts = pr::prompt_parts(folder, prompt).value_or(std::vector<pr::Part>{});
    const auto texts = pr::part_texts(plan.parts);
    // Only with nothing dropped and at least one folder are the parts chosen without the tool
    // names. If the clarifier drops one of ten tools, the other nine names decide instead; with no
    // folders and nothing dropped, all ten do.
    if (view.dropped.empty() && !state.store->folders().empty()) {
        plan.chosen = pr::prompt_parts_for_request(texts, false);
    } else {
        plan.chosen = pr::prompt_parts_by_choice(texts, names_of(plan.tools), false);
    }
    co_return plan;
}

// Plans the side the clarifier composes: it gets the candidate parts and tools, and gives back the
// chosen parts and the tools to drop. The record of its decisions leaves through the last
// argument.
asio::awaitable<SidePlan> automatic_plan(AppState& state, const std::filesystem::path& folder,
                                         const std::string& request, const std::string& language,
                                         std::shared_ptr<ClarifierClient> clarifier,
                                         nlohmann::json& decisions) {
    SidePlan plan;
    // The two flags that manual_plan sets for scholar and openui are both on here, so the
    // clarifier gets the widest offer to cut from.
    plan.tools = pr::offered_tools_for_test(*state.store, connector_tools(state), true, true);
    auto usual = pr::compose_prompt_parts(folder, false);
    plan.parts = std::move(usual.parts);

    pr::ComposeInputs inputs;
    inputs.clarifier = std::move(clarifier);
    inputs.http = state.http;
    inputs.debug = state.services.debug_sink;
    inputs.part_texts = pr::part_texts(plan.parts);
    for (const auto& tool : plan.tools) inputs.tools.push_back({tool.name, tool.description});
    inputs.context.request = request;
    inputs.context.language = language;
    inputs.context.usual_sends = usual.in_usual;
    // The usual prompt offers neither the citation tools nor the OpenUI tool.
    for (const auto& tool : tools::citation_tool_definitions())
        inputs.context.tools_not_usual.push_back(tool.name);
    inputs.context.tools_not_usual.push_back(tools::render_openui_tool().name);
    inputs.limit = kClarifierLimit;

    auto composed = co_await pr::compose_request(std::move(inputs));
    remove_tools(plan.tools, composed.dropped);
    plan.chosen = std::move(composed.chosen);
    decisions = std::move(composed.event);
    co_return plan;
}

// The model call's failure text, with its causes.
std::string failure_text(const std::string& error) {
    return error.empty() ? std::string("The model call failed.") : error;
}

}  // namespace

asio::awaitable<pr::PromptTestSide> run_prompt_test_side(
    AppState& state, const llm::ModelConnection& connection, std::string prompt, std::string request,
    std::string language, std::shared_ptr<ClarifierClient> clarifier, bool automatic) {
    // Taken before planning, so prompt_ms includes the wait for the clarifier. If planning takes
    // 900 ms and the model 4,000 ms, prompt_ms is about 900, model_ms about 4,000 and total_ms
    // about 4,900.
    const auto started = Clock::now();
    const auto folder = pr::prompts_dir();
    pr::PromptTestSide side;
    side.name = automatic ? "Automatic" : "Manual";

    // One co_await per statement: g++ 12 destroys a co_await's result twice inside a conditional expression.
    SidePlan plan;
    if (automatic) {
        plan = co_await automatic_plan(state, folder, request, language, clarifier, side.decisions);
    } else {
        plan = co_await manual_plan(state, folder, prompt, request, language, clarifier);
    }
    side.prompt = automatic ? std::string("composed from every prompt") : display_name(folder, prompt);

    // Read after the plan has dropped its tools, so the design text and the facts are built from
    // the tools the model really gets.
    const auto offered = names_of(plan.tools);
    const auto design = pr::design_system_text(*state.store, state.services.design_systems.get(), offered);
    pr::FactInputs facts_in;
    facts_in.folders = state.store->folders();
    facts_in.language = language;
    facts_in.model = connection.model;
    facts_in.tools = offered;
    const auto facts = pr::prompt_context_facts(facts_in);
    auto composed =
        pr::compose_system_prompt(facts_in.folders, connectors_section(state), design, "", language, prompt,
                                  plan.parts, std::move(plan.chosen), automatic, facts);
    side.system = std::move(composed.text);
    side.sections = std::move(composed.sections);
    for (auto& part : composed.left_out) side.left_out.push_back(std::move(part.title));

    // Puts render_ui first: true counts as greater than false, and the stable sort keeps the rest
    // in order. The names search, render_ui, ask become render_ui, search, ask.
    std::stable_sort(plan.tools.begin(), plan.tools.end(), [](const llm::ToolDef& a, const llm::ToolDef& b) {
        return (a.name == "render_ui") > (b.name == "render_ui");
    });
    side.tools = names_of(plan.tools);
    side.tools_chars = pr::tools_chars(plan.tools);
    side.prompt_ms = ms_since(started);

    // The messages, the request and the sink live in this coroutine's frame, because the call
    // borrows them until it completes.
    const std::vector<llm::ChatMessage> messages{{llm::MessageRole::User, {llm::AnswerBlock::text(request)}}};
    llm::ModelRequest model_request{side.system, messages, plan.tools, kMaxOutputTokens, false};
    const auto call_started = Clock::now();
    llm::StreamSink sink = [&](const llm::StreamEvent& event) {
        // Only the first text that is not empty sets the time, measured from the start of the
        // call. An answer made of tool calls alone leaves it unset.
        if (side.first_text_ms) return;
        if (const auto* text = event.get_if<llm::StreamEvent::Text>(); text && !text->text.empty())
            side.first_text_ms = ms_since(call_started);
    };
    auto answer = co_await model_calls(state.services).stream(connection, model_request, sink);
    side.model_ms = ms_since(call_started);
    if (answer) {
        pr::record_answer(side, *answer, state.services.standalone_page);
    } else {
        // A failed call is kept as text, so the other side still runs and the report can be built.
        side.error = failure_text(answer.error());
    }
    side.total_ms = ms_since(started);
    co_return side;
}

asio::awaitable<void> run_prompt_test(AppState& state, PromptTestRun run) {
    // Done once before either side starts: each side then reads the connectors' tools and facts
    // without waiting for them.
    if (auto& connectors = state.services.prompt_connectors) co_await connectors->prepare_connectors();
    auto clarifier = clarifier_login_in_force(state);

    pr::PromptTestReport report;
    if (run.parallel) {
        using namespace asio::experimental::awaitable_operators;
        // The && operator waits for both sides and gives their results in operand order, so the
        // manual side lands at index 0, as in the branch below.
        auto [manual, automatic] =
            co_await (run_prompt_test_side(state, run.connection, run.prompt, run.request, run.language,
                                           clarifier, false) &&
                      run_prompt_test_side(state, run.connection, run.prompt, run.request, run.language,
                                           clarifier, true));
        report.sides = {std::move(manual), std::move(automatic)};
    } else {
        report.sides[0] = co_await run_prompt_test_side(state, run.connection, run.prompt, run.request,
                                                        run.language, clarifier, false);
        report.sides[1] = co_await run_prompt_test_side(state, run.connection, run.prompt, run.request,
                                                        run.language, clarifier, true);
    }

    // A run asked to stop shows nothing, even when its model calls had already answered.
    co_await stop_point();

    report.request = run.request;
    report.prompt = display_name(pr::prompts_dir(), run.prompt);
    report.model = std::string(run.connection.provider.id()) + ":" + run.connection.model;
    if (clarifier) report.clarifier = clarifier->model;
    report.parallel = run.parallel;
    const auto summary = pr::prompt_test_summary(report.sides[0], report.sides[1]);

    auto& screen = state.services.screen;
    // Both sides have run by now; without a screen the task gets one error event and neither
    // render nor done.
    if (!screen) {
        OrderedJson failed = OrderedJson::object();
        failed["message"] = "The prompt test report cannot be shown: app pages are not part of this build.";
        emit_task_event(state, run.task, "agent://error", std::move(failed));
        co_return;
    }
    // The page is registered first because the render event carries its id; done follows last,
    // with the summary text.
    const auto id = screen->register_widget_page(run.task, pr::prompt_test_page(report));
    OrderedJson render = OrderedJson::object();
    render["id"] = id;
    render["title"] = kReportTitle;
    emit_task_event(state, run.task, "agent://render", std::move(render));
    OrderedJson done = OrderedJson::object();
    done["text"] = summary;
    done["rendered"] = true;
    emit_task_event(state, run.task, "agent://done", std::move(done));
}

}  // namespace brelin
