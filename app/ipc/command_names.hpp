#pragma once
// The fixed set of IPC command names and how each one is started. A name is the whole key: no aliases,
// versions or namespaces, and it matches only byte for byte.

#include <cstdint>
#include <span>
#include <string_view>

namespace brelin {

// In place: runs to its end on the thread that delivers the call. Task: started on the asynchronous runtime;
// the dispatcher returns at once.
enum class CommandRun : std::uint8_t { InPlace, Task };

// Flags of a command name.
inline constexpr std::uint8_t kNoToken = 1;  // takes no `token` argument
inline constexpr std::uint8_t kRawBody = 2;  // its argument is the raw body; values come in "x-" headers

struct CommandName {
    std::string_view name;
    CommandRun run;
    std::uint8_t flags;
};

// Every command of the program, sorted by name.
std::span<const CommandName> command_names();

// The entry whose name equals `name` byte for byte, or null. Allocates nothing. Thread-safe.
const CommandName* find_command_name(std::string_view name);

}  // namespace brelin
