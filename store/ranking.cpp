#include "store/ranking.hpp"

#include <cmath>
#include <memory>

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

AppScorer::AppScorer(std::string_view request, WordBook* book)
    : own_book_(book ? nullptr : std::make_unique<WordBook>()),
      book_(book ? book : own_book_.get()),
      request_(request, book_) {}

float AppScorer::score(const AppSummary& app) {
    return score_reaching(app, -INFINITY);
}

float AppScorer::score_reaching(const AppSummary& app, float threshold) {
    const std::string_view first = first_request(app.prompt);
    if (request_.scores_read_texts()) {
        book_->read(app.prompt, first.size(), chain_);
        book_->read(app.title, app.title.size(), title_);
        if (chain_.cut_between_words) return score_reaching(title_, chain_, threshold);
    }
    const float title = request_.similarity(app.title, app.title.size(), threshold).whole;
    float best = larger(NAN, title);
    const float floor = best >= threshold ? best : threshold;
    const auto chain = request_.similarity(app.prompt, first.size(), floor);
    best = larger(best, chain.prefix);
    return larger(best, chain.whole);
}

float AppScorer::score_reaching(const WordBook::Text& title, const WordBook::Text& chain, float threshold) {
    float best = larger(NAN, request_.similarity(title, threshold).whole);
    // Past a title that reaches the threshold, only a higher score matters.
    const float floor = best >= threshold ? best : threshold;
    const auto scores = request_.similarity(chain, floor);
    best = larger(best, scores.prefix);
    return larger(best, scores.whole);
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
