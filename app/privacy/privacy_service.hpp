#pragma once
// Privacy in the program: the privacy operations behind the interfaces the rest of the code calls
// (`PrivacyService` for model calls, `ConnectorPrivacyHooks` for the SQL connectors' calls), over the data
// folder's privacy file, the program's vault and the connector registry. Until it is installed, privacy
// applies nowhere and texts pass unchanged.
//
// Thread-safe. Every operation takes the privacy lock and may touch SQLite and the vault: callers run them on
// the pool for blocking work, never on the GTK main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/tools/sysop/sysop.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin {

struct AppState;
class ConnectorPrivacy;
class ClarifierClient;

// The program's privacy service over `state`; `connectors` answers whether a connection has privacy on (none:
// privacy applies nowhere).
std::shared_ptr<PrivacyService> make_privacy_service(AppState& state,
                                                     std::shared_ptr<ConnectorPrivacy> connectors);

// Puts the service and the connectors' placeholder hooks in the state's services (`AppServices::privacy`,
// `connector_privacy`; before the dispatcher is made).
void install_privacy(AppState& state, std::shared_ptr<ConnectorPrivacy> connectors);

// What an operation does with files, as the database guard sees it: each path it names (`named_paths`, read
// or written) and the command it runs with its folder. Every road to a file passes here.
std::vector<FileUse> operation_file_uses(const SysOp& op);
// The guard over all of an operation's uses: the first refusal, or none (also without a service).
std::optional<std::string> guard_operation_files(PrivacyService* privacy, const SysOp& op);
// What the approval card of an operation the guard let through must say about protected databases, or none.
std::optional<std::string> operation_privacy_note(PrivacyService* privacy, const SysOp& op);

}  // namespace brelin
