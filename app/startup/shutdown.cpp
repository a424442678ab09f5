#include "app/startup/shutdown.hpp"

#include "app/ipc/ipc_entry.hpp"
#include "app/state/state.hpp"
#include "app/tools/exec/run.hpp"
#include "core/async/runtime.hpp"
#include "core/child_process.hpp"
#include "core/http/blocking.hpp"

namespace brelin {

void shut_down_back_end(Runtime* runtime, std::unique_ptr<Dispatcher>& dispatcher,
                        std::unique_ptr<AppState>& state) {
    http::cancel_blocking_exchanges();
    // Commands the model or an app started go with the program, their background children too (and every
    // other child group: connectors' servers, the PDF reader).
    kill_all_child_groups();
    if (runtime) runtime->stop();
    dispatcher.reset();
    state.reset();
    // Whatever was refused has been joined; the process may go on (tests start another back end).
    http::allow_blocking_exchanges();
}

}  // namespace brelin
