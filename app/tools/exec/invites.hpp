#pragma once
// The invitation-code operations (invites_list, invites_show, invites_create, invites_revoke and
// invites_revoke_code): a signed-in administrator of a server library manages invite-code batches on the
// server. The guard runs first and sends nothing when it refuses; each task sends one request and hands the
// server's answer back unchanged.
//
// The tasks block on the server: run them on the pool for blocking work. Thread-safe.

#include <asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;
namespace api {
class ApiClient;
}

// The library server's client when an administrator is signed in to it; else "Invite codes need a Brelin
// server: this library is only on this computer." or "Only an administrator can manage invite codes.".
std::expected<std::shared_ptr<api::ApiClient>, std::string> invite_admin_guard(AppState& state);

std::expected<Json, std::string> list_invites_task(api::ApiClient& client, const sysop::InvitesList& op);
std::expected<Json, std::string> show_invite_task(api::ApiClient& client, const sysop::InvitesShow& op);
std::expected<Json, std::string> create_invites_task(api::ApiClient& client, const sysop::InvitesCreate& op);
std::expected<Json, std::string> revoke_invites_task(api::ApiClient& client, const sysop::InvitesRevoke& op);
std::expected<Json, std::string> revoke_code_task(api::ApiClient& client, const sysop::InvitesRevokeCode& op);

// One of the five operations through the guard and its task on the pool; none for any other kind.
asio::awaitable<std::optional<std::expected<Json, std::string>>> run_invites_op(const SysOp& op,
                                                                                AppState& state);

}  // namespace brelin
