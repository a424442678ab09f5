#pragma once
// The executor of system operations: runs an operation that was parsed and, where it needs it, approved, and
// answers a JSON value or an error text for the model or the app. It asks nothing of the person and emits no
// event. Must run on the asynchronous runtime; the caller may drop it at any wait.

#include <asio/awaitable.hpp>
#include <expected>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

using SysOpResult = std::expected<Json, std::string>;

// Runs the operation: through the installed runner (AppServices::sysops) when there is one, else with
// run_builtin_sysop.
asio::awaitable<SysOpResult> run_sysop(const SysOp& op, AppState& state);

// The executor's own families. open_url answers {"url"}; media_access records its grant; midi_access, a tool
// request and a speech model download answer {"granted": true}; list_connectors and a connector's tool go to
// the connectors ("Unknown connector." when the connector is gone). The families of commands, files, web
// requests, shared folders, stored files, presentations and invite codes go to their operations; databases
// answer "<name> is not available in this build yet." until they are part of the build.
asio::awaitable<SysOpResult> run_builtin_sysop(const SysOp& op, AppState& state);

// What stands in for the executor's own families where a runner is installed. Thread-safe.
class SysOpRunner {
  public:
    virtual ~SysOpRunner() = default;
    virtual asio::awaitable<SysOpResult> run(const SysOp& op, AppState& state) = 0;
};

}  // namespace brelin
