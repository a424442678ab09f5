/*
 * Finds the questions for a request and later builds the final request from the answers. Matching
 * goes either to the local rules or to the clarifier, with privacy scrubbing in between where it
 * applies. Composing takes the resulting suggestion together with the picks; the picks only select
 * by id, and the added sentences come from the suggestion. No state is kept between the two calls,
 * so the caller has to hand the suggestion back.
 */
#include "core/coach/commands.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "core/clarifier/clarify.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin::coach {
namespace {

constexpr std::uint64_t kDefaultWaitMs = 600;
constexpr std::uint64_t kLongestWaitMs = 1500;

bool was_picked(std::span<const Pick> picked, std::string_view question, std::string_view choice) {
    return std::any_of(picked.begin(), picked.end(),
                       [&](const Pick& p) { return p.first == question && p.second == choice; });
}

}  // namespace

std::chrono::milliseconds coach_wait(std::optional<std::uint64_t> wait_ms) {
    // An absent value gives 600, a request for 5000 is cut to 1500, and 0 stays 0.
    return std::chrono::milliseconds(std::min(wait_ms.value_or(kDefaultWaitMs), kLongestWaitMs));
}

asio::awaitable<std::optional<Suggestion>> coach_match(std::string request, std::string lang,
                                                       std::chrono::milliseconds wait,
                                                       CoachMatchSetup setup) {
    if (!setup.clarifier || !setup.coach_clarifier) {
        auto local = coach_suggest(request, lang);
        // The switch decides the reason: when it is off, that is what gets reported, even if there
        // is no clarifier either.
        record_coach_event(
            request, "coach",
            setup.coach_clarifier ? "no prompt clarifier" : "the prompt clarifier is off in settings", local,
            setup.debug.get());
        co_return local;
    }
    // Trimmed, so that the turn that later sends the same text finds the clarifier's view remembered.
    std::string text(trim_white(request));
    if (privacy_applies(setup.privacy.get(), setup.clarifier->endpoint)) {
        // Only the text for the clarifier is scrubbed. The local match works on the request as
        // written.
        auto scrubbed = setup.privacy->scrub_text(text);
        // What cannot be scrubbed is never sent.
        if (!scrubbed) co_return coach_suggest(request, lang);
        text = std::move(*scrubbed);
    }
    co_return co_await clarifier_coach(wait, std::move(setup.clarifier), std::move(setup.http),
                                       std::move(setup.debug), std::move(text), std::move(lang));
}

std::string coach_compose(std::string_view request, const Suggestion& suggestion,
                          std::span<const Pick> picked) {
    std::vector<const Choice*> chosen;
    std::vector<std::string> collected;  // "question.choice" of the picks so far
    for (const auto& question : suggestion.questions) {
        // The questions are walked in order, so a condition can only be met by a choice taken from
        // an earlier question. One matching entry is enough.
        if (!question.after.empty()) {
            const bool shown =
                std::any_of(question.after.begin(), question.after.end(), [&](const std::string& entry) {
                    return std::find(collected.begin(), collected.end(), entry) != collected.end();
                });
            // Picks for a question that is not shown are ignored, and they cannot unlock later
            // questions either.
            if (!shown) continue;
        }
        auto take = [&](const Choice& choice) {
            chosen.push_back(&choice);
            collected.push_back(question.id + "." + choice.id);
        };
        // Walking the options rather than the picks puts the sentences in option order and adds a
        // choice picked twice only once.
        if (question.multi) {
            for (const auto& choice : question.options) {
                if (was_picked(picked, question.id, choice.id)) take(choice);
            }
            continue;
        }
        // For a single choice the first pick with a known option wins; picks with an unknown
        // choice id are passed over.
        for (const auto& [question_id, choice_id] : picked) {
            if (question_id != question.id) continue;
            auto option = std::find_if(question.options.begin(), question.options.end(),
                                       [&](const Choice& c) { return c.id == choice_id; });
            if (option != question.options.end()) {
                take(*option);
                break;
            }
        }
    }
    std::string text(trim_white(request));
    if (chosen.empty()) return text;
    if (!text.empty()) {
        // A UTF-8 character takes at most four bytes, so this tail holds the whole last character.
        // It may begin in the middle of an earlier one, but only the last is looked at.
        const std::u32string last =
            utf8_decode(text.substr(text.size() - std::min<std::size_t>(text.size(), 4)));
        // "Make a page" gets a full stop, while "Make a page!" is left alone.
        if (!last.empty() && is_alphanumeric(last.back())) text += '.';
    }
    for (const auto* choice : chosen) {
        if (!text.empty()) text += ' ';
        text += choice->adds;
    }
    return text;
}

}  // namespace brelin::coach
