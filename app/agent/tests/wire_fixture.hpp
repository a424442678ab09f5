#pragma once
// Turns against the loopback fake provider in the real OpenAI-compatible wire format: the application of the
// turn tests with the providers' own model calls aimed at the fake, and the streams a model answers with.

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/agent/model_calls.hpp"
#include "app/agent/tests/turn_fixture.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin::testing {

struct WireApp {
    llm::testing::FakeProvider server;
    std::unique_ptr<TurnApp> turns;

    explicit WireApp(std::chrono::milliseconds idle = std::chrono::seconds(30), bool server_library = false)
        : WireApp(TestApp::Options{server_library}, idle) {}
    // The app made with `options`, whose settings become the loopback model's, listening on `host`.
    explicit WireApp(TestApp::Options options, std::chrono::milliseconds idle = std::chrono::seconds(30),
                     std::string host = "127.0.0.1")
        : server(std::move(host)) {
        options.config = local_model_config();
        options.config.providers["local"].base_url = server.base_url();
        turns = std::make_unique<TurnApp>(std::move(options));
        turns->app.state->services.model_calls = provider_model_calls();
        http::ClientOptions client_options = http::shared_client_options(&turns->runtime->io());
        client_options.idle_timeout = idle;
        turns->app.state->http = *http::Client::open(client_options);
    }
    ~WireApp() { turns.reset(); }
};

// One chunk of a Chat Completions stream as the providers send it.
inline std::string chat_chunk(Json delta, Json finish = nullptr) {
    Json choice = Json::object();
    choice["index"] = 0;
    choice["delta"] = std::move(delta);
    choice["finish_reason"] = std::move(finish);
    Json chunk = Json::object();
    chunk["id"] = "chatcmpl-brelin";
    chunk["object"] = "chat.completion.chunk";
    chunk["created"] = 1741569952;
    chunk["model"] = "llama3";
    chunk["choices"] = Json::array({std::move(choice)});
    return "data: " + chunk.dump() + "\n\n";
}

// A streamed answer that calls one tool, its arguments arriving in two pieces cut mid-text.
inline std::string tool_call_stream(const std::string& id, const std::string& name, const Json& input) {
    const std::string arguments = input.dump();
    std::string out = chat_chunk({{"role", "assistant"}, {"content", ""}});
    Json start = Json::object();
    start["index"] = 0;
    start["id"] = id;
    start["type"] = "function";
    start["function"] = {{"name", name}, {"arguments", ""}};
    out += chat_chunk({{"tool_calls", Json::array({start})}});
    const std::size_t half = arguments.size() / 2;
    for (const std::string& piece : {arguments.substr(0, half), arguments.substr(half)}) {
        Json more = Json::object();
        more["index"] = 0;
        more["function"] = {{"arguments", piece}};
        out += chat_chunk({{"tool_calls", Json::array({more})}});
    }
    out += chat_chunk(Json::object(), "tool_calls");
    return out + "data: [DONE]\n\n";
}

inline std::string answer_stream(const std::string& text) {
    return chat_chunk({{"role", "assistant"}, {"content", ""}}) + chat_chunk({{"content", text}}) +
           chat_chunk(Json::object(), "stop") + "data: [DONE]\n\n";
}

// Plays the model: each call answers with the next tool call of `calls` (one a step), then with "Done." once
// they are used up.
inline void play_tool_calls(llm::testing::FakeProvider& server,
                            std::vector<std::pair<std::string, Json>> calls) {
    auto script = std::make_shared<std::vector<std::pair<std::string, Json>>>(std::move(calls));
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    server.on("POST", "/chat/completions", [script, next](const llm::testing::Recorded&) {
        const std::size_t at = (*next)++;
        if (at >= script->size()) return llm::testing::Reply::sse(answer_stream("Done."));
        const auto& [name, input] = (*script)[at];
        return llm::testing::Reply::sse(tool_call_stream("call_" + std::to_string(at + 1), name, input));
    });
}

// The tool results the model was sent, in order: the last message of each request that ends with one.
inline std::vector<std::string> tool_results(const llm::testing::FakeProvider& server) {
    std::vector<std::string> results;
    for (const llm::testing::Recorded& request : server.requests()) {
        const Json body = parse_json(request.body).value();
        const Json& last = body["messages"].back();
        if (last["role"] == "tool") results.push_back(last["content"].get<std::string>());
    }
    return results;
}

}  // namespace brelin::testing
