#pragma once
// The opening every guarded command shares: its token is read first, then its arguments, then the guard
// runs. So a missing token is reported before a missing argument, and a wrong argument before a refused
// token.
//
//     auto args = read_authorized(call, call.text("id"), call.u64("count"));
//     if (!args) return std::unexpected(args.error());
//     auto& [id, count] = *args;

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "app/commands/guards.hpp"
#include "app/commands/registry.hpp"

namespace brelin {

// The first error among the token and the arguments (in that order), else `guard(token)`'s refusal, else the
// argument values. The readers have no side effects, so reading every argument before picking the first
// error answers exactly as stopping at it would.
template <typename Guard, typename... Args>
std::expected<std::tuple<Args...>, std::string> read_guarded(const CommandCall& call, Guard&& guard,
                                                             std::expected<Args, std::string>... args) {
    auto token = call.text("token");
    if (!token) return std::unexpected(std::move(token.error()));
    std::optional<std::string> error;
    (void)((args ? true : (error = std::move(args.error()), false)) && ...);
    if (error) return std::unexpected(std::move(*error));
    if (GuardResult refused = guard(std::string_view(*token))) return std::unexpected(std::move(*refused));
    return std::tuple<Args...>(std::move(*args)...);
}

// The same with the full guard (token, session, vault) of `authorize_command`.
template <typename... Args>
std::expected<std::tuple<Args...>, std::string> read_authorized(const CommandCall& call,
                                                                std::expected<Args, std::string>... args) {
    return read_guarded(
        call, [&call](std::string_view token) { return authorize_command(call.app(), token); },
        std::move(args)...);
}

// The same with the token and the vault checked (`authorize_token_and_vault`): for commands that need no
// sign-in.
template <typename... Args>
std::expected<std::tuple<Args...>, std::string> read_vault_checked(const CommandCall& call,
                                                                   std::expected<Args, std::string>... args) {
    return read_guarded(
        call, [&call](std::string_view token) { return authorize_token_and_vault(call.app(), token); },
        std::move(args)...);
}

// The same with only the session token checked (for commands that work while signed out or locked).
template <typename... Args>
std::expected<std::tuple<Args...>, std::string> read_token_checked(const CommandCall& call,
                                                                   std::expected<Args, std::string>... args) {
    return read_guarded(
        call, [&call](std::string_view token) { return check_session_token(call.app(), token); },
        std::move(args)...);
}

}  // namespace brelin
