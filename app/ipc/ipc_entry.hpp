#pragma once
// The single entry of every IPC call, independent of the transport. A call is a command name, its JSON
// arguments (or a raw body with headers), the calling window's label and the page's origin; the answer is one
// JSON value (as JSON text) or one error text. The web-view layer feeds calls in and sends answers back;
// tests drive it directly.
//
// Order of every call: the role gate, the dispatcher's lookup of the name, the reading of the arguments, the
// command's guard, the command's body.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelin {

struct AppState;
class CommandRegistry;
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
// Called exactly once per call that the dispatcher takes, from the delivering thread (in place) or a worker
// of the runtime (tasks). It must be safe to call from any thread.
using IpcReply = std::function<void(IpcAnswer)>;
// Starts a piece of work on the asynchronous runtime and returns at once.
using TaskSpawner = std::function<void(std::function<void()>)>;

// "Command <name> not found".
std::string unknown_command_text(std::string_view name);
// The answer of a known command whose area is not part of this build yet: "Command <name> is not available
// yet". No command is ever answered with a made-up success.
std::string unavailable_command_text(std::string_view name);

// Finds the command by name among the program's command names and starts it. Built once at start-up from the
// registry; immutable afterwards, so calls may come from any thread. It must outlive every task it started.
class Dispatcher {
  public:
    // Refuses a registry with duplicate, unknown or wrongly started entries (CommandRegistry::check).
    static std::expected<std::unique_ptr<Dispatcher>, std::string> create(CommandRegistry registry,
                                                                          TaskSpawner spawn_task);
    ~Dispatcher();

    // True: the name is a command, which now owns the call and answers it through `reply` (before this
    // returns when it runs in place, later for a task). False: unknown name; neither `request` nor `reply`
    // was touched. `state` is null until the set-up step has built the application state.
    bool dispatch(AppState* state, IpcRequest&& request, IpcReply& reply) const;

    // Whether a command of that name has a handler in this build.
    bool has_handler(std::string_view name) const;

  private:
    struct Impl;
    explicit Dispatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The program's dispatcher: every area's commands (register_all_commands), tasks started on the runtime's
// pool for blocking work, so a task's body never holds up the coroutines. The error names a registration
// fault, which is a start-up failure.
std::expected<std::unique_ptr<Dispatcher>, std::string> make_dispatcher(Runtime& runtime);

// The handler of IPC calls: the role gate, then the dispatcher. Returns true when the call was answered by a
// refusal or taken by a command; false for an unknown name, which it answers with `unknown_command_text`.
// `state` is null until the set-up step has built it; such calls skip the gate. Thread-safe.
bool ipc_entry(const Dispatcher& dispatcher, AppState* state, IpcRequest request, IpcReply reply);

}  // namespace brelin
