#pragma once
// Scoring saved apps against a new request: the library cache's filter. Pure; one scorer per thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "store/fuzzy.hpp"
#include "store/records.hpp"

namespace brelin {

// Scores apps against one request, prepared once. Holds scratch storage, so it is cheap to call again and
// again, but not thread-safe.
class AppScorer {
  public:
    // Chains are read into `book` (which must outlive the scorer) or, without one, into the scorer's own.
    explicit AppScorer(std::string_view request, WordBook* book = nullptr);

    // The largest `fuzzy_similarity` of the request with the app's title, its first request and its whole
    // request chain; a similarity that is not a number is left out, and NaN comes back when all three are.
    float score(const AppSummary& app);
    // The same score when it is at least `threshold`; otherwise some value below `threshold`, found with less
    // work.
    float score_reaching(const AppSummary& app, float threshold);
    // The same for an app whose title and chain were read into the book, the chain cut at its first joint
    // (between words). Only when `scores_read_chains`.
    float score_reaching(const WordBook::Text& title, const WordBook::Text& chain, float threshold);
    bool scores_read_chains() const { return request_.scores_read_texts(); }

  private:
    std::unique_ptr<WordBook> own_book_;
    WordBook* book_;
    FuzzyRequest request_;
    WordBook::Text title_, chain_;  // scratch
};

// The first app in the list (by its place in `apps`) whose score is at least the threshold, with that score;
// none when no app reaches it.
std::optional<std::pair<std::size_t, float>> first_app_reaching(std::span<const AppSummary> apps,
                                                                float threshold, AppScorer& scorer);
std::optional<std::pair<std::size_t, float>> first_app_reaching(std::span<const AppSummary> apps,
                                                                float threshold, std::string_view request);

}  // namespace brelin
