/*
 * Builds the set of questions sent about one request, sends it, and turns the scored answer into a
 * view made of a route, a coach suggestion and tool scores. Control runs from `clarifier_coach` or
 * another caller into `clarify_request`, which returns the remembered view on a match and
 * otherwise hands the body to `ask_clarifier`. That coroutine checks the breaker, posts, parses,
 * and calls back through `describe`, where the view is built before the event goes out. The
 * question ids written into the body are the ones the reading functions look up, so both sides
 * have to change together. The memo and the breaker on the client handle are the state shared
 * between calls.
 */
#include "core/clarifier/clarify.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/clarifier/tool_view.hpp"
#include "core/debug_sink.hpp"
#include "core/prompts/blocks.hpp"

namespace brelin {
namespace {

using nlohmann::json;

constexpr std::string_view kSituation =
    "A request a person types to an assistant that builds small apps on screen, or answers in words.";

// The first of each pair is the key the answer's choice comes back as, and `route_of` compares
// against the same three words. A key renamed here alone would make that route read as no route.
constexpr std::pair<std::string_view, std::string_view> kRouteOptions[] = {
    {"scholar",
     "Something whose answer must cite its sources: research on a topic, a report or summary of facts found "
     "elsewhere, news and current events, history, science, health, law or statistics, or an app built on "
     "such "
     "facts. Not a document written from what the person tells, such as meeting minutes"},
    {"form",
     "An app that is mostly a simple form or list: fields to fill in, a tracker, a checklist, a table of "
     "entries, a survey, a settings page or a plain dashboard of numbers"},
    {"app",
     "Any other app: one with its own drawing, animation or behaviour, such as a game, a timer, a drawing "
     "tool, "
     "a simulation or a tool with custom logic, or a document to write from what the person gives, such as "
     "meeting minutes, a letter or a report"},
};

// The body builder and `clarifier_view_from_answer` both go through here, so a section's question
// and its verdict share one key: "web-search" becomes "needs_web_search". Section ids that differ
// only in "-" against "_" would collide.
std::string needs_key(std::string_view section_id) {
    std::string key = "needs_" + std::string(section_id);
    std::replace(key.begin(), key.end(), '-', '_');
    return key;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += separator;
        out += item;
    }
    return out;
}

// No verdict, or a choice outside the three known words, gives none however confident it is. A
// known choice below 0.5 becomes `app`: "scholar" at 0.4 gives `app`, at 0.5 it gives `scholar`.
std::optional<RequestKind> route_of(const ClarifierAnswer& answer) {
    const ChoiceVerdict* route = answer.choice("route");
    if (route == nullptr) return std::nullopt;
    std::optional<RequestKind> kind;
    if (route->choice == "scholar") kind = RequestKind::scholar;
    if (route->choice == "form") kind = RequestKind::form;
    if (route->choice == "app") kind = RequestKind::app;
    if (!kind) return std::nullopt;
    // An unsure pick of a special route falls back to a plain app.
    return route->confidence >= 0.5 ? *kind : RequestKind::app;
}

std::optional<std::string> rule_of(const CoachView& view) {
    if (const auto* suggestion = std::get_if<coach::Suggestion>(&view)) return suggestion->rule;
    return std::nullopt;
}

// Null stands for both `CoachNoQuestions` and `CoachNoKind`, so an event's "rule" does not tell
// those two apart. A combined question shows up as "clarify".
json rule_json(const CoachView& view) {
    auto rule = rule_of(view);
    return rule ? json(*rule) : json(nullptr);
}

}  // namespace

json request_kind_json(std::optional<RequestKind> kind) {
    if (!kind) return nullptr;
    switch (*kind) {
        case RequestKind::scholar:
            return "scholar";
        case RequestKind::form:
            return "form";
        case RequestKind::app:
            return "app";
    }
    // Reached only by a value outside the enumerators; it keeps every path returning a value.
    return nullptr;
}

bool counts_as_clarifier_label(std::string_view label, double score) {
    return score >= 0.15 && label != "none" && label != "app";
}

// The options for "kind" are the ids of the coach's own rules, so a picked label can be looked up
// again with `coach::find_rule`. Definitions are taken in English whatever the request's language,
// which travels separately in the state.
json clarify_request_body(std::string_view model, std::string_view request, std::string_view language) {
    const std::vector<std::string> english{"en"};
    json kinds = json::object();
    for (const auto& rule : coach::coach_rules().file.rules)
        kinds[rule.id] = coach::coach_text(english, rule.id, "definition");
    // Set after the loop, so this text would win over a rule that had the id "none".
    // `clarifier_coach_view` tests for this exact label.
    kinds["none"] = "Not a request for an app: a question, a chat, a web page to open";
    json routes = json::object();
    for (const auto& [id, text] : kRouteOptions) routes[std::string(id)] = text;

    json questions = json::object();
    // nlohmann::json reads a braced list as an object when every element is a two-element list
    // starting with a string. Adding an element of another shape would silently turn the object
    // into an array.
    questions["generic"] = {
        {"type", "noul"},
        {"instructions",
         "Does the request leave out what the app should do, so that whoever builds it would have to guess?"},
        {"criteria",
         {{"true", "It only names a kind of app, or is vague about what it is for"},
          {"false",
           "It says what the app does and the details that matter, or it is not a request for an app"}}}};
    questions["kind"] = {{"type", "choice"},
                         {"instructions", "Which kind of app is the person asking for?"},
                         {"criteria", kinds}};
    questions["route"] = {{"type", "choice"},
                          {"instructions", "How should the assistant answer this request?"},
                          {"criteria", routes}};
    // One question per tool section, so the body grows with the guide's sections, and a new
    // section is asked about without a change here.
    for (const auto& section : prompts::tool_sections()) {
        questions[needs_key(section.id)] = {
            {"type", "noul"},
            {"instructions",
             "Would answering this request, or the app it asks for, need to use these tools of the "
             "assistant? " +
                 section.title + " (" + join(section.tools, ", ") + "): " + section.summary +
                 " A request that only talks about the assistant, its instructions or its system "
                 "prompt does not need them."}};
    }
    json body;
    body["model"] = model;
    body["state"] = {{"request", trim_white(request)}, {"language", language}, {"situation", kSituation}};
    body["questions"] = std::move(questions);
    return body;
}

std::optional<coach::Suggestion> rule_suggestion(std::string_view rule, std::string_view request,
                                                 std::string_view language) {
    const coach::RuleDef* def = coach::find_rule(rule);
    if (def == nullptr) return std::nullopt;
    const auto chain = coach::coach_language_chain(language);
    const auto words = coach::coach_words(request);
    return coach::Suggestion{def->id, coach::coach_questions(*def, chain, words)};
}

std::optional<coach::Suggestion> meaning_suggestion(std::span<const std::string> candidates,
                                                    std::string_view request, std::string_view language) {
    std::vector<const coach::RuleDef*> rules;
    for (const auto& candidate : candidates) {
        // "app" is the catch-all kind, so it is not offered as a meaning beside specific ones.
        // Candidates without a rule are dropped too, which means two candidates can still leave
        // fewer than two rules.
        if (candidate == "app") continue;
        if (const auto* rule = coach::find_rule(candidate)) rules.push_back(rule);
    }
    if (rules.size() < 2) return std::nullopt;
    const auto words = coach::coach_words(request);
    const auto chain = coach::coach_language_chain(language);

    coach::Question meaning{"meaning", coach::coach_text(chain, "clarify", "meaning"), false, {}, {}};
    for (const auto* rule : rules) {
        std::string label = coach::coach_text(chain, rule->id, "meaning");
        // Worked out before `label` is moved into the option below; afterwards the string may be
        // empty.
        const bool chosen = coach::label_in_request(words, label);
        meaning.options.push_back(
            {rule->id, std::move(label), coach::coach_text(chain, rule->id, "meaning.adds"), chosen});
    }
    coach::Suggestion suggestion{"clarify", {std::move(meaning)}};
    // The rules' questions are put in one list, so each id gets its rule's id in front to stay
    // unique. With rules "a" and "b" that both ask "size", the list holds "a.size" and "b.size".
    for (const auto* rule : rules) {
        for (auto& question : coach::coach_questions(*rule, chain, words)) {
            question.id = rule->id + "." + question.id;
            if (question.after.empty()) {
                // Shown once the person picks this meaning.
                question.after.push_back("meaning." + rule->id);
            } else {
                // A question that already depends on others keeps those conditions, renamed to
                // match the prefixed ids: "size.big" under rule "a" becomes "a.size.big". It gets
                // no "meaning." condition of its own.
                for (auto& entry : question.after) entry = rule->id + "." + entry;
            }
            suggestion.questions.push_back(std::move(question));
        }
    }
    return suggestion;
}

// The steps run from certain to uncertain: a missing verdict, then no need to ask, then one
// confident kind, then several plausible kinds, then a single fallback rule. `CoachNoKind` sends
// `clarifier_coach` to its local match, while `CoachNoQuestions` ends with no suggestion.
CoachView clarifier_coach_view(const ClarifierAnswer& answer, std::string_view request,
                               std::string_view language) {
    const NoulVerdict* generic = answer.noul("generic");
    const ChoiceVerdict* kind = answer.choice("kind");
    if (generic == nullptr || kind == nullptr) return CoachNoKind{};
    // A "none" kind wins even when the request scores as vague. Otherwise a vagueness score of
    // exactly 0.6 is enough to go on.
    if (kind->choice == "none" || generic->noul < 0.6) return CoachNoQuestions{};
    if (kind->confidence >= 0.7) {
        auto suggestion = rule_suggestion(kind->choice, request, language);
        if (!suggestion) return CoachNoKind{};
        return std::move(*suggestion);
    }
    // Below 0.7 the whole distribution counts, not just the top pick. With a 0.45, b 0.3, "app"
    // 0.15 and c 0.1, "app" is excluded and c is under 0.15, so a and b become the candidates.
    std::vector<std::pair<std::string, double>> ranked;
    for (const auto& [label, score] : kind->probabilities) {
        if (counts_as_clarifier_label(label, score)) ranked.emplace_back(label, score);
    }
    // Equal scores are ordered by label, so the same answer gives the same order of meanings and
    // the same cut at four.
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    if (ranked.size() > 4) ranked.resize(4);
    std::vector<std::string> candidates;
    for (auto& [label, score] : ranked) candidates.push_back(std::move(label));

    if (auto combined = meaning_suggestion(candidates, request, language)) return std::move(*combined);
    // Fewer than two candidates had a rule. The best ranked one that has a rule is used, and "app"
    // when there is none; if "app" has no rule either, the result is `CoachNoKind`.
    std::string fallback = "app";
    for (const auto& candidate : candidates) {
        if (coach::find_rule(candidate) != nullptr) {
            fallback = candidate;
            break;
        }
    }
    auto suggestion = rule_suggestion(fallback, request, language);
    if (!suggestion) return CoachNoKind{};
    return std::move(*suggestion);
}

ClarifierView clarifier_view_from_answer(const ClarifierAnswer& answer, std::string_view request,
                                         std::string_view language) {
    ClarifierView view{std::string(request), std::string(language),
                       clarifier_coach_view(answer, request, language), std::nullopt, route_of(answer)};
    // Scores are stored under the section's own id, not its question key. A section without a
    // verdict is left out rather than counted as 0, and an empty map becomes an absent one, so
    // readers can tell "not scored" from "not needed".
    std::map<std::string, double> scores;
    for (const auto& section : prompts::tool_sections()) {
        if (const NoulVerdict* needs = answer.noul(needs_key(section.id)))
            scores.emplace(section.id, needs->noul);
    }
    if (!scores.empty()) view.tool_scores = std::move(scores);
    return view;
}

// An empty list means that questions were answered and none fits, which differs from none. With
// count 3, "fits_0" at 0.7, "fits_1" missing and "fits_2" at 0.4, the result is {0}.
std::optional<std::vector<std::size_t>> fitting_options(const ClarifierAnswer& answer, std::size_t count) {
    bool answered = false;
    std::vector<std::size_t> fitting;
    for (std::size_t i = 0; i < count; ++i) {
        const NoulVerdict* fits = answer.noul("fits_" + std::to_string(i));
        if (fits == nullptr) continue;
        answered = true;
        if (fits->noul >= 0.5) fitting.push_back(i);
    }
    if (!answered) return std::nullopt;
    return fitting;
}

asio::awaitable<ClarifierAsked> ask_clarifier(
    std::chrono::milliseconds limit, std::shared_ptr<http::Client> http, std::shared_ptr<DebugSink> debug,
    std::shared_ptr<ClarifierClient> client, ClarifierQuestion question, json body, DescribeAnswer describe) {
    json event{{"request", question.request},
               {"lang", question.language},
               {"for", question.purpose},
               {"url", systemone_url(client->endpoint)},
               {"model", client->model}};
    // Nothing is sent here, so the result has neither answer nor time, and no new failure is
    // recorded with the breaker.
    if (breaker_is_open(*client)) {
        event["path"] = "fallback";
        event["why"] = "not asked: the breaker is open after failures";
        debug_sink_send(debug.get(), "clarifier", event);
        co_return ClarifierAsked{};
    }

    clarifier_log(*client, question.purpose, body);
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await clarifier_post(limit, std::move(http), client, body);
    const std::int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
            .count();
    // The body is moved only now, because the log and the post above still needed it.
    event["sent"] = std::move(body);
    event["ms"] = ms;

    // `std::expected` needs a starting state; each branch below replaces this placeholder failure.
    std::expected<ClarifierAnswer, llm::SideCallFailure> answer = std::unexpected(llm::SideCallFailure{});
    if (reply) {
        // Stored before parsing, so the event also shows a reply that turns out to be unreadable.
        event["answer"] = *reply;
        auto read = parse_clarifier_answer(*reply);
        if (read) {
            answer = std::move(*read);
        } else {
            // The parser's error may quote the reply, so the key is hidden before the text reaches
            // the event and the breaker's report.
            answer = std::unexpected(llm::SideCallFailure{llm::SideCallFailure::Failed{
                "unreadable answer: " + llm::hide_secret(read.error(), client->key)}});
        }
    } else {
        answer = std::unexpected(std::move(reply.error()));
    }
    // Failed calls and unreadable answers meet here, so both count with the breaker. The time is
    // still returned because the exchange did take place.
    if (!answer) {
        event["path"] = "fallback";
        event["why"] = llm::call_failure_text(answer.error());
        debug_sink_send(debug.get(), "clarifier", event);
        clarifier_record_failure(*client, answer.error(), debug.get());
        co_return ClarifierAsked{std::nullopt, ms};
    }

    breaker_record(*client, {});
    event["path"] = kClarifierSource;
    // Calling an empty `std::function` throws, and the parameter defaults to empty. It runs before
    // the send so that its fields are part of the event, and before the answer is moved out.
    if (describe) describe(*answer, event);
    debug_sink_send(debug.get(), "clarifier", event);
    co_return ClarifierAsked{std::move(*answer), ms};
}

asio::awaitable<std::optional<ClarifierView>> clarify_request(std::chrono::milliseconds limit,
                                                              std::shared_ptr<ClarifierClient> client,
                                                              std::shared_ptr<http::Client> http,
                                                              std::shared_ptr<DebugSink> debug,
                                                              std::string request, std::string language,
                                                              std::string purpose) {
    // The memo holds one view, matched on the exact request and language; the purpose does not
    // matter. Copying the shared pointer out keeps the view alive if another clarification
    // replaces the memo meanwhile. Two equal requests running at once can both miss and each ask.
    std::shared_ptr<const ClarifierView> remembered = client->memo.with([&](const auto& memo) {
        return memo && memo->request == request && memo->language == language ? memo : nullptr;
    });
    if (remembered) {
        json event{{"request", request},
                   {"lang", language},
                   {"for", purpose},
                   {"path", "remembered"},
                   {"model", client->model},
                   {"route", request_kind_json(remembered->route)},
                   {"rule", rule_json(remembered->coach)}};
        debug_sink_send(debug.get(), "clarifier", event);
        co_return *remembered;
    }

    std::shared_ptr<const ClarifierView> view;
    // Captures locals of this coroutine by reference, which holds because the exchange is awaited
    // below before they go away. `request` and `language` are therefore copied into the question,
    // not moved.
    const DescribeAnswer describe = [&](const ClarifierAnswer& answer, json& event) {
        event["model"] = answer.model;
        view = std::make_shared<const ClarifierView>(clarifier_view_from_answer(answer, request, language));
        event["rule"] = rule_json(view->coach);
        event["route"] = request_kind_json(view->route);
        event["unneeded"] = view->tool_scores ? json(unneeded_sections(*view->tool_scores)) : json(nullptr);
    };
    ClarifierQuestion question{purpose, request, language};
    json body = clarify_request_body(client->model, request, language);
    // `client` is passed as a copy because the memo is set through it afterwards.
    ClarifierAsked asked = co_await ask_clarifier(limit, std::move(http), std::move(debug), client,
                                                  std::move(question), std::move(body), describe);
    // A failure leaves the memo as it was, so the same request is asked again next time. Past this
    // line `view` is set, since a usable answer has gone through `describe`.
    if (!asked.answer) co_return std::nullopt;
    client->memo.set(view);
    co_return *view;
}

asio::awaitable<std::optional<coach::Suggestion>> clarifier_coach(std::chrono::milliseconds limit,
                                                                  std::shared_ptr<ClarifierClient> client,
                                                                  std::shared_ptr<http::Client> http,
                                                                  std::shared_ptr<DebugSink> debug,
                                                                  std::string request, std::string language) {
    auto view = co_await clarify_request(limit, std::move(client), std::move(http), debug, request, language,
                                         std::string(kPurposeCoach));
    std::optional<coach::Suggestion> suggestion;
    // An absent view and a view without a kind both lead to the local match; the recorded reason
    // tells them apart.
    if (!view || std::holds_alternative<CoachNoKind>(view->coach)) {
        suggestion = coach::coach_suggest(request, language);
        coach::record_coach_event(request, "coach",
                                  view ? "the prompt clarifier's answer did not say which kind of app"
                                       : "the prompt clarifier did not answer (see its clarifier event)",
                                  suggestion, debug.get());
        co_return suggestion;
    }
    // With `CoachNoQuestions` the suggestion stays empty. That is a decision by the clarifier, so
    // the local match is not tried and the event records that there was no suggestion.
    if (auto* picked = std::get_if<coach::Suggestion>(&view->coach)) suggestion = std::move(*picked);
    coach::record_coach_event(request, kClarifierSource, "the prompt clarifier's view", suggestion,
                              debug.get());
    co_return suggestion;
}

}  // namespace brelin
