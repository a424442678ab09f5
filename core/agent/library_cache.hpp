#pragma once
// The library cache of a turn: whether a saved app already answers the request. The ranked candidates lead
// to a direct reopening, a question to the prompt clarifier (the library judge), a choice for the person, or
// the model; the judge's answer leads on the same way.
//
// Thread-safe: the decisions are pure; the judge shares only the clarifier's breaker.

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/records.hpp"

namespace brelin {
class ClarifierClient;
class DebugSink;
namespace http {
class Client;
}
}  // namespace brelin

namespace brelin::agent {

inline constexpr float kLowestCandidateScore = 0.2f;
inline constexpr std::size_t kMostCandidates = 12;
inline constexpr std::size_t kMostJudged = 6;

struct CacheStep {
    enum class Kind {
        Reopen,  // candidates[0] is a direct hit
        Judge,   // ask the judge about `candidates`; without an answer, `fallback`
        Choose,  // offer `candidates` to the person
        Model,   // the model answers
    };
    Kind kind = Kind::Model;
    std::vector<std::size_t> candidates;  // indices into the ranked list, best first
    Kind fallback = Kind::Model;          // for Judge: Choose (with the same candidates) or Model
};

// What the ranked candidates (best first) call for.
CacheStep library_cache_step(std::span<const Ranked> ranked);

// What the judge's fitting candidates (indices into the judged list) call for: one is a hit, several a
// choice, none the model.
CacheStep after_judge(std::span<const std::size_t> judged, std::span<const std::size_t> fitting);

// One judged app: its title and the request it was built for.
using JudgedApp = std::pair<std::string, std::string>;

// The judge's question body: one "fits_<i>" question per app.
nlohmann::json library_judge_body(std::string_view model, std::string_view request, std::string_view language,
                                  std::span<const JudgedApp> apps);

// Asks the judge (purpose "library") within `limit`, keeping the clarifier's breaker and sending its
// "clarifier" event to `debug`. The indices of the apps that fit; none when the judge gave no usable answer.
asio::awaitable<std::optional<std::vector<std::size_t>>> ask_library_judge(
    std::chrono::milliseconds limit, std::shared_ptr<http::Client> http, std::shared_ptr<DebugSink> debug,
    std::shared_ptr<ClarifierClient> client, std::string request, std::string language,
    std::vector<JudgedApp> apps);

}  // namespace brelin::agent
