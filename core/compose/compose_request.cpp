/*
 * Decides which prompt parts and tools one request sends to the model, by putting a batch of
 * questions to the clarifier and turning its probabilities into kept or dropped. compose_request
 * awaits ask_clarifier, passes the answer or null to decide_request, and sends the result out as
 * an event. Inside decide_request the order is fixed: the display tool first, then the tools, then
 * the parts, because each stage reads what the one before it settled. Question keys carry the
 * index of a part or tool, so the questions and the decisions must be built from the same inputs
 * in the same order.
 */
#include <algorithm>
#include <string>

#include "base/unicode.hpp"
#include "core/clarifier/clarify.hpp"
#include "core/clarifier/client.hpp"
#include "core/compose/compose.hpp"
#include "core/debug_sink.hpp"
#include "core/prompts/blocks.hpp"

namespace brelin::prompts {

namespace {

using nlohmann::json;

// These two names are compared with offered tool names and with the clarifier's choice, so they
// must stay equal to the criteria keys written out in shown_with_question.
constexpr std::string_view kRenderUi = "render_ui";
constexpr std::string_view kRenderOpenUi = "render_openui";
constexpr std::string_view kPurposePrompt = "prompt";
constexpr std::size_t kEarlierRequests = 6;

constexpr std::string_view kSituation =
    "A request a person types to an assistant that builds small apps on screen, or answers in words. The "
    "assistant's guide is in parts and it has tools; it is sent only the parts and tools this request needs, "
    "so "
    "it should get each one that answering it, or building and changing the app it asks for, could need.";

constexpr std::string_view kNoClarifier = "no prompt clarifier: the usual prompt and every tool";
constexpr std::string_view kNoAnswer =
    "the prompt clarifier gave no answer (see its clarifier event): the usual prompt and every tool";
constexpr std::string_view kComposed = "the prompt clarifier composed the prompt";

// The reason travels with the tool because tool_decision copies it into the decision of the tool
// that shows the app.
struct Display {
    std::string tool;
    std::string why;
};

bool contains(std::span<const std::string> names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> names_of(std::span<const OfferedTool> tools) {
    std::vector<std::string> names;
    names.reserve(tools.size());
    for (const auto& tool : tools) names.push_back(tool.name);
    return names;
}

// The display tool decided without asking, when the situation settles it.
std::optional<Display> render_tool_preset(std::span<const std::string> offered,
                                          const RequestContext& context) {
    // The checks run from strongest to weakest. This one holds even when render_ui is not offered
    // either, and the next one can rely on render_openui being there.
    if (!contains(offered, kRenderOpenUi))
        return Display{std::string(kRenderUi), "always offered: nothing can be shown without it"};
    if (!contains(offered, kRenderUi))
        return Display{std::string(kRenderOpenUi), "the only tool here that shows an app"};
    // A wish for render_openui comes before the check of used tools, so a conversation that has
    // already shown apps with render_ui can still switch.
    if (contains(context.tools_wanted, kRenderOpenUi))
        return Display{std::string(kRenderOpenUi), "asked for with /open-ui, or an OpenUI app is on screen"};
    if (contains(context.tools_used, kRenderUi) || contains(context.tools_used, kRenderOpenUi))
        return Display{std::string(kRenderUi),
                       "the app on screen is not an OpenUI app: its follow-ups keep render_ui"};
    // Nothing settles it, and this is the one case in which compose_request_body adds the
    // "shown_with" question.
    return std::nullopt;
}

// None covers both a null answer and a key the clarifier left out. Callers that must tell the two
// apart check the answer pointer first.
std::optional<double> numeric_answer(const ClarifierAnswer* answer, const std::string& key) {
    if (answer == nullptr) return std::nullopt;
    if (const auto* verdict = answer->noul(key)) return verdict->noul;
    return std::nullopt;
}

std::string without_backticks(std::string_view text) {
    std::string out;
    for (char c : text)
        if (c != '`') out += c;
    return out;
}

json noul_question(std::string instructions) {
    return json{{"type", "noul"}, {"instructions", std::move(instructions)}};
}

json shown_with_question() {
    return json{{"type", "choice"},
                {"instructions",
                 "How should the assistant build the app this request asks for, or the one it would show to "
                 "answer it?"},
                {"criteria",
                 {{"render_ui",
                   "As a complete HTML page with its own code: anything that needs drawing, animation, a "
                   "running timer, "
                   "drag and drop or free-form code, such as games, canvas, audio, camera, maps, editors, "
                   "simulations, "
                   "scientific and graphing calculators, a page of rich text, or an answer in words"},
                  {"render_openui",
                   "From ready-made components: forms, calculators and converters, settings, checklists, "
                   "to-do lists, "
                   "trackers, boards and other apps that keep records, dashboards, tables and charts, lists, "
                   "comparisons "
                   "and summaries, questions to the person"}}}};
}

std::string earlier_requests_text(std::span<const std::string> earlier) {
    // With 8 earlier requests this gives 2, so indices 2 to 7 are used. The comparison also keeps
    // the unsigned subtraction from wrapping when there are fewer than six.
    auto first = earlier.size() > kEarlierRequests ? earlier.size() - kEarlierRequests : 0;
    std::string joined;
    for (auto i = first; i < earlier.size(); ++i) {
        auto line = shorten_for_question(earlier[i]);
        // A request that shortens to nothing still counts towards the six; no older one takes its
        // place.
        if (line.empty()) continue;
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

std::string joined(std::span<const std::string> names, std::string_view separator) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += separator;
        out += name;
    }
    return out;
}

// The two scores are filled only when a choice of the clarifier is read. With a preset or without
// an answer they stay empty, and the decisions of both display tools then carry no score.
Display display_tool(std::optional<Display> preset, const ClarifierAnswer* answer,
                     std::optional<double>& ui_score, std::optional<double>& openui_score) {
    if (preset) return std::move(*preset);
    if (answer == nullptr)
        return {std::string(kRenderUi),
                "no answer from the prompt clarifier: the usual prompt shows apps with "
                "render_ui"};
    const auto* choice = answer->choice("shown_with");
    if (choice == nullptr || choice->choice.empty())
        return {std::string(kRenderUi), "the prompt clarifier did not say: render_ui"};
    // The probabilities are looked up one by one, because the map may hold only one of the two
    // names or neither.
    if (auto it = choice->probabilities.find(std::string(kRenderUi)); it != choice->probabilities.end())
        ui_score = it->second;
    if (auto it = choice->probabilities.find(std::string(kRenderOpenUi)); it != choice->probabilities.end())
        openui_score = it->second;
    // Only an exact render_openui selects that tool. Any other non-empty choice, an unknown name
    // included, ends at render_ui.
    if (choice->choice == kRenderOpenUi)
        return {std::string(kRenderOpenUi), "prompt clarifier: an app from OpenUI's components"};
    return {std::string(kRenderUi), "prompt clarifier: an HTML page"};
}

// The order of the checks is the precedence: display tool, already used, asked for, the
// clarifier's score, and last the rule for no answer. The index must be the tool's position in the
// inputs, since it forms the question key.
ComposeDecision tool_decision(const OfferedTool& tool, std::size_t index, const Display& display,
                              std::optional<double> ui_score, std::optional<double> openui_score,
                              const RequestContext& context, const ClarifierAnswer* answer) {
    ComposeDecision decision{tool.name, std::nullopt, {}, {}, true};
    auto set = [&](std::string kind, std::string why, bool kept) {
        decision.kind = std::move(kind);
        decision.why = std::move(why);
        decision.kept = kept;
    };
    if (tool.name == kRenderUi || tool.name == kRenderOpenUi) {
        // Display tools take their score from the "shown_with" choice. It is informational only:
        // display.tool decides, even if the other tool has the higher score.
        decision.score = tool.name == kRenderUi ? ui_score : openui_score;
        if (tool.name == display.tool) {
            set("shows", display.why, true);
        } else {
            set("other_shows", "only one tool shows the app, and it is the other one", false);
        }
        return decision;
    }
    // Used and wanted tools return before the score is read, so a low probability cannot take away
    // a tool the conversation depends on.
    if (contains(context.tools_used, tool.name)) {
        set("used", "already used in this conversation", true);
        return decision;
    }
    if (contains(context.tools_wanted, tool.name)) {
        set("kept", "asked for, or needed by the app on screen", true);
        return decision;
    }
    if (answer != nullptr) {
        decision.score = numeric_answer(answer, "tool_" + std::to_string(index));
        // Doubt favours sending: a missing score keeps the tool, 0.3 exactly keeps it, and 0.29
        // drops it.
        if (!decision.score) {
            set("silent", "the prompt clarifier did not say: offered", true);
        } else if (*decision.score >= kNeededThreshold) {
            set("needed", "prompt clarifier: needed", true);
        } else {
            set("not_needed", "prompt clarifier: not needed", false);
        }
        return decision;
    }
    // Without an answer a tool stays offered unless the context lists it as not usual.
    if (contains(context.tools_not_usual, tool.name)) {
        set("unanswered", "no answer from the prompt clarifier: not in the usual prompt", false);
    } else {
        set("unanswered", "no answer from the prompt clarifier: every tool is offered", true);
    }
    return decision;
}

// The first matching rule wins. Rules that exclude a part for its situation come first, then those
// that force it in, then the clarifier's score, then the usual prompt. tools_left must already
// lack the dropped tools.
ComposeDecision part_decision(const PromptPart& part, std::size_t index,
                              std::span<const std::string> tools_left, const std::string& display,
                              const RequestContext& context, const ClarifierAnswer* answer) {
    ComposeDecision decision{part.title, std::nullopt, {}, {}, true};
    // This returns a copy of the decision, so a score has to be stored before the call; one
    // assigned afterwards would be lost.
    auto set = [&](std::string kind, std::string why, bool kept) {
        decision.kind = std::move(kind);
        decision.why = std::move(why);
        decision.kept = kept;
        return decision;
    };
    const bool has_marker = part.marker.has_value();
    if (has_marker && part.marker->windows && !context.several_windows)
        return set("windows", "only with more than one window on screen", false);
    // This is judged on the tools left after dropping, so a part can go because its tools were
    // just dropped, even if the clarifier rated the part itself highly.
    if (part_tools_absent(part, tools_left)) return set("no_tools", "none of its tools is offered", false);
    if (display == kRenderOpenUi && has_marker && name_matches_pattern(part.marker->patterns, kRenderOpenUi))
        return set("guide", "the guide to render_openui, which shows the app", true);
    if (tools_match_patterns(part, context))
        return set("used", "its tools were already used, asked for or needed", true);
    // This stands before the score is read, so the clarifier cannot remove the part.
    if (is_how_to_respond_part(part.title))
        return set("always", "always sent: when to show an app and when to answer in words", true);
    if (answer != nullptr) {
        decision.score = numeric_answer(answer, "part_" + std::to_string(index));
        if (!decision.score) return set("silent", "the prompt clarifier did not say: sent", true);
        if (*decision.score >= kNeededThreshold) return set("needed", "prompt clarifier: needed", true);
        return set("not_needed", "prompt clarifier: not needed", false);
    }
    // An index past the end of usual_sends counts as sent. With {true, false}, part 1 is left out
    // and part 2 is sent; an empty list leaves out no part by itself. A marker with auto_mode set
    // still leaves its part out.
    const bool usual_sends = index >= context.usual_sends.size() || context.usual_sends[index];
    if ((has_marker && part.marker->auto_mode) || !usual_sends)
        return set("unanswered",
                   "no answer from the prompt clarifier: as the usual prompt, which leaves it out", false);
    return set("unanswered", "no answer from the prompt clarifier: as the usual prompt", true);
}

// A missing score becomes null and not 0, so "was not rated" stays distinct from "rated as not
// needed".
json decision_json(const ComposeDecision& decision) {
    return json{{"name", decision.name},
                {"kept", decision.kept},
                {"p", decision.score ? json(*decision.score) : json(nullptr)},
                {"why", decision.why},
                {"kind", decision.kind}};
}

// Needs a finished result, with one entry in result.parts per part text, because both are read
// with the same index.
json compose_event(const ComposeInputs& inputs, const ComposeResult& result) {
    json parts = json::array();
    std::size_t chars = 0;
    for (std::size_t i = 0; i < inputs.part_texts.size(); ++i) {
        // Every part text counts here, also those left out or without a heading, so "chars" can be
        // compared with "sent_chars" to see what was saved.
        chars += char_count(strip_prompt_markers(inputs.part_texts[i]));
        if (result.parts[i]) parts.push_back(decision_json(*result.parts[i]));
    }
    json tools = json::array();
    for (const auto& decision : result.tools) tools.push_back(decision_json(decision));
    // The subtraction cannot wrap, since each tool is dropped at most once: 10 tools with 3
    // dropped give 7 offered.
    return json{{"request", inputs.context.request},
                {"asked", result.asked},
                {"why", result.why},
                {"needed", kNeededThreshold},
                {"parts", std::move(parts)},
                {"tools", std::move(tools)},
                {"chars", chars},
                {"sent_chars", char_count(result.chosen.text)},
                {"offered", inputs.tools.size() - result.dropped.size()},
                {"dropped", result.dropped}};
}

// One exchange with the clarifier and its "clarifier" event; none without a usable answer.
asio::awaitable<std::optional<ClarifierAnswer>> ask_clarifier(const ComposeInputs& inputs) {
    // The clarifier must not be null; compose_request checks that. The reference stays valid
    // across the wait because the inputs live in the awaiting coroutine's frame and share
    // ownership of the client.
    auto& client = *inputs.clarifier;
    json event{{"sent",
                {{"request", inputs.context.request},
                 {"lang", inputs.context.language},
                 {"for", kPurposePrompt},
                 {"url", systemone_url(client.endpoint)},
                 {"model", client.model}}}};
    // With the breaker open nothing is posted, so this event has no "ms" field.
    if (breaker_is_open(client)) {
        event["path"] = "fallback";
        event["why"] = "not asked: the breaker is open after failures";
        debug_sink_send(inputs.debug.get(), "clarifier", event);
        co_return std::nullopt;
    }

    json body = compose_request_body(client.model, inputs);
    // Logging has to come before the post, which moves the body away.
    clarifier_log(client, kPurposePrompt, body);
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await clarifier_post(inputs.limit, inputs.http, inputs.clarifier, std::move(body));
    // Set before the reply is examined, so failed and unreadable calls report their duration too.
    event["ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();

    std::optional<ClarifierAnswer> answer;
    if (!reply) {
        event["path"] = "fallback";
        event["why"] = llm::call_failure_text(reply.error());
        debug_sink_send(inputs.debug.get(), "clarifier", event);
        clarifier_record_failure(client, reply.error(), inputs.debug.get());
        co_return std::nullopt;
    }
    auto read = parse_clarifier_answer(*reply);
    // A reply that arrived but cannot be read ends here without a call to clarifier_record_failure
    // or breaker_record.
    if (!read) {
        event["path"] = "fallback";
        // The error text may quote the reply, so the client's key is masked before the text enters
        // the event.
        event["why"] = "unreadable answer: " + llm::hide_secret(read.error(), client.key);
        debug_sink_send(inputs.debug.get(), "clarifier", event);
        co_return std::nullopt;
    }
    breaker_record(client, {});
    // The reply is moved only now, after parsing has read it.
    event["answer"] = std::move(*reply);
    event["path"] = kClarifierSource;
    event["model"] = read->model;
    debug_sink_send(inputs.debug.get(), "clarifier", event);
    co_return std::move(*read);
}

}  // namespace

Json compose_request_body(std::string_view model, const ComposeInputs& inputs) {
    const auto& context = inputs.context;
    const auto offered = names_of(inputs.tools);

    json state{
        {"request", trim_white(context.request)}, {"language", context.language}, {"situation", kSituation}};
    std::vector<std::string> earlier = context.earlier_requests;
    if (auto text = earlier_requests_text(earlier); !text.empty())
        state["earlier_requests"] = std::move(text);
    if (!context.tools_used.empty()) state["tools_already_used"] = joined(context.tools_used, ", ");

    json questions = json::object();
    // When the display tool is already settled, the question is left out, and decide_request
    // reaches the same preset from the same inputs.
    if (!render_tool_preset(offered, context)) questions["shown_with"] = shown_with_question();
    const auto names = names_without_openui(offered);
    for (std::size_t i = 0; i < inputs.part_texts.size(); ++i) {
        auto part = parse_prompt_part(inputs.part_texts[i]);
        // Skipped parts leave gaps in the numbering: if part 1 does not apply, the keys are
        // "part_0" and "part_2". Renumbering them would attach scores to the wrong parts in
        // decide_request.
        if (!part || !part_applies(context, names, *part)) continue;
        auto summary = section_summary(inputs.part_texts[i]);
        questions["part_" + std::to_string(i)] =
            noul_question("Does the assistant need this part of its guide for this request? " +
                          without_backticks(part->title) + ": " +
                          (summary.empty() ? std::string("(no description)") : summary));
    }
    for (std::size_t i = 0; i < inputs.tools.size(); ++i) {
        const auto& tool = inputs.tools[i];
        // A tool passed over here has no key. Should tool_decision still look for its score, the
        // missing key counts as silent and the tool stays offered.
        if (!tool_in_doubt(context, tool.name)) continue;
        questions["tool_" + std::to_string(i)] = noul_question(
            "The assistant shows every app on screen with render_ui or render_openui, never as a file. "
            "Besides "
            "that, does this request need the tool " +
            tool.name + "? " + shorten_for_question(tool.description));
    }
    return json{{"model", model}, {"state", std::move(state)}, {"questions", std::move(questions)}};
}

// Works from its arguments alone, without waiting or sending anything, so the same inputs and
// answer give the same decisions.
ComposeResult decide_request(const ComposeInputs& inputs, const ClarifierAnswer* answer) {
    const auto& context = inputs.context;
    const auto offered = names_of(inputs.tools);
    ComposeResult result;
    result.asked = answer != nullptr;
    // With a null answer, the clarifier pointer tells the two reasons apart: none configured, or
    // one that gave nothing usable, an open breaker included.
    result.why = answer != nullptr ? kComposed : inputs.clarifier ? kNoAnswer : kNoClarifier;

    std::optional<double> ui_score;
    std::optional<double> openui_score;
    auto display = display_tool(render_tool_preset(offered, context), answer, ui_score, openui_score);
    result.display_tool = display.tool;

    for (std::size_t i = 0; i < inputs.tools.size(); ++i) {
        auto decision = tool_decision(inputs.tools[i], i, display, ui_score, openui_score, context, answer);
        if (!decision.kept) result.dropped.push_back(decision.name);
        result.tools.push_back(std::move(decision));
    }
    // Must follow the whole tool loop, because the parts are judged against the final set of
    // tools.
    const auto tools_left = names_without(offered, result.dropped);

    std::vector<DecidedPart> decided;
    decided.reserve(inputs.part_texts.size());
    for (std::size_t i = 0; i < inputs.part_texts.size(); ++i) {
        const auto& text = inputs.part_texts[i];
        auto part = parse_prompt_part(text);
        // All three lists get an entry here as well, which keeps their indices in step with
        // part_texts.
        if (!part) {
            // A text without a heading goes with the part before it.
            result.parts.emplace_back();
            result.part_flags.push_back(true);
            decided.push_back({text, true});
            continue;
        }
        auto decision = part_decision(*part, i, tools_left, display.tool, context, answer);
        // The flag keeps the part's own decision; the correction after assembly changes
        // result.parts but not this list.
        result.part_flags.push_back(decision.kept);
        decided.push_back({text, decision.kept});
        result.parts.emplace_back(std::move(decision));
    }
    result.chosen = assemble_parts(decided);
    // Assembly can leave out a kept part along with the one around it. If B scored 0.8 but sits
    // inside a dropped A, B's title is missing from the sections: its decision becomes "inside"
    // and not kept, while its score of 0.8 and its part flag remain.
    for (auto& decision : result.parts) {
        if (!decision || !decision->kept || contains(result.chosen.sections, decision->name)) continue;
        decision->kind = "inside";
        decision->why = "inside a part that is left out";
        decision->kept = false;
    }
    return result;
}

// The inputs are taken by value so that the coroutine owns them while it is suspended;
// ask_clarifier only borrows them.
asio::awaitable<ComposeResult> compose_request(ComposeInputs inputs) {
    std::optional<ClarifierAnswer> answer;
    if (inputs.clarifier) answer = co_await ask_clarifier(inputs);
    auto result = decide_request(inputs, answer ? &*answer : nullptr);
    result.event = compose_event(inputs, result);
    debug_sink_send(inputs.debug.get(), "compose", result.event);
    co_return result;
}

}  // namespace brelin::prompts
