/*
 * Grants held-back tools by a stated purpose. One exchange with the prompt clarifier carries a
 * question about the purpose and one for each candidate tool; the numbers that come back are held
 * against two thresholds, and the best tools that pass are granted. A candidate's index links its
 * question, its score and its name, so the candidate list must not change between asking and
 * reading the answer. Each way out of find_tools first writes one tool-request record, including
 * those that never reach the clarifier.
 */
#include "core/grants/find_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/clarifier/clarify.hpp"
#include "core/clarifier/client.hpp"
#include "core/prompts/parts.hpp"

namespace brelin::grants {
namespace {

constexpr std::string_view kPurposeGrant = "grant";
constexpr std::size_t kMostEarlierRequests = 40;
constexpr std::size_t kMostGranted = 4;
constexpr double kFollows = 0.5;
constexpr double kServes = 0.3;
constexpr std::string_view kCannotLookUp =
    "Tools cannot be looked up by purpose now. If you know a tool's exact name, ask for it with "
    "request_tools.";
constexpr std::string_view kSituation =
    "A person asked an assistant that builds small apps on screen for something. While answering, the "
    "assistant says it needs a tool it was not given, for the purpose below. A tool should be given only for "
    "what the person asked for, in this request or the earlier ones, never for something else.";

// Holds copies, so the names and descriptions do not depend on `held_back` staying unchanged
// during the wait for the clarifier or while tools are granted.
struct Candidate {
    std::string name;
    std::string description;
};

std::string join_lines(std::span<const std::string> lines) {
    std::string joined;
    for (const std::string& line : lines) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return joined;
}

// The state is shared by all the questions. "earlier_requests" is present only when there are
// some, so the first request of a conversation is sent without that key.
Json question_body(std::string_view model, const FindToolsTurn& turn, std::string_view purpose,
                   std::span<const Candidate> candidates) {
    Json state = Json::object();
    state["request"] = trim_white(turn.request_text);
    state["language"] = turn.language;
    state["situation"] = kSituation;
    state["assistant_purpose"] = prompts::shorten_for_question(purpose);
    const std::vector<std::string> earlier = earlier_requests(turn.user_texts, turn.request_text);
    if (!earlier.empty()) state["earlier_requests"] = join_lines(earlier);

    Json questions = Json::object();
    questions["reasonable"] = {
        {"type", "noul"},
        {"instructions",
         "Does the assistant's purpose follow from what the person asked for, in this request or the earlier "
         "ones?"}};
    // Keys use the index, not the tool's name; find_tools builds the same key to read the score,
    // so the third candidate is "tool_2" in both places.
    for (std::size_t i = 0; i < candidates.size(); ++i)
        questions[fmt::format("tool_{}", i)] = {
            {"type", "noul"},
            {"instructions",
             fmt::format("Does the tool {} serve the assistant's purpose? {}", candidates[i].name,
                         prompts::shorten_for_question(candidates[i].description))}};
    Json body = Json::object();
    body["model"] = model;
    body["state"] = std::move(state);
    body["questions"] = std::move(questions);
    return body;
}

// The tool-request record of find_tools: "granted" empty and the extra keys after "candidates".
OrderedJson find_tools_record(std::string_view purpose, std::string_view outcome, std::string_view why,
                              std::span<const Candidate> candidates) {
    OrderedJson record = OrderedJson::object();
    record["tool"] = "find_tools";
    record["by"] = "purpose";
    record["purpose"] = purpose;
    record["outcome"] = outcome;
    record["why"] = why;
    // The key is set here, though empty, to fix its place before "candidates": the ordered object
    // keeps that place when find_tools later assigns the granted names.
    record["granted"] = OrderedJson::array();
    OrderedJson names = OrderedJson::array();
    for (const Candidate& candidate : candidates) names.push_back(candidate.name);
    record["candidates"] = std::move(names);
    return record;
}

// JSON has no NaN or infinity, so such a score is recorded as null, the same as a missing one.
OrderedJson number_or_null(std::optional<double> value) {
    return value && std::isfinite(*value) ? OrderedJson(*value) : OrderedJson(nullptr);
}

}  // namespace

std::vector<std::string> earlier_requests(std::span<const std::string> user_texts, std::string_view request) {
    std::span<const std::string> texts = user_texts;
    // Only the last text can be the current request, and a prefix is enough: for the request "Make
    // a timer", a last text of "Make a timer" with a block appended is dropped too. An empty
    // request is a prefix of anything, so the last text is then dropped whatever it says.
    if (!texts.empty() && trim_white_start(texts.back()).starts_with(trim_white(request)))
        texts = texts.first(texts.size() - 1);
    // The cut comes before empty lines are skipped, so 45 texts give the last 40 less the empty
    // ones; older texts do not fill the gaps.
    if (texts.size() > kMostEarlierRequests) texts = texts.last(kMostEarlierRequests);
    std::vector<std::string> lines;
    for (const std::string& text : texts)
        if (std::string line = prompts::shorten_for_question(text); !line.empty())
            lines.push_back(std::move(line));
    return lines;
}

std::vector<std::string> added_lines(std::span<const std::string> names) {
    std::vector<std::string> lines;
    for (const std::string& name : names) lines.push_back(fmt::format("Added `{}`.", name));
    return lines;
}

std::optional<double> numeric_answer(const ClarifierAnswer& answer, std::string_view key) {
    const NoulVerdict* verdict = answer.noul(key);
    if (!verdict) return std::nullopt;
    return verdict->noul;
}

// `grants` and `turn` are references used again after the wait, so the caller must keep both alive
// until the coroutine has finished. `input` is taken by value and lives in the coroutine's frame.
asio::awaitable<ToolAnswer> find_tools(ToolGrants& grants, const FindToolsTurn& turn, Json input) {
    auto it = input.is_object() ? input.find("purpose") : input.end();
    // A purpose that is missing, not a string or only white space becomes the empty string, so one
    // test below covers all three.
    const std::string purpose(it != input.end() && it->is_string()
                                  ? trim_white(it->get_ref<const std::string&>())
                                  : std::string_view());
    std::vector<Candidate> candidates;
    for (const llm::ToolDef& tool : grants.held_back)
        if (tool.name != "run_command") candidates.push_back({tool.name, tool.description});

    if (purpose.empty()) {
        record_tool_request(grants, find_tools_record(purpose, "invalid", "no purpose given", candidates));
        co_return ToolAnswer::error("Say what the tool should do in `purpose`.");
    }
    if (candidates.empty()) {
        record_tool_request(grants, find_tools_record(purpose, "none", "no tool left to add", candidates));
        co_return ToolAnswer::ok("There are no other tools for this request.");
    }
    if (!turn.clarifier) {
        record_tool_request(
            grants, find_tools_record(purpose, "none", "no prompt clarifier: nothing is added", candidates));
        co_return ToolAnswer::ok(std::string(kCannotLookUp));
    }

    // This copy of the shared pointer keeps the client alive through the exchange, whatever
    // becomes of the one in `turn`.
    std::shared_ptr<ClarifierClient> clarifier = turn.clarifier;
    ClarifierQuestion question{std::string(kPurposeGrant), turn.request_text, turn.language};
    Json body = question_body(clarifier->model, turn, purpose, candidates);
    const DescribeAnswer describe = [](const ClarifierAnswer& answer, Json& event) {
        event["model"] = answer.model;
    };
    ClarifierAsked asked = co_await ask_clarifier(kFindToolsLimit, turn.http, grants.debug, clarifier,
                                                  std::move(question), std::move(body), describe);
    // Without an answer nothing is granted, and the model gets the same reply as without a
    // clarifier, which points it to request_tools. "ms" is recorded only if a time was measured.
    if (!asked.answer) {
        OrderedJson record = find_tools_record(
            purpose, "none",
            "the prompt clarifier gave no answer (see its clarifier event): nothing is added", candidates);
        if (asked.ms) record["ms"] = *asked.ms;
        record_tool_request(grants, std::move(record));
        co_return ToolAnswer::ok(std::string(kCannotLookUp));
    }

    const ClarifierAnswer& answer = *asked.answer;
    const std::optional<double> reasonable = numeric_answer(answer, "reasonable");
    // A missing number, or NaN, makes this false, so an incomplete answer ends in the refused
    // branch and grants nothing.
    const bool follows = reasonable && *reasonable >= kFollows;
    OrderedJson scores = OrderedJson::object();
    std::vector<std::pair<double, std::size_t>> chosen;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::optional<double> score = numeric_answer(answer, fmt::format("tool_{}", i));
        // Scores below the threshold are recorded as well, so the record shows why a candidate was
        // passed over.
        scores[candidates[i].name] = number_or_null(score);
        if (score && *score >= kServes) chosen.emplace_back(*score, i);
    }
    // Best first; the stable sort keeps equal scores in candidate order. Scores of 0.4, 0.9, 0.2
    // and 0.4 give the indices 1, 0, 3, the 0.2 having been dropped above.
    std::ranges::stable_sort(chosen, [](const auto& a, const auto& b) { return a.first > b.first; });

    std::vector<std::string> names;
    ToolAnswer reply;
    OrderedJson record;
    if (follows && !chosen.empty()) {
        // When six tools pass, the sort above makes these the four with the highest scores; the
        // other two remain only in "candidates" and "scores".
        for (std::size_t i = 0; i < chosen.size() && i < kMostGranted; ++i)
            names.push_back(candidates[chosen[i].second].name);
        record = find_tools_record(purpose, "granted",
                                   "the prompt clarifier: the purpose follows from the requests", candidates);
        record["granted"] = names;
        const std::vector<std::string> instructions = grant_tools(grants, names);
        reply = ToolAnswer::ok(grant_answer(added_lines(names), instructions));
    } else if (follows) {
        record = find_tools_record(purpose, "none", "the prompt clarifier: no tool serves the purpose",
                                   candidates);
        reply = ToolAnswer::ok("There is no tool for that purpose.");
    } else {
        record = find_tools_record(purpose, "refused",
                                   "the prompt clarifier: the purpose does not follow from the requests",
                                   candidates);
        reply = ToolAnswer::ok(
            "Refused: that purpose does not follow from what the user asked for, so no tool was added. Do "
            "what the "
            "request asks with the tools you have.");
    }
    // Added last so that these keys follow "candidates" in all three outcomes.
    record["reasonable"] = number_or_null(reasonable);
    record["scores"] = std::move(scores);
    record["ms"] = asked.ms.value_or(0);
    record_tool_request(grants, std::move(record));
    co_return reply;
}

}  // namespace brelin::grants
