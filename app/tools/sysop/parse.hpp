#pragma once
// The one parser of system operations, for the model's tool calls and the apps' page calls alike: a name and
// its JSON arguments become one SysOp, or an error text for the model or the app. Parsing changes nothing;
// besides the arguments it reads only the shared folders handed in, the connectors' tools, and the file
// system to keep shared-folder paths inside their folder. Thread-safe.

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/tools/sysop/connector_tools.hpp"
#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"
#include "store/records.hpp"

namespace brelin {

// Names are matched exactly; "browse" is open_url. Any other name is a connector's tool ("Unknown tool
// `<name>`." when none has it; `connectors` may be null). The arguments are read in each kind's order and the
// first failure is the result.
std::expected<SysOp, std::string> parse_sysop(std::string_view name, const Json& args,
                                              std::span<const Folder> folders, ConnectorTools* connectors);

// Whether the text is an HTTP token (a method or a header name).
bool http_token(std::string_view text);

}  // namespace brelin
