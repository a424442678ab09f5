#pragma once
// The detail text of an approval card: exactly what the operation will do, from its own fields (and, for a
// connector's tool, the connector's description of the call). A web address with a user name before "@"
// also names the host it really goes to, and one on this computer or a local network says so; a web request
// shows its headers and body. Padding that shows nothing is shown as short notes. Thread-safe.

#include <string>

#include "app/tools/sysop/connector_tools.hpp"
#include "app/tools/sysop/sysop.hpp"

namespace brelin {

// Never fails; an empty text means the operation has no detail. `connectors` may be null.
std::string approval_detail(const SysOp& op, ConnectorTools* connectors);

// The last line of a command as the card shows it, for the line beside the card's buttons (the detail may
// scroll): its last 160 characters after "…" when longer. Empty for other kinds and for a short command of
// one line.
std::string approval_last_line(const SysOp& op);

}  // namespace brelin
