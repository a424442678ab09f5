#pragma once
// A loopback stand-in for a model of the OpenAI-compatible kind, for the tests and benchmarks that drive the
// real program: every POST is answered with the Chat Completions stream that the owner's answer gives for the
// request's body, every GET with a list of one model. It notes when each request reached it and when the
// last byte of each answer left it. Given a key, it answers 401 to every request that does not bring it,
// as a provider does; the keys requests brought are noted either way.

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brelin::testing {

// A Chat Completions stream: one chunk per delta, then the finish reason, the usage when given, "[DONE]".
inline std::string chat_stream(const std::vector<nlohmann::json>& deltas, const char* finish,
                               const std::string& model, const nlohmann::json& usage = nullptr) {
    std::string out;
    auto chunk = [&](const nlohmann::json& choices, const nlohmann::json* usage_value) {
        nlohmann::json c = {{"id", "chatcmpl-loopback"},
                            {"object", "chat.completion.chunk"},
                            {"created", 1765700000},
                            {"model", model},
                            {"choices", choices}};
        if (usage_value) c["usage"] = *usage_value;
        out += "data: " + c.dump() + "\n\n";
    };
    auto choice = [](const nlohmann::json& delta, const nlohmann::json& reason) {
        return nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", reason}}});
    };
    for (const nlohmann::json& delta : deltas) chunk(choice(delta, nullptr), nullptr);
    chunk(choice(nlohmann::json::object(), finish), nullptr);
    if (!usage.is_null()) chunk(nlohmann::json::array(), &usage);
    return out + "data: [DONE]\n\n";
}

// The stream of one call of the tool `name` with `args`.
inline std::string tool_call_stream(const std::string& name, const nlohmann::json& args,
                                    const std::string& model, const nlohmann::json& usage = nullptr) {
    const nlohmann::json call = {
        {"tool_calls",
         nlohmann::json::array({{{"index", 0},
                                 {"id", "call_loopback"},
                                 {"type", "function"},
                                 {"function", {{"name", name}, {"arguments", args.dump()}}}}})}};
    return chat_stream({nlohmann::json{{"role", "assistant"}, {"content", ""}}, call}, "tool_calls", model,
                       usage);
}

// The stream of a render_ui call that shows `html` under `title`.
inline std::string render_call_stream(const std::string& title, const std::string& html,
                                      const std::string& model, const nlohmann::json& usage = nullptr) {
    return tool_call_stream("render_ui", {{"title", title}, {"html", html}}, model, usage);
}

// The role of the request's last message: "tool" once the program sends a tool's answer back.
inline std::string last_role(const nlohmann::json& body) {
    if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
        body["messages"].empty())
        return "";
    const nlohmann::json& last = body["messages"].back();
    return last.is_object() ? last.value("role", "") : "";
}

class LoopbackModel {
  public:
    using Clock = std::chrono::steady_clock;
    // The stream for a request's body (null when it is not JSON); `n` counts the requests from 1. Called on
    // the server's threads.
    using Answer = std::function<std::string(const nlohmann::json& body, int n)>;
    struct Timing {
        Clock::time_point arrived;                   // the request read whole
        std::optional<Clock::time_point> last_byte;  // the answer's last byte written
    };

    LoopbackModel(std::string model, Answer answer) : model_(std::move(model)), answer_(std::move(answer)) {
        server_.set_tcp_nodelay(true);
        server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const std::string brought = req.get_header_value("Authorization");
            std::lock_guard lock(mutex_);
            keys_.push_back(brought);
            if (!key_ || brought == "Bearer " + *key_) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 401;
            res.set_content(
                R"({"error":{"message":"Incorrect API key provided.","type":"invalid_request_error"}})",
                "application/json");
            return httplib::Server::HandlerResponse::Handled;
        });
        server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
            const int n = ++requests_;
            {
                std::lock_guard lock(mutex_);
                if (timings_.size() < static_cast<std::size_t>(n)) timings_.resize(n);
                timings_[n - 1].arrived = Clock::now();
            }
            auto body =
                std::make_shared<std::string>(answer_(nlohmann::json::parse(req.body, nullptr, false), n));
            res.set_chunked_content_provider("text/event-stream",
                                             [this, body, n](std::size_t, httplib::DataSink& sink) {
                                                 if (!sink.write(body->data(), body->size())) return false;
                                                 sink.done();
                                                 std::lock_guard lock(mutex_);
                                                 timings_[n - 1].last_byte = Clock::now();
                                                 return true;
                                             });
        });
        server_.Get(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"object":"list","data":[{"id":")" + model_ + R"(","object":"model"}]})",
                            "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LoopbackModel() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    LoopbackModel(const LoopbackModel&) = delete;
    LoopbackModel& operator=(const LoopbackModel&) = delete;

    // From now on only requests with "Authorization: Bearer <key>" are answered.
    void require_key(std::string key) {
        std::lock_guard lock(mutex_);
        key_ = std::move(key);
    }
    // The Authorization header of every request so far ("" where there was none), the first first.
    std::vector<std::string> keys() {
        std::lock_guard lock(mutex_);
        return keys_;
    }
    int port() const { return port_; }
    const std::string& model() const { return model_; }
    int requests() const { return requests_.load(); }
    // Of every request so far, the first first.
    std::vector<Timing> timings() {
        std::lock_guard lock(mutex_);
        return timings_;
    }

  private:
    std::string model_;
    Answer answer_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> requests_{0};
    std::mutex mutex_;
    std::vector<Timing> timings_;
    std::optional<std::string> key_;
    std::vector<std::string> keys_;
};

}  // namespace brelin::testing
