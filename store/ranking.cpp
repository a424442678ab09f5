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
    scratch_.assign(app.title);
    float best = larger(NAN, request_.similarity(scratch_, memo_));
    const std::string_view first = first_request(app.prompt);
    scratch_.assign(first);
    const float first_score = request_.similarity(scratch_, memo_);
    best = larger(best, first_score);
    // A chain of one request is its own first request: same text, same score.
    const float chain_score = first.size() == app.prompt.size()
                                  ? first_score
                                  : (scratch_.assign(app.prompt), request_.similarity(scratch_, memo_));
    return larger(best, chain_score);
}

std::optional<std::pair<std::size_t, float>> first_app_reaching(std::span<const AppSummary> apps,
                                                                float threshold, AppScorer& scorer) {
    for (std::size_t i = 0; i < apps.size(); ++i) {
        const float score = scorer.score(apps[i]);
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
