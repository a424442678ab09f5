#pragma once
// The consent gate of the system operations: an operation that reaches the person's computer, network,
// devices or accounts runs only after the person agreed, at once when a grant already covers it, else through
// an approval card ("approval://request") answered by resolve_approval with once, session or deny.
//
// A session grant belongs to the task and to who asked (the model, or one app page), so allowing the model
// for the session does not allow an app, and the reverse. An always-allowed web host is library-wide.
//
// Thread-safe. AppState.approvals, .session_grants and .allowed_hosts are each locked for one map step
// (approvals before session_grants when both), never across a Store call or a wait.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/approval_records.hpp"
#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;
class ConnectorTools;

// Sends an event with its payload to the host page, as it is (fire-and-forget).
using EmitEvent = std::function<void(std::string_view event, const OrderedJson& payload)>;

// Who asks.
struct ApprovalAsker {
    std::string origin;  // "agent" for the model's tools, "widget" for app frames and desktop widgets
    std::uint64_t task = 0;
    std::string holder;  // kModelHolder for the model; the app page's id for an app
};

// How the gate treats an operation: whether it asks at all, the card's title, the grant key, and the
// session button's label ("" for no session decision).
struct ApprovalRule {
    bool asks = false;
    std::string title;
    std::string key;
    std::string session_label;
};
ApprovalRule approval_rule(const SysOp& op, ConnectorTools* connectors);

// The card's detail: approval_detail, or for the stored-file kinds the file's description from the Store
// ("<name> (<type>, <size> bytes)", else "stored file #<id>"). May read the Store.
std::string approval_card_detail(AppState& state, const SysOp& op);

// True: run the operation. False: the person refused, or the request was withdrawn. No time limit. When the
// waiting caller goes away first (its task cancelled, its frame gone), its request is taken out and its card
// cleared. `op` must stay valid while the call waits. Pass a named ApprovalAsker: g++ 12 destroys a braced
// temporary inside a co_await expression twice.
asio::awaitable<bool> request_approval(ApprovalAsker asker, AppState& state, EmitEvent emit, const SysOp& op);

// Settles one request with the person's decision; an unknown or settled id changes nothing.
void resolve_approval(AppState& state, std::string_view id, Decision decision);

// Settles every pending request of the task as refused and emits "approval://clear" with their ids (also
// when there are none).
void clear_task_approvals(AppState& state, const EmitEvent& emit, std::uint64_t task);

// Drops every session grant of the task.
void forget_task_approval(AppState& state, std::uint64_t task);

// Forgets the loaded always-allowed hosts, so the next check reads them from the Store again (after a
// library import).
void clear_session_grants(AppState& state);

// Drops a host from the loaded always-allowed hosts (the Store's copy is the caller's).
void forget_allowed_host(AppState& state, std::string_view host);

}  // namespace brelin
