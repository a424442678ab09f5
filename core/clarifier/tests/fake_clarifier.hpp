#pragma once
// A loopback fake of the prompt clarifier service for tests: answers POST /v1/systemone with scripted JSON,
// statuses and delays, can hold an answer at a gate until the test lets it go, and records every request.
// Built on the fake model provider's server.
//
//   FakeClarifier fake;
//   fake.answer(FakeClarifier::answer_json({{"route", FakeClarifier::choice("form", 0.9)}}));
//   auto client = fake.client();        // a ClarifierClient for it, with a clock the test moves
//   ... fake.bodies()[0]["questions"] ...

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/clarifier/client.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::testing {

// A time limit far beyond any answer of the fake, even on a heavily loaded machine.
inline constexpr std::chrono::milliseconds kPatientLimit{30000};

// A monotonic clock that only moves when the test says so.
struct ManualClock {
    std::shared_ptr<SteadyTime> at = std::make_shared<SteadyTime>(std::chrono::steady_clock::now());
    MonotonicClock clock() const {
        return [at = at] { return *at; };
    }
    void advance(std::chrono::seconds by) { *at += by; }
};

class FakeClarifier {
  public:
    using Reply = llm::testing::Reply;
    static constexpr const char* kKey = "clarifier-secret-key-1234";

    FakeClarifier() { answer(answer_json({})); }

    std::string endpoint() const { return server_.base_url(); }

    // The next answers, in order; the last one repeats.
    void replies(std::vector<Reply> replies) {
        auto queue = std::make_shared<std::vector<Reply>>(std::move(replies));
        auto next = std::make_shared<std::size_t>(0);
        server_.on("POST", "/v1/systemone", [queue, next](const llm::testing::Recorded&) {
            const std::size_t at = std::min(*next, queue->size() - 1);
            ++*next;
            return (*queue)[at];
        });
    }
    void reply(Reply r) { replies({std::move(r)}); }
    // A 200 answer with this JSON.
    void answer(const nlohmann::json& body) { reply(Reply::json(200, to_json_text(body))); }
    void status(int code, std::string body, std::string content_type = "application/json") {
        reply(Reply::text(code, std::move(content_type), std::move(body)));
    }
    // Holds the answer until the gate opens (opened when the fake ends).
    std::shared_ptr<llm::testing::Gate> hold(const nlohmann::json& body) {
        auto gate = std::make_shared<llm::testing::Gate>();
        reply(Reply::json(200, to_json_text(body)).hold_at(0, gate));
        return gate;
    }

    std::vector<llm::testing::Recorded> requests() const { return server_.requests(); }
    std::vector<nlohmann::json> bodies() const {
        std::vector<nlohmann::json> out;
        for (const auto& r : requests()) out.push_back(nlohmann::json::parse(r.body));
        return out;
    }

    std::shared_ptr<ClarifierClient> client(const ManualClock& clock = {},
                                            std::string endpoint_suffix = {}) const {
        return std::make_shared<ClarifierClient>(endpoint() + endpoint_suffix, kKey, "clarifier-small",
                                                 clock.clock());
    }
    static std::shared_ptr<http::Client> http() {
        return *http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    }

    // The pieces of an answer.
    static nlohmann::json answer_json(nlohmann::json answers, std::string model = "clarifier-small-v2") {
        if (answers.is_null()) answers = nlohmann::json::object();  // `{}` reads as null
        return {{"model", std::move(model)}, {"answers", std::move(answers)}};
    }
    static nlohmann::json choice(std::string picked, double confidence,
                                 nlohmann::json probabilities = nullptr) {
        nlohmann::json verdict{{"type", "choice"}, {"choice", std::move(picked)}, {"confidence", confidence}};
        if (!probabilities.is_null()) verdict["probabilities"] = std::move(probabilities);
        return verdict;
    }
    static nlohmann::json noul(double p) { return {{"type", "noul"}, {"noul", p}}; }

  private:
    llm::testing::FakeProvider server_;
};

}  // namespace brelin::testing
