/*
 * Scores saved apps against a typed name and keeps the best-scored ones. Both entry points trim
 * and lowercase the name once, split it into words and hand both to score_with_words, which tries
 * the strongest rule first. No state is kept between calls.
 */
#include "core/agent/like_apps.hpp"

#include <string>

#include "base/unicode.hpp"
#include "core/prompts/parts.hpp"

namespace brelin::agent {
namespace {

std::string lower_trimmed(std::string_view text) {
    std::string_view trimmed = trim_white(text);
    // Text that unicode_lower cannot turn is compared as it stands, only trimmed.
    return unicode_lower(trimmed).value_or(std::string(trimmed));
}

// The request up to its first " → " (a request refined in steps keeps its first words there).
std::string_view first_step(std::string_view request) {
    const std::size_t arrow = request.find(" \u2192 ");
    return arrow == std::string_view::npos ? request : request.substr(0, arrow);
}

int score_with_words(const std::string& name, const std::vector<std::string>& words, std::string_view title,
                     std::string_view request) {
    // Without this check an empty name would score 3, since a title starts with the empty string.
    if (name.empty()) return 0;
    const std::string lowered = lower_trimmed(title);
    if (lowered == name) return 4;
    if (lowered.starts_with(name)) return 3;
    if (prompts::every_name_in_text(words, title)) return 2;
    if (prompts::every_name_in_text(words, first_step(request))) return 1;
    return 0;
}

}  // namespace

int like_app_score(std::string_view name, std::string_view title, std::string_view request) {
    const std::string lowered = lower_trimmed(name);
    return score_with_words(lowered, prompts::text_words(lowered), title, request);
}

std::vector<std::size_t> like_app_matches(std::string_view name, std::span<const AppSummary> apps) {
    const std::string lowered = lower_trimmed(name);
    const std::vector<std::string> words = prompts::text_words(lowered);
    int best = 0;
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const int score = score_with_words(lowered, words, apps[i].title, apps[i].prompt);
        if (score == 0 || score < best) continue;
        // A higher score drops the matches gathered so far: for "notes", the title "Notes Pro" (3)
        // gives way to a later "Notes" (4).
        if (score > best) {
            best = score;
            matches.clear();
        }
        // Past the limit the scan goes on, since a later app may still score higher and restart
        // the list.
        if (matches.size() < kMostLikeOptions) matches.push_back(i);
    }
    return matches;
}

}  // namespace brelin::agent
