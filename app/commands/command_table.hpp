#pragma once
// The one table of IPC commands: every name the pages may call, how the dispatcher starts it, its flags and
// the role gate's list for it. The dispatcher, the role gate and the registry's start-up check all read this
// table and nothing else; a registrar adds only a name and a handler. A name is the whole key: no aliases,
// versions or namespaces, and it matches only byte for byte.
//
// Adding a command: one sorted row in command_table.cpp, then its handler in its area's registrar.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/state/sentinels.hpp"
#include "store/role.hpp"

namespace brelin {

// How a command runs. Every admitted call first reaches one ordered strand of the runtime (off the GTK
// thread), which reads the name and the arguments; then:
// - Sequence: runs to its end on that strand, so sequence commands run in order, one at a time.
// - Task: started on the runtime's pool; the strand goes on at once.
// - MainThread: posted to the GTK main loop; only the window commands, which touch GTK.
enum class CommandRun : std::uint8_t { Sequence, Task, MainThread };

// Flags of a command.
inline constexpr std::uint8_t kNoToken = 1;  // takes no `token` argument
inline constexpr std::uint8_t kRawBody = 2;  // its argument is the raw body; values come in "x-" headers
// Which of our windows may call a window command (app/ipc/app_context.hpp); other commands carry none.
inline constexpr std::uint8_t kWindowsAll = 4;          // "main", "debug", "prompts", "deskwidget-*"
inline constexpr std::uint8_t kWindowsMainDebug = 8;    // "main", "debug"
inline constexpr std::uint8_t kWindowsDeskWidget = 16;  // "deskwidget-*"

// The role gate's lists. A command stands in one list at most; Open is refused to nobody.
enum class CommandGate : std::uint8_t {
    Open,
    GuestModel,          // refused to guest
    GuestApp,            // refused to guest
    ToolsMenu,           // refused to verified-user and below
    GuestModelSettings,  // refused to guest
    AdminPrompt,         // refused to all but administrator
    AdminOnly,           // refused to all but administrator
};

struct CommandInfo {
    std::string_view name;
    CommandRun run;
    std::uint8_t flags;
    CommandGate gate;
};

// Every command, sorted by name (byte order).
std::span<const CommandInfo> command_table();

// The row whose name equals `name` byte for byte, or null. Allocates nothing. Thread-safe.
const CommandInfo* find_command(std::string_view name);

// The refusal of a gate list for a role (one of the five of app/state/sentinels.hpp), or none. An
// administrator is never refused.
std::optional<std::string_view> gate_refusal(Role role, CommandGate gate);

// "Command <name> not found".
std::string unknown_command_text(std::string_view name);
// The answer of a known command whose area is not part of this build yet: "Command <name> is not available
// yet". No command is ever answered with a made-up success.
std::string unavailable_command_text(std::string_view name);
// The answer of a command that needs the runtime before it is made: "Command <name> cannot run before Brelin
// has started".
std::string not_started_text(std::string_view name);

}  // namespace brelin
