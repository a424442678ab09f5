#pragma once
// Puts the connector framework into the program: the registry answers the system operations
// (AppState.connector_tools), the system prompt and the turn's tool list (AppServices.prompt_connectors),
// the turns' settings reads (AppServices.connector_settings) and the agent's apps_open
// (AgentServices.apps).
//
// Call once at set-up, before the dispatcher is made; the state must outlive its services.

#include <memory>

namespace brelin {

struct AppState;
class ConnectorPrivacy;

void install_connectors(AppState& state);

// The registry as the model-call decision of privacy asks it (app/privacy/privacy_service.hpp).
std::shared_ptr<ConnectorPrivacy> registry_privacy(AppState& state);

}  // namespace brelin
