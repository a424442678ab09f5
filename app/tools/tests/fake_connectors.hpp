#pragma once
// A connector registry for tests: connectors in order, each with its tools; records the calls it runs.

#include <asio/awaitable.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/tools/sysop/connector_tools.hpp"

namespace brelin::testing {

struct FakeTool {
    std::string name;
    std::string title;
    ToolAccess access = ToolAccess::Read;
};

struct FakeConnector {
    std::string id;
    std::string name;
    std::vector<FakeTool> tools;
    bool auto_approves = false;
    std::string description;  // of every call; empty for none
};

class FakeConnectorTools : public ConnectorTools {
  public:
    explicit FakeConnectorTools(std::vector<FakeConnector> connectors) : connectors_(std::move(connectors)) {}

    std::optional<ConnectorToolMatch> find_tool(std::string_view name) override {
        std::lock_guard lock(mutex_);
        for (const auto& connector : connectors_)
            for (const auto& tool : connector.tools)
                if (tool.name == name) return ConnectorToolMatch{connector.id, tool.title, tool.access};
        return std::nullopt;
    }
    std::optional<std::string> connector_name(std::string_view id) override {
        std::lock_guard lock(mutex_);
        if (const auto* connector = find(id)) return connector->name;
        return std::nullopt;
    }
    bool auto_approves(const ConnectorToolCall& call) override {
        std::lock_guard lock(mutex_);
        const auto* connector = find(call.connector);
        return connector && connector->auto_approves;
    }
    std::optional<std::string> describe_call(const ConnectorToolCall& call) override {
        if (before_describe) before_describe();
        std::lock_guard lock(mutex_);
        const auto* connector = find(call.connector);
        if (!connector || connector->description.empty()) return std::nullopt;
        return connector->description;
    }
    asio::awaitable<std::expected<Json, std::string>> call_tool(AppState&,
                                                                const ConnectorToolCall& call) override {
        ++calls;
        {
            std::lock_guard lock(mutex_);
            called_.push_back(call.tool);
        }
        if (answer) co_return answer(call);
        co_return Json{{"connector", call.connector}, {"tool", call.tool}, {"arguments", call.arguments}};
    }
    Json list_for_model(AppState&) override {
        std::lock_guard lock(mutex_);
        Json list = Json::array();
        for (const auto& connector : connectors_)
            list.push_back({{"id", connector.id}, {"name", connector.name}});
        return Json{{"connectors", list}};
    }
    std::optional<PrivacySettings> call_privacy(AppState&, const ConnectorToolCall&) override { return privacy; }
    // The tools called, in order.
    std::vector<std::string> called() {
        std::lock_guard lock(mutex_);
        return called_;
    }
    // Takes a connector out of the registry, as turning it off or removing it does.
    void remove(std::string_view id) {
        std::lock_guard lock(mutex_);
        std::erase_if(connectors_, [&](const auto& c) { return c.id == id; });
    }

    std::atomic<int> calls{0};
    // Runs before each description (a slow connector); set before the fake is shared.
    std::function<void()> before_describe;
    // Answers each call in place of the echo of its connector, tool and arguments; set before sharing.
    std::function<Json(const ConnectorToolCall&)> answer;
    // The privacy settings of every call's connection, as a database connector with usable settings has them;
    // set before sharing.
    std::optional<PrivacySettings> privacy;

  private:
    const FakeConnector* find(std::string_view id) const {
        for (const auto& connector : connectors_)
            if (connector.id == id) return &connector;
        return nullptr;
    }
    std::mutex mutex_;
    std::vector<FakeConnector> connectors_;
    std::vector<std::string> called_;
};

}  // namespace brelin::testing
