#include "app/tools/sysop/run.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "app/tools/sysop/connector_tools.hpp"

namespace brelin {
namespace {

Json granted() {
    return Json{{"granted", true}};
}

// A family whose code is not part of this build yet.
SysOpResult not_built(const SysOp& op) {
    return std::unexpected(fmt::format("{} is not available in this build yet.", sysop_name(op)));
}

asio::awaitable<SysOpResult> call_connector(const ConnectorToolCall& call, AppState& state) {
    ConnectorTools* connectors = state.connector_tools.get();
    if (!connectors || !connectors->connector_name(call.connector))
        co_return std::unexpected(std::string("Unknown connector."));
    co_return co_await connectors->call_tool(state, call);
}

}  // namespace

asio::awaitable<SysOpResult> run_sysop(const SysOp& op, AppState& state) {
    if (SysOpRunner* runner = state.services.sysops.get()) co_return co_await runner->run(op, state);
    co_return co_await run_builtin_sysop(op, state);
}

asio::awaitable<SysOpResult> run_builtin_sysop(const SysOp& op, AppState& state) {
    if (const auto* open = std::get_if<sysop::OpenUrl>(&op)) co_return Json{{"url", open->url.href}};
    if (const auto* media = std::get_if<sysop::MediaAccess>(&op)) {
        state.media_grants.record(media->audio, media->video);
        co_return granted();
    }
    if (std::holds_alternative<sysop::MidiAccess>(op) || std::holds_alternative<sysop::ToolRequest>(op) ||
        std::holds_alternative<sysop::SpeechModelDownload>(op))
        co_return granted();
    if (std::holds_alternative<sysop::ListConnectors>(op)) {
        if (ConnectorTools* connectors = state.connector_tools.get())
            co_return connectors->list_for_model(state);
        co_return Json{{"connectors", Json::array()}};
    }
    if (const auto* call = std::get_if<ConnectorToolCall>(&op))
        co_return co_await call_connector(*call, state);
    co_return not_built(op);
}

}  // namespace brelin
