#pragma once
// Puts the connector framework into the program: the registry answers the system operations
// (AppState.connector_tools), the system prompt and the turn's tool list (AppServices.prompt_connectors),
// the turns' settings reads (AppServices.connector_settings) and the agent's apps_open
// (AgentServices.apps).
//
// Call once at set-up, before the dispatcher is made; the state must outlive its services.

namespace brelin {

struct AppState;

void install_connectors(AppState& state);

}  // namespace brelin
