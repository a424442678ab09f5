#include "store/ranking.hpp"

#include <cmath>

#include "store/text.hpp"

namespace brelin {
namespace {

// The larger of two scores where a score that is not a number never wins.
float larger(float best, float candidate) {
    if (std::isnan(candidate)) return best;
    if (std::isnan(best) || candidate > best) return candidate;
    return best;
}

}  // namespace

float AppScorer::score(const AppSummary& app) {
    return score_reaching(app, -INFINITY);
}

float AppScorer::score_reaching(const AppSummary& app, float threshold) {
    const float title = request_.similarity(app.title, app.title.size(), threshold).whole;
    float best = larger(NAN, title);
    // The first request is the chain up to its first joint: both come from one reading of the chain, and
    // past a title that reaches the threshold, only a higher score matters.
    const float floor = best >= threshold ? best : threshold;
    const std::string_view first = first_request(app.prompt);
    const auto chain = request_.similarity(app.prompt, first.size(), floor);
    best = larger(best, chain.prefix);
    return larger(best, chain.whole);
}

std::optional<std::pair<std::size_t, float>> first_app_reaching(std::span<const AppSummary> apps,
                                                                float threshold, AppScorer& scorer) {
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const float score = scorer.score_reaching(apps[i], threshold);
        if (score >= threshold) return std::pair{i, score};  // false for NaN
    }
    return std::nullopt;
}

std::optional<std::pair<std::size_t, float>> first_app_reaching(std::span<const AppSummary> apps,
                                                                float threshold, std::string_view request) {
    AppScorer scorer(request);
    return first_app_reaching(apps, threshold, scorer);
}

}  // namespace brelin
