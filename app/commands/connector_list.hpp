#pragma once
// The connector list the connectors card draws: every connector in registry order with its state, fields,
// tools and plugin record, from the library read afresh. Never call it holding a lock of AppState.

#include "core/json.hpp"

namespace brelin {

struct AppState;

OrderedJson build_connector_list(AppState& state);

}  // namespace brelin
