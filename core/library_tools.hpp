#pragma once
// The App library's tools as the model and app pages see them: the eight definitions with their titles,
// descriptions, input schemas and access, and the note an apps_save call's description ends with. Running
// them is the App library connector's work (app/connectors/apps.hpp).
//
// Thread-safe: pure functions.

#include <string>
#include <vector>

#include "core/connectors/connector.hpp"

namespace brelin {

// apps_list, apps_get, apps_versions, apps_diff, apps_open, apps_save, apps_create, apps_restore; made fresh
// on each call.
std::vector<ConnectorTool> app_tool_definitions();

// "Note: " and the first 300 characters of the trimmed `request` argument when it is a text that is not
// blank; otherwise the empty text.
std::string describe_app_tool_call(const Json& request);

}  // namespace brelin
