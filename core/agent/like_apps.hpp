#pragma once
// Finding the saved apps a "/like-app" name means: each app gets a score (4 the title is the name, 3 the
// title begins with it, 2 each word of the name begins a word of the title, 1 the same against the app's
// request up to its first " → ", else 0), and the best-scored apps in library order are the matches.
//
// Pure functions; any thread.

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "store/records.hpp"

namespace brelin::agent {

// The most apps a "/like-app" choice offers.
inline constexpr std::size_t kMostLikeOptions = 5;

int like_app_score(std::string_view name, std::string_view title, std::string_view request);

// The indices of the apps with the best score, in library order, at most five; empty when the best score is
// 0.
std::vector<std::size_t> like_app_matches(std::string_view name, std::span<const AppSummary> apps);

}  // namespace brelin::agent
