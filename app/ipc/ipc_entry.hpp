#pragma once
// The single entry of every IPC call, independent of the transport. A call is a command name, its JSON
// arguments (or a raw body with headers), the calling window's label and the page's origin; the answer is one
// JSON value (as JSON text) or one error text. The web-view layer feeds calls in and sends answers back;
// tests drive it directly.
//
// Order of every call: the role gate, the dispatcher's lookup of the name, the reading of the arguments, the
// command's guard, the command's body. The program posts every admitted call to one ordered strand of the
// runtime (`IpcLane`), so none of this runs on the GTK thread: sequence commands run there in order, tasks
// are started on the runtime, and the window commands alone are posted to the main loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/commands/command_table.hpp"
#include "app/commands/registrars.hpp"

namespace brelin {

struct AppState;
class Runtime;

struct IpcRequest {
    std::string command;
    // The JSON arguments object (an empty body counts as {}), or the bytes of a raw-body command.
    std::string body;
    // Request headers; read only by the raw-body commands ("x-token", "x-name", "x-folder", "x-modified").
    std::vector<std::pair<std::string, std::string>> headers;
    std::string window_label;
    std::string origin;
};

// The JSON text of the answer value, or the error text (the page receives it as a JSON string).
using IpcAnswer = std::expected<std::string, std::string>;
// Called exactly once per call that the dispatcher takes, from the dispatching thread (sequence), a worker of
// the runtime (tasks) or the main loop (window commands). It must be safe to call from any thread.
using IpcReply = std::function<void(IpcAnswer)>;
// Starts a piece of work on the asynchronous runtime and returns at once.
using TaskSpawner = std::function<void(std::function<void()>)>;

// Finds the command by name among the program's command names and starts it. Built once at start-up from the
// registry; immutable afterwards, so calls may come from any thread. It must outlive every task it started.
class Dispatcher {
  public:
    // Refuses a registry with duplicate, unknown or wrongly started entries (CommandRegistry::check). Tasks
    // start through `spawn_task`, window commands through `on_main` (without one they run where dispatched).
    static std::expected<std::unique_ptr<Dispatcher>, std::string> create(CommandRegistry registry,
                                                                          TaskSpawner spawn_task,
                                                                          TaskSpawner on_main = {});
    ~Dispatcher();

    // True: the name is a command, which now owns the call and answers it through `reply` (before this
    // returns when it runs in sequence, later for a task or a window command). False: unknown name; neither
    // `request` nor `reply` was touched. `state` is null until the set-up step has built the application
    // state.
    bool dispatch(AppState* state, IpcRequest&& request, IpcReply& reply) const;

    // Whether a command of that name has a handler in this build.
    bool has_handler(std::string_view name) const;

  private:
    struct Impl;
    explicit Dispatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The program's dispatcher: every area's commands (register_all_commands over `services`), and those of
// `platform` when given (the window commands), tasks started on the runtime's pool for blocking work, so a
// task's body never holds up the coroutines, window commands posted through `on_main`. The error names a
// registration fault, which is a start-up failure.
std::expected<std::unique_ptr<Dispatcher>, std::string> make_dispatcher(Runtime& runtime,
                                                                        AppServices& services,
                                                                        CommandRegistrar platform = nullptr,
                                                                        TaskSpawner on_main = {});

// The handler of IPC calls: the role gate, then the dispatcher. Returns true when the call was answered by a
// refusal or taken by a command; false for an unknown name, which it answers with `unknown_command_text`.
// `state` is null until the set-up step has built it; such calls skip the gate. Thread-safe.
bool ipc_entry(const Dispatcher& dispatcher, AppState* state, IpcRequest request, IpcReply reply);

// How the program delivers the calls of its pages: each to `ipc_entry` on one ordered strand of the runtime
// (made once), in the order they came, even a call that only reads memory: the GTK thread runs GTK work
// alone, so a slow lock or a long answer never stalls the windows. The dispatcher outlives every call posted.
class IpcLane {
  public:
    IpcLane(TaskSpawner strand, const Dispatcher& dispatcher);

    void deliver(AppState* state, IpcRequest request, IpcReply reply);

  private:
    TaskSpawner strand_;
    const Dispatcher& dispatcher_;
};

}  // namespace brelin
