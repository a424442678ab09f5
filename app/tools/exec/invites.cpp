/*
 * Carries an invitation-code operation from the tool layer to the library's server. run_invites_op
 * first sorts out other kinds, then asks invite_admin_guard for the client, and only then packs
 * client and operation into a job for the blocking pool. Inside the job the kind picks one task,
 * which builds the method, path parts, query or body for the shared API calls.
 */
#include "app/tools/exec/invites.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/account/web_app_client.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/unicode.hpp"
#include "core/api/api_client.hpp"
#include "core/api/shared_calls.hpp"

namespace brelin {

// Checks for a signed-in client before the role, so a local library gets the message about the
// missing server whatever its role. The shared pointer lets the caller's job hold the client.
std::expected<std::shared_ptr<api::ApiClient>, std::string> invite_admin_guard(AppState& state) {
    std::shared_ptr<api::ApiClient> client = library_api_client(state);
    if (!client || !client->is_signed_in())
        return std::unexpected(
            std::string("Invite codes need a Brelin server: this library is only on this computer."));
    if (current_role(state) != Role::Administrator)
        return std::unexpected(std::string("Only an administrator can manage invite codes."));
    return client;
}

std::expected<Json, std::string> list_invites_task(api::ApiClient& client, const sysop::InvitesList& op) {
    // The filter is sent only when something is left after trimming: " ann " asks for user=ann,
    // while "  " lists without a filter, just as an absent user does.
    std::optional<std::pair<std::string, std::string>> query;
    if (op.user) {
        const std::string_view user = trim_white(*op.user);
        if (!user.empty()) query.emplace("user", std::string(user));
    }
    return api::fetch_invites(client, "GET", {}, query, std::nullopt);
}

std::expected<Json, std::string> show_invite_task(api::ApiClient& client, const sysop::InvitesShow& op) {
    return api::fetch_invites(client, "GET", {std::to_string(op.id)}, std::nullopt, std::nullopt);
}

std::expected<Json, std::string> create_invites_task(api::ApiClient& client, const sysop::InvitesCreate& op) {
    // The braces become a JSON object because each entry is a pair starting with a string; one
    // entry of another shape would turn the whole body into an array.
    const Json body = {{"name", op.name},
                       {"user", op.user},
                       {"count", op.count},
                       {"days", op.days},
                       {"credit_usd", op.credit_usd}};
    return api::fetch_invites(client, "POST", {}, std::nullopt, body);
}

std::expected<Json, std::string> revoke_invites_task(api::ApiClient& client, const sysop::InvitesRevoke& op) {
    return api::fetch_invites(client, "POST", {std::to_string(op.id), "revoke"}, std::nullopt, std::nullopt);
}

std::expected<Json, std::string> revoke_code_task(api::ApiClient& client,
                                                  const sysop::InvitesRevokeCode& op) {
    return api::revoke_invite_code(client, trim_white(op.code));
}

asio::awaitable<std::optional<std::expected<Json, std::string>>> run_invites_op(const SysOp& op,
                                                                                AppState& state) {
    // Tested before the guard, so an operation of another kind answers none instead of a refusal
    // about invite codes.
    const bool invites = std::holds_alternative<sysop::InvitesList>(op) ||
                         std::holds_alternative<sysop::InvitesShow>(op) ||
                         std::holds_alternative<sysop::InvitesCreate>(op) ||
                         std::holds_alternative<sysop::InvitesRevoke>(op) ||
                         std::holds_alternative<sysop::InvitesRevokeCode>(op);
    if (!invites) co_return std::nullopt;
    auto client = invite_admin_guard(state);
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The job runs on another thread, so it owns a copy of the operation and a share of the client
    // rather than references into this coroutine.
    auto task = [client = *client, op]() -> std::expected<Json, std::string> {
        api::ApiClient& server = *client;
        if (const auto* list = std::get_if<sysop::InvitesList>(&op)) return list_invites_task(server, *list);
        if (const auto* show = std::get_if<sysop::InvitesShow>(&op)) return show_invite_task(server, *show);
        if (const auto* create = std::get_if<sysop::InvitesCreate>(&op))
            return create_invites_task(server, *create);
        if (const auto* revoke = std::get_if<sysop::InvitesRevoke>(&op))
            return revoke_invites_task(server, *revoke);
        // The test at the top leaves only this kind here. A new kind added there but not in this
        // chain would make std::get throw.
        return revoke_code_task(server, std::get<sysop::InvitesRevokeCode>(op));
    };
    co_return co_await run_blocking_work(state.services, std::move(task));
}

}  // namespace brelin
