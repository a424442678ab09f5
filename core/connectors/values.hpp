#pragma once
// A connector's settings as the connectors use them: field key to text, secrets opened, defaults filled in.

#include <functional>
#include <map>
#include <string>

namespace brelin {

using ConnectorValues = std::map<std::string, std::string, std::less<>>;

}  // namespace brelin
