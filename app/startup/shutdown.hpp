#pragma once
// The back end's end, in the one safe order: the waits of running tasks on the network are cancelled, the
// runtime stops (its coroutines cancelled, its threads joined), and only then the dispatcher and the
// application state those tasks used are destroyed. Call it once nothing new can arrive (after the main loop
// has ended); the runtime itself goes after.

#include <memory>

namespace brelin {

class Dispatcher;
class Runtime;
struct AppState;

void shut_down_back_end(Runtime* runtime, std::unique_ptr<Dispatcher>& dispatcher,
                        std::unique_ptr<AppState>& state);

}  // namespace brelin
