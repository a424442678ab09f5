/*
 * Decides whether a request can be met by an app from the ranked candidates, first by score and
 * then, where scores are not enough, by a judge's answer. library_cache_step picks the next step;
 * for a Judge step, ask_library_judge sends one question per app, and after_judge turns the
 * fitting ones into a step again. Apps are passed between these steps as indices, so their order
 * must stay the same from ranking to result.
 */
#include "core/agent/library_cache.hpp"

#include <nlohmann/json.hpp>

#include "base/unicode.hpp"
#include "core/clarifier/clarify.hpp"
#include "core/clarifier/client.hpp"

namespace brelin::agent {
namespace {

constexpr float kStrong = 0.5f;
constexpr float kDirect = 0.8f;
constexpr std::size_t kJudgedRequestChars = 400;
constexpr std::string_view kPurposeLibrary = "library";

std::string judged_request(std::string_view request) {
    std::string_view trimmed = trim_white(request);
    // The cut counts characters but the comparison below counts bytes; any shortening makes the
    // string smaller, so the ellipsis marks just the requests that were cut.
    std::string cut = first_chars(trimmed, kJudgedRequestChars);
    if (cut.size() < trimmed.size()) cut += "…";
    return cut;
}

}  // namespace

CacheStep library_cache_step(std::span<const Ranked> ranked) {
    std::vector<std::size_t> strong;
    for (std::size_t i = 0; i < ranked.size() && strong.size() < kMostJudged; ++i)
        if (ranked[i].score >= kStrong) strong.push_back(i);
    if (strong.size() == 1 && ranked[strong[0]].score >= kDirect) return {CacheStep::Kind::Reopen, strong};
    if (strong.size() == 1) return {CacheStep::Kind::Judge, strong, CacheStep::Kind::Choose};
    if (strong.size() > 1) return {CacheStep::Kind::Choose, strong};
    if (ranked.empty()) return {};
    // No score is strong here, so the first candidates go to the judge whatever their scores, up
    // to kMostJudged.
    std::vector<std::size_t> first;
    for (std::size_t i = 0; i < ranked.size() && i < kMostJudged; ++i) first.push_back(i);
    return {CacheStep::Kind::Judge, first, CacheStep::Kind::Model};
}

// The values in fitting are positions in judged, not in the ranking: judged 2, 5, 7 with fitting 1
// picks 5. Positions past the end are skipped.
CacheStep after_judge(std::span<const std::size_t> judged, std::span<const std::size_t> fitting) {
    std::vector<std::size_t> picked;
    for (std::size_t i : fitting)
        if (i < judged.size()) picked.push_back(judged[i]);
    if (picked.size() == 1) return {CacheStep::Kind::Reopen, picked};
    if (picked.size() > 1) return {CacheStep::Kind::Choose, picked};
    return {};
}

nlohmann::json library_judge_body(std::string_view model, std::string_view request, std::string_view language,
                                  std::span<const JudgedApp> apps) {
    // Starts as an object so that an empty list of apps gives an empty object, not null.
    nlohmann::json questions = nlohmann::json::object();
    for (std::size_t i = 0; i < apps.size(); ++i) {
        std::string instructions =
            "Does this saved app already do what the request asks? Different wording is fine; a different "
            "purpose or a missing feature the request requires is not. \"" +
            apps[i].first + "\", built for: " + judged_request(apps[i].second);
        questions["fits_" + std::to_string(i)] = {{"type", "noul"},
                                                  {"instructions", std::move(instructions)}};
    }
    return {
        {"model", model},
        {"state",
         {{"request", trim_white(request)},
          {"language", language},
          {"situation",
           "A request a person types to an assistant that builds small apps on screen, and apps that person "
           "saved earlier."}}},
        {"questions", std::move(questions)}};
}

asio::awaitable<std::optional<std::vector<std::size_t>>> ask_library_judge(
    std::chrono::milliseconds limit, std::shared_ptr<http::Client> http, std::shared_ptr<DebugSink> debug,
    std::shared_ptr<ClarifierClient> client, std::string request, std::string language,
    std::vector<JudgedApp> apps) {
    std::optional<std::vector<std::size_t>> fitting;
    // Fills fitting while ask_clarifier runs. It captures locals by reference, which stay valid
    // because they live in this coroutine's frame across the co_await.
    const DescribeAnswer describe = [&](const ClarifierAnswer& answer, nlohmann::json& event) {
        fitting = fitting_options(answer, apps.size());
        event["fits"] = fitting ? nlohmann::json(*fitting) : nlohmann::json(nullptr);
    };
    // Copies request and language, since the body on the next line still needs them.
    ClarifierQuestion question{std::string(kPurposeLibrary), request, language};
    nlohmann::json body = library_judge_body(client->model, request, language, apps);
    ClarifierAsked asked = co_await ask_clarifier(limit, std::move(http), std::move(debug), client,
                                                  std::move(question), std::move(body), describe);
    if (!asked.answer) co_return std::nullopt;
    co_return fitting;
}

}  // namespace brelin::agent
