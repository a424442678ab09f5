/*
 * Looks up a command's table row and asks its gate whether the role is refused; administrators
 * skip the lookup.
 */
#include "app/commands/role_gate.hpp"

#include "app/commands/command_table.hpp"

namespace brelin {

std::optional<std::string_view> command_refusal(Role role, std::string_view name) {
    if (role == Role::Administrator) return std::nullopt;
    const CommandInfo* command = find_command(name);
    if (command == nullptr) return std::nullopt;
    return gate_refusal(role, command->gate);
}

}  // namespace brelin
