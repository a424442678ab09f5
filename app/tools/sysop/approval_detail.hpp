#pragma once
// The detail text of an approval card: exactly what the operation will do, from its own fields (and, for a
// connector's tool, the connector's description of the call). A web address with a user name before "@"
// also names the host it really goes to. Thread-safe.

#include <string>

#include "app/tools/sysop/connector_tools.hpp"
#include "app/tools/sysop/sysop.hpp"

namespace brelin {

// Never fails; an empty text means the operation has no detail. `connectors` may be null.
std::string approval_detail(const SysOp& op, ConnectorTools* connectors);

}  // namespace brelin
