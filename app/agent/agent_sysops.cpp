// The agent's road for system operations and connectors' tools: parse, the privacy guard, the person's
// approval, the run, and the result shaped for the model (the in-app browser, pictures of web answers held
// to the person's limit, database results masked where privacy is on, long texts cut).

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/agent/agent_tool.hpp"
#include "app/agent/stream_sink.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/agent/turn_record.hpp"
#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/privacy/privacy_service.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/connector_tools.hpp"
#include "app/tools/sysop/parse.hpp"
#include "app/tools/sysop/run.hpp"
#include "core/image_fit.hpp"
#include "core/privacy/privacy.hpp"
#include "core/tools/offer.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::size_t kResultBudget = 100'000;

Json text_argument(const Json& arguments, std::string_view key) {
    auto it = arguments.is_object() ? arguments.find(key) : arguments.end();
    return it != arguments.end() ? *it : Json();
}

// A database connector's result as the model may see it: masked by its connection's privacy settings (the
// connection's structure fetched first when privacy does not know it yet), else without its "origins".
asio::awaitable<std::expected<Json, std::string>> mask_connector_result(AppState& state,
                                                                        const ConnectorToolCall& call,
                                                                        Json result) {
    ConnectorTools* connectors = state.connector_tools.get();
    std::optional<PrivacySettings> settings =
        connectors ? connectors->call_privacy(state, call) : std::nullopt;
    PrivacyService* privacy = state.services.privacy.get();
    if (!settings || settings->mode == PrivacyMode::off || !privacy) {
        if (result.is_object()) result.erase("origins");
        co_return result;
    }
    std::optional<Json> schema;
    if (!call.tool.ends_with("_schema") &&
        privacy->needs_schema(call.connector, call.tool, call.arguments, *settings) &&
        connectors->connector_name(call.connector)) {
        ConnectorToolCall structure;
        structure.connector = call.connector;
        structure.tool = call.connector + "_schema";
        structure.arguments = Json::object();
        structure.arguments["database"] = text_argument(call.arguments, "database");
        structure.arguments["connection"] = text_argument(call.arguments, "connection");
        auto answered = co_await connectors->call_tool(state, structure);
        if (answered) schema = std::move(*answered);
    }
    co_return privacy->mask_query_result(call.connector, call.tool, call.arguments, *settings, schema,
                                         std::move(result));
}

}  // namespace

asio::awaitable<bool> model_approval(TurnContext& context, const SysOp& op) {
    const auto asked = std::chrono::steady_clock::now();
    ApprovalAsker asker{"agent", context.task, std::string(kModelHolder)};
    const bool approved = co_await request_approval(asker, context.state, page_events(context.state), op);
    context.record.row.wait_ms +=
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
            .count();
    co_return approved;
}

std::string cut_for_model(const Json& result) {
    const std::string text = result.dump();
    std::size_t budget = kResultBudget;
    // A Base64 body is never cut: its length comes on top of the budget.
    if (result.is_object() && result.contains("encoding")) {
        auto body = result.find("body");
        if (body != result.end() && body->is_string()) budget += body->get_ref<const std::string&>().size();
    }
    return tools::truncate_with_note(text, budget);
}

asio::awaitable<ToolAnswer> system_operation_tool(TurnContext& context, const std::string& name,
                                                  const Json& input) {
    AppState& state = context.state;
    ConnectorTools* connectors = state.connector_tools.get();
    auto parse_job = [&state, &name, &input, connectors] {
        const std::vector<Folder> folders = state.store->folders();
        return parse_sysop(name, input, folders, connectors);
    };
    std::expected<SysOp, std::string> op = co_await run_blocking_work(state.services, std::move(parse_job));
    if (!op) co_return ToolAnswer::error(op.error());

    // The model always gets a web answer's body as Base64, so that a picture can be fitted; whether it asked
    // for Base64 itself decides what other bodies become.
    bool asked_base64 = false;
    if (auto* request = std::get_if<sysop::HttpRequest>(&*op)) {
        asked_base64 = request->base64;
        request->base64 = true;
    }
    if (std::optional<std::string> refused = guard_operation_files(state.services.privacy.get(), *op))
        co_return ToolAnswer::error(std::move(*refused));

    if (!co_await model_approval(context, *op)) co_return ToolAnswer::error("The user denied this action.");

    emit_activity(state, context.task, tool_activity_label(name));
    SysOpResult result = co_await run_sysop(*op, state);
    if (!result) co_return ToolAnswer::error(std::move(result.error()));

    if (std::holds_alternative<sysop::OpenUrl>(*op)) {
        const Json& url = (*result)["url"];
        OrderedJson event = OrderedJson::object();
        event["url"] = url;
        emit_task_event(state, context.task, "browser://open", std::move(event));
        co_return ToolAnswer::ok(
            fmt::format("Opened {} in the browser view. The user can browse from there; keep any reply to "
                        "one short sentence.",
                        url.dump()));
    }
    if (std::holds_alternative<sysop::HttpRequest>(*op)) {
        const std::uint64_t budget = web_picture_budget(state.config.lock()->web_image_kb);
        auto fit = [answer = std::move(*result), budget, asked_base64]() mutable -> SysOpResult {
            try {
                fit_web_picture(answer, budget, asked_base64);
                return std::move(answer);
            } catch (const std::exception& error) {
                return std::unexpected(std::string(error.what()));
            }
        };
        SysOpResult fitted = co_await run_blocking_work(state.services, std::move(fit));
        if (!fitted) co_return ToolAnswer::error("Could not read the answer: " + fitted.error());
        co_return ToolAnswer::ok(cut_for_model(*fitted));
    }
    if (const auto* call = std::get_if<ConnectorToolCall>(&*op)) {
        auto masked = co_await mask_connector_result(state, *call, std::move(*result));
        if (!masked) co_return ToolAnswer::error(std::move(masked.error()));
        co_return ToolAnswer::ok(cut_for_model(*masked));
    }
    co_return ToolAnswer::ok(cut_for_model(*result));
}

}  // namespace brelin
