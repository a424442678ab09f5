/*
 * Adapts the connector registry and the connector settings helpers to the interfaces that other
 * parts of the program ask. `find_tool` turns a tool name into a connector id, and the later
 * questions about a call (approval, description, privacy, running it) look the connector up again
 * by the id the call carries. The adapters keep no connectors or settings of their own, at most a
 * reference to the state. `install_connectors` places four of them in the state, while
 * `registry_privacy` hands the fifth to its caller.
 */
#include "app/startup/install_connectors.hpp"

#include "app/connectors/model.hpp"
#include "app/connectors/registry.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/connector_settings.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/connector_tools.hpp"
#include "core/compose/connectors_section.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/sql_guard.hpp"
#include "core/privacy/connection_privacy.hpp"

namespace brelin {

namespace {

class RegistryTools final : public ConnectorTools {
  public:
    // Searches the connectors in registry order and stops at the first tool of that name, so when
    // two connectors share a tool name the later one is not found by it. Settings play no part
    // here: a tool is found even if its connector has no usable settings.
    std::optional<ConnectorToolMatch> find_tool(std::string_view name) override {
        for (const ConnectorRef& connector : state_.services.connectors->all())
            for (const ConnectorTool& tool : connector->tools())
                if (tool.name == name)
                    return ConnectorToolMatch{std::string(connector->id()), tool.title, tool.access};
        return std::nullopt;
    }

    std::optional<std::string> connector_name(std::string_view id) override {
        if (ConnectorRef connector = state_.services.connectors->find(id))
            return std::string(connector->name());
        return std::nullopt;
    }

    bool auto_approves(const ConnectorToolCall& call) override {
        ConnectorRef connector = state_.services.connectors->find(call.connector);
        if (!connector) return false;
        // Approval is skipped only when the settings resolve and the connector itself agrees; an
        // unknown connector or a failed read gives false.
        auto values = resolve_connector_values(state_, *connector);
        return values && connector->skips_approval(*values, call.tool, call.access, call.arguments);
    }

    std::optional<std::string> describe_call(const ConnectorToolCall& call) override {
        ConnectorRef connector = state_.services.connectors->find(call.connector);
        if (!connector) return std::nullopt;
        return connector->describe_call(call.tool, call.arguments);
    }

    // The body starts only when the result is awaited, and `state` and `call` are references, so
    // the caller must keep both alive until the call has finished.
    asio::awaitable<std::expected<Json, std::string>> call_tool(AppState& state,
                                                                const ConnectorToolCall& call) override {
        ConnectorRef connector = state_.services.connectors->find(call.connector);
        if (!connector) co_return std::unexpected(std::string("Unknown connector."));
        co_return co_await call_connector_tool(state, std::move(connector), call.tool, call.arguments);
    }

    Json list_for_model(AppState& state) override { return list_connectors_for_model(state); }

    std::optional<PrivacySettings> call_privacy(AppState& state, const ConnectorToolCall& call) override {
        // The arguments decide which connection is meant, so two calls to one connector can get
        // different privacy settings. None means that no database connector with settings was
        // found for the id.
        auto database = database_connector_with_settings(state, call.connector);
        if (!database) return std::nullopt;
        return privacy_settings(database->first->select_connection(database->second, call.arguments));
    }

    explicit RegistryTools(AppState& state) : state_(state) {}

  private:
    AppState& state_;
};

class RegistryPrompt final : public prompts::PromptConnectors {
  public:
    explicit RegistryPrompt(AppState& state) : state_(state) {}

    // Lists unusable connectors too, with `usable` false, whereas `connector_tool_defs` leaves
    // their tools out.
    std::vector<prompts::ConnectorFacts> connector_facts() override {
        std::vector<prompts::ConnectorFacts> facts;
        for (const ConnectorRef& connector : state_.services.connectors->all())
            facts.push_back(facts_of(*connector));
        return facts;
    }

    std::vector<llm::ToolDef> connector_tool_defs() override {
        std::vector<llm::ToolDef> defs;
        for (const ConnectorRef& connector : state_.services.connectors->all()) {
            // With two connectors of three tools each, one of them unusable, `connector_facts`
            // gives two entries and this loop three definitions.
            if (!usable_connector_settings(state_, *connector)) continue;
            for (const ConnectorTool& tool : connector->tools()) defs.push_back(model_tool_def(tool));
        }
        return defs;
    }

    // The qualified name is needed: a plain `prepare_connectors` would find this member instead of
    // the free function.
    asio::awaitable<void> prepare_connectors() override { co_await brelin::prepare_connectors(state_); }

  private:
    prompts::ConnectorFacts facts_of(const Connector& connector) {
        prompts::ConnectorFacts facts;
        facts.id = std::string(connector.id());
        facts.name = std::string(connector.name());
        facts.guide = std::string(connector.guide());
        for (const ConnectorTool& tool : connector.tools()) facts.tools.push_back(tool.name);
        facts.problem = connector.unavailable_note();
        auto values = usable_connector_settings(state_, connector);
        facts.usable = values.has_value();
        // Id, name, guide, tool names and the problem note are set before this return, so an
        // unusable connector is still described; what follows reads `values` and must stay behind
        // the check.
        if (!values) return facts;
        if (is_sql_connector_id(connector.id())) {
            // Without privacy in the build every connection has it off.
            const std::shared_ptr<ConnectorPrivacyHooks>& privacy = state_.services.connector_privacy;
            for (const Connection& connection : connector.connections(*values))
                facts.connections.push_back(prompts::ConnectionNote{
                    connection.name,
                    privacy ? privacy->connection_prompt_note(connection.values) : std::nullopt});
        }
        facts.connections_note = connector.connections_note(*values);
        if (connector.plugin_info()) {
            for (const FieldDef& field : connector.fields()) {
                // Password values must not enter the prompt facts, so a new field that holds a
                // secret needs this kind to be kept out.
                if (field.kind == FieldKind::Password) continue;
                // A field without a stored value adds no pair.
                if (auto found = values->find(field.key); found != values->end())
                    facts.set_up_with.emplace_back(field.label, found->second);
            }
        }
        return facts;
    }

    AppState& state_;
};

class RegistrySettings final : public ConnectorSettings {
  public:
    explicit RegistrySettings(AppState& state) : state_(state) {}

    std::expected<ConnectorValues, std::string> resolve_values(std::string_view id) override {
        ConnectorRef connector = state_.services.connectors->find(id);
        if (!connector) return std::unexpected(std::string("Unknown connector."));
        return resolve_connector_values(state_, *connector);
    }

    std::expected<bool, std::string> switched_off(std::string_view id) override {
        auto record = connector_record(state_, id);
        if (!record) return std::unexpected(std::move(record.error()));
        // Unset and true both give false; only a stored false counts as switched off. A failed
        // read has already returned as an error.
        return record->enabled == std::optional<bool>(false);
    }

    std::expected<void, std::string> save(std::string_view id, const ConnectorValues& values,
                                          bool enabled) override {
        return save_connector_settings(state_, id, values, enabled);
    }

    std::expected<void, std::string> clear(std::string_view id) override {
        return clear_connector_settings(state_, id);
    }

    void invalidate_cache() override { invalidate_connector_settings_cache(state_); }

    std::vector<std::filesystem::path> sqlite_paths() override { return sqlite_connector_paths(state_); }

    std::expected<void, std::string> add_sqlite_database(const std::filesystem::path& path) override {
        return add_sqlite_connector_path(state_, path);
    }

  private:
    AppState& state_;
};

// Whether privacy is on for a database connector, as the model-call decision asks it.
class RegistryPrivacy final : public ConnectorPrivacy {
  public:
    explicit RegistryPrivacy(AppState& state) : state_(state) {}

    bool connector_privacy_on(std::string_view connector_id) override {
        // Qualified because the member hides the free function of the same name.
        return brelin::connector_privacy_on(state_, connector_id);
    }

  private:
    AppState& state_;
};

class RegistryApps final : public AppsConnector {
  public:
    bool usable(AppState& state) override {
        // Asks the state passed in, so this adapter needs no member.
        ConnectorRef connector = state.services.connectors->find(kAppsConnector);
        return connector && usable_connector_settings(state, *connector).has_value();
    }
};

}  // namespace

// Makes a new adapter on each call and stores it nowhere, so the caller's handle keeps it alive.
std::shared_ptr<ConnectorPrivacy> registry_privacy(AppState& state) {
    return std::make_shared<RegistryPrivacy>(state);
}

void install_connectors(AppState& state) {
    AppServices& services = state.services;
    state.connector_tools = std::make_shared<RegistryTools>(state);
    services.prompt_connectors = std::make_shared<RegistryPrompt>(state);
    services.connector_settings = std::make_shared<RegistrySettings>(state);
    // Agent services that are already there are kept, since a new object would drop whatever else
    // they hold.
    if (!services.agent) services.agent = std::make_shared<AgentServices>();
    services.agent->apps = std::make_shared<RegistryApps>();
}

}  // namespace brelin
