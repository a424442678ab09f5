#pragma once
// Helpers shared by the model client tests: a sink that records what it was told, a debug sink that records
// what it was sent, and a connection to the fake provider.

#include <mutex>
#include <string>
#include <vector>

#include "core/debug_sink.hpp"
#include "core/http/client.hpp"
#include "core/json.hpp"
#include "core/llm/conversation.hpp"
#include "core/llm/provider.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::llm::testing {

// Each event as one line: "text:<piece>", "thinking", "started:<name>", "input:<name>:<whole input>".
struct RecordingSink {
    std::vector<std::string> events;
    StreamSink sink() {
        return [this](const StreamEvent& event) {
            if (const auto* text = event.get_if<StreamEvent::Text>()) {
                events.push_back("text:" + std::string(text->text));
            } else if (event.get_if<StreamEvent::Thinking>() != nullptr) {
                events.push_back("thinking");
            } else if (const auto* started = event.get_if<StreamEvent::ToolStarted>()) {
                events.push_back("started:" + std::string(started->name));
            } else if (const auto* input = event.get_if<StreamEvent::ToolInput>()) {
                events.push_back("input:" + std::string(input->name) + ":" + std::string(input->input));
            }
        };
    }
    std::string text() const {
        std::string all;
        for (const auto& e : events) {
            if (e.starts_with("text:")) all += e.substr(5);
        }
        return all;
    }
};

class RecordingDebugSink : public DebugSink {
  public:
    struct Record {
        std::string kind;  // "event:<name>", "request", "sse", "report"
        std::string a, b, c;
    };
    void event(std::string_view kind, const nlohmann::json& data) override {
        add({"event:" + std::string(kind), to_json_text(data), {}, {}});
    }
    std::uint64_t request(std::string_view wire, std::string_view url, std::string_view model,
                          const nlohmann::json& body) override {
        add({"request", std::string(wire), std::string(url) + " " + std::string(model), to_json_text(body)});
        return 42;
    }
    void sse(std::uint64_t id, std::string_view event, std::string_view data) override {
        add({"sse", std::to_string(id), std::string(event), std::string(data)});
    }
    void report(std::string_view kind, std::string_view message, std::string_view context) override {
        add({"report", std::string(kind), std::string(message), std::string(context)});
    }
    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Record> of_kind(const std::string& kind) const {
        std::vector<Record> out;
        for (auto& r : records()) {
            if (r.kind == kind) out.push_back(r);
        }
        return out;
    }

  private:
    void add(Record r) {
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(r));
    }
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

inline ModelConnection connection_to(const FakeProvider& server, ProviderKind kind, std::string model,
                                     std::optional<std::string> key = "test-key") {
    ModelConnection c;
    c.provider = kind;
    c.base_url = server.base_url();
    c.model = std::move(model);
    c.api_key = std::move(key);
    c.client = *http::Client::open({.user_agent = "MoxAlt/0.9.3"});
    return c;
}

}  // namespace brelin::llm::testing
