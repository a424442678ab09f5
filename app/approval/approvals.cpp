#include "app/approval/approvals.hpp"

#include <fmt/format.h>

#include <utility>

#include "app/privacy/privacy_service.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/approval_detail.hpp"
#include "app/tools/sysop/connector_tools.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kAllReads = "Allow all reads this session";
constexpr std::string_view kThisApp = "Allow this app to use it this session";

std::string flag(bool value) {
    return value ? "true" : "false";
}

ApprovalRule asks(std::string title, std::string key, std::string_view label = {}) {
    return {true, std::move(title), std::move(key), std::string(label)};
}

// What an always-allowed entry covers, as the library keeps it and the settings list it: opening pages on a
// host ("example.org", with ":port" for a port other than the scheme's own), or sending web requests to a
// host on one port ("web requests to example.org:443"). A grant from one kind of card never covers the other.
std::string page_grant(const web::Url& url) {
    return url.port ? fmt::format("{}:{}", url.host, *url.port) : url.host;
}
std::string request_grant(const web::Url& url) {
    const std::uint16_t port = url.port.value_or(url.scheme == "https" ? 443 : 80);
    return fmt::format("web requests to {}:{}", url.host, port);
}

ApprovalRule web_rule(std::string title, std::string key, const web::Url& url, bool request) {
    if (url.host.empty()) return asks(std::move(title), std::move(key), "Always allow this host");
    const std::string label = request ? "Always allow " + request_grant(url) + " (any method)"
                                      : "Always allow opening pages on " + page_grant(url);
    return asks(std::move(title), std::move(key), label);
}

ApprovalRule connector_rule(const ConnectorToolCall& call, ConnectorTools* connectors) {
    std::optional<std::string> name = connectors ? connectors->connector_name(call.connector) : std::nullopt;
    const std::string shown = name.value_or("this connector");
    std::string label;
    if (call.access == ToolAccess::Read) label = "Allow reading " + shown + " this session";
    if (call.access == ToolAccess::Change) label = "Allow changes to " + shown + " this session";
    return asks(call.title, fmt::format("connector:{}:{}", call.connector, tool_access_text(call.access)),
                label);
}

// The always-allowed entry a "session" decision keeps in the library: that of a web request or a page to
// open; none without a host.
std::optional<std::string> web_grant(const SysOp& op) {
    if (const auto* request = std::get_if<sysop::HttpRequest>(&op); request && !request->url.host.empty())
        return request_grant(request->url);
    if (const auto* open = std::get_if<sysop::OpenUrl>(&op); open && !open->url.host.empty())
        return page_grant(open->url);
    return std::nullopt;
}

std::string stored_file_description(Store& store, std::int64_t id) {
    std::optional<VFile> file = store.vfile_get(id);
    if (!file) return fmt::format("stored file #{}", id);
    return fmt::format("{} ({}, {} bytes)", file->name, file->mime, file->size);
}

bool host_always_allowed(AppState& state, const std::string& host) {
    if (auto known = state.allowed_hosts.with([&](auto& hosts) -> std::optional<bool> {
            if (!hosts) return std::nullopt;
            return hosts->contains(host);
        }))
        return *known;
    // Loaded without the lock held; a set another caller kept meanwhile wins.
    std::vector<std::string> stored = state.store->allowed_hosts();
    return state.allowed_hosts.with([&](auto& hosts) {
        if (!hosts) hosts.emplace(stored.begin(), stored.end());
        return hosts->contains(host);
    });
}

bool session_granted(AppState& state, const SessionGrant& grant) {
    return state.session_grants.with([&](auto& grants) { return grants.contains(grant); });
}

void emit_clear(const EmitEvent& emit, const std::vector<std::string>& ids) {
    OrderedJson payload = OrderedJson::object();
    payload["ids"] = ids;
    emit("approval://clear", payload);
}

// Takes a request out when its waiter goes away before it was settled, and closes its card.
class WaitGuard {
  public:
    WaitGuard(AppState& state, const EmitEvent& emit, std::string id)
        : state_(state), emit_(emit), id_(std::move(id)) {}
    WaitGuard(const WaitGuard&) = delete;
    WaitGuard& operator=(const WaitGuard&) = delete;
    void settled() { settled_ = true; }
    ~WaitGuard() {
        if (settled_) return;
        try {
            const bool removed = state_.approvals.with([&](auto& pending) { return pending.erase(id_) > 0; });
            if (removed) emit_clear(emit_, {id_});
        } catch (...) {
            log_background("could not withdraw an approval card");
        }
    }

  private:
    AppState& state_;
    const EmitEvent& emit_;
    std::string id_;
    bool settled_ = false;
};

// Answers every waiting twin of a "session" decision and records the grant.
void grant_for_session(AppState& state, const EmitEvent& emit, const SessionGrant& grant) {
    std::vector<std::string> released;
    {
        auto pending = state.approvals.lock();
        for (auto it = pending->begin(); it != pending->end();) {
            const PendingApproval& entry = it->second;
            if (entry.task == grant.task && entry.holder == grant.holder && entry.key == grant.key) {
                entry.answer->answer(Decision::Session);
                released.push_back(it->first);
                it = pending->erase(it);
            } else {
                ++it;
            }
        }
        state.session_grants.lock()->insert(grant);
    }
    if (!released.empty()) emit_clear(emit, released);
}

}  // namespace

std::optional<Decision> decision_from_text(std::string_view text) {
    if (text == "once") return Decision::Once;
    if (text == "session") return Decision::Session;
    if (text == "deny") return Decision::Deny;
    return std::nullopt;
}

ApprovalRule approval_rule(const SysOp& op, ConnectorTools* connectors) {
    using namespace sysop;
    return std::visit(
        [&](const auto& kind) -> ApprovalRule {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ReadFile>)
                return asks("Read a file", "read", kAllReads);
            else if constexpr (std::is_same_v<Kind, WriteFile>)
                return asks("Write a file", "write:" + kind.path.string(),
                            "Allow writes to this file this session");
            else if constexpr (std::is_same_v<Kind, ListDir>)
                return asks("List a folder", "read", kAllReads);
            else if constexpr (std::is_same_v<Kind, HttpRequest>)
                return web_rule("Make a web request", "http:" + kind.url.host, kind.url, true);
            else if constexpr (std::is_same_v<Kind, RunCommand>)
                return asks("Run a command", "run:" + kind.command, "Allow this exact command this session");
            else if constexpr (std::is_same_v<Kind, OpenUrl>)
                return web_rule("Open a web page", "browse", kind.url, false);
            else if constexpr (std::is_same_v<Kind, FolderDelete>)
                return asks("Delete a file", "delete:" + kind.target.path.string(),
                            "Allow deleting this file this session");
            else if constexpr (std::is_same_v<Kind, ToolRequest>)
                return asks("Give the model a tool", "grant:" + kind.tool);
            else if constexpr (std::is_same_v<Kind, ConvertDatafileToDb>)
                return asks("Create a database", fmt::format("db:create:{}", kind.id));
            else if constexpr (std::is_same_v<Kind, VfileSave>) {
                if (!kind.from_path) return {};
                return asks("Import a file into the database", "vfile:import", "Allow imports this session");
            } else if constexpr (std::is_same_v<Kind, VfileOpen>)
                return asks("Open a stored file", fmt::format("vfile:open:{}", kind.id),
                            "Allow opening this file this session");
            else if constexpr (std::is_same_v<Kind, VfileExport>)
                return asks("Export a stored file",
                            fmt::format("vfile:export:{}:{}", kind.id, kind.path.string()));
            else if constexpr (std::is_same_v<Kind, VfileDelete>)
                return asks("Delete a stored file", fmt::format("vfile:delete:{}", kind.id));
            else if constexpr (std::is_same_v<Kind, MediaAccess>) {
                std::string title = kind.audio && kind.video ? "Use the camera and microphone"
                                    : kind.video             ? "Use the camera"
                                                             : "Use the microphone";
                return asks(std::move(title), "media:" + flag(kind.audio) + ":" + flag(kind.video), kThisApp);
            } else if constexpr (std::is_same_v<Kind, SpeechModelDownload>)
                return asks("Download a speech model", "speech-model:" + kind.model);
            else if constexpr (std::is_same_v<Kind, MidiAccess>)
                return asks(kind.sysex ? "Use MIDI devices, including system exclusive" : "Use MIDI devices",
                            "midi:" + flag(kind.sysex), kThisApp);
            else if constexpr (std::is_same_v<Kind, InvitesCreate>)
                return asks("Make invite codes", "invites:create");
            else if constexpr (std::is_same_v<Kind, InvitesRevoke>)
                return asks("Withdraw an invite batch", fmt::format("invites:revoke:{}", kind.id));
            else if constexpr (std::is_same_v<Kind, InvitesRevokeCode>)
                return asks("Withdraw an invite code", "invites:revoke-code:" + kind.code);
            else if constexpr (std::is_same_v<Kind, ConnectorToolCall>)
                return connector_rule(kind, connectors);
            else
                return {};  // never asked
        },
        op);
}

namespace {

// What the operation itself will do, from its own fields and the stored files it names.
std::string operation_detail(AppState& state, const SysOp& op) {
    if (const auto* open = std::get_if<sysop::VfileOpen>(&op))
        return stored_file_description(*state.store, open->id);
    if (const auto* remove = std::get_if<sysop::VfileDelete>(&op))
        return stored_file_description(*state.store, remove->id);
    if (const auto* out = std::get_if<sysop::VfileExport>(&op))
        return fmt::format("{}\n\nto {}", stored_file_description(*state.store, out->id), out->path.string());
    if (const auto* convert = std::get_if<sysop::ConvertDatafileToDb>(&op))
        return fmt::format("{}\n\n{}", stored_file_description(*state.store, convert->id),
                           approval_detail(op, state.connector_tools.get()));
    return approval_detail(op, state.connector_tools.get());
}

}  // namespace

std::string approval_card_detail(AppState& state, const SysOp& op) {
    std::string detail = operation_detail(state, op);
    // A command may still reach a protected database through a folder or a pattern: the card says so.
    if (std::optional<std::string> note = operation_privacy_note(state.services.privacy.get(), op))
        detail += (detail.empty() ? "" : "\n\n") + *note;
    return detail;
}

asio::awaitable<bool> request_approval(ApprovalAsker asker, AppState& state, EmitEvent emit,
                                       const SysOp& op) {
    ConnectorTools* connectors = state.connector_tools.get();
    ApprovalRule rule = approval_rule(op, connectors);
    if (!rule.asks) co_return true;
    if (const auto* call = std::get_if<ConnectorToolCall>(&op);
        call && connectors && connectors->auto_approves(*call))
        co_return true;
    const std::optional<std::string> host = web_grant(op);
    if (host && host_always_allowed(state, *host)) co_return true;

    SessionGrant grant{asker.task, asker.holder, rule.key};
    if (session_granted(state, grant)) co_return true;

    // The card is made before the lock is taken: its detail may read the Store.
    const std::string detail = approval_card_detail(state, op);
    const std::string id = new_uuid();
    auto answer = std::make_shared<AnswerSlot<Decision>>();
    {
        auto pending = state.approvals.lock();
        // A twin's "session" decision may have landed while the card was made.
        if (session_granted(state, grant)) co_return true;
        pending->emplace(id, PendingApproval{rule.key, asker.task, asker.holder, answer});
        OrderedJson card = OrderedJson::object();
        card["id"] = id;
        card["task"] = asker.task;
        card["origin"] = asker.origin;
        card["title"] = rule.title;
        card["detail"] = detail;
        card["session_label"] = rule.session_label;
        // The detail may scroll: the card shows a command's end beside its buttons as well.
        if (std::string last = approval_last_line(op); !last.empty()) card["last_line"] = std::move(last);
        // Emitted under the lock, so the entry exists before the page can answer it.
        emit("approval://request", card);
    }

    WaitGuard guard(state, emit, id);
    std::optional<Decision> decision = co_await answer->wait();
    guard.settled();
    if (!decision || *decision == Decision::Deny) co_return false;
    if (*decision == Decision::Session) {
        if (host) {
            state.store->allow_host(*host);
            state.allowed_hosts.with([&](auto& hosts) {
                if (!hosts) hosts.emplace();
                hosts->insert(*host);
            });
        } else {
            grant_for_session(state, emit, grant);
        }
    }
    co_return true;
}

void resolve_approval(AppState& state, std::string_view id, Decision decision) {
    std::shared_ptr<AnswerSlot<Decision>> answer = state.approvals.with([&](auto& pending) {
        auto found = pending.find(id);
        if (found == pending.end()) return std::shared_ptr<AnswerSlot<Decision>>();
        auto slot = std::move(found->second.answer);
        pending.erase(found);
        return slot;
    });
    if (answer) answer->answer(decision);
}

void clear_task_approvals(AppState& state, const EmitEvent& emit, std::uint64_t task) {
    std::vector<std::shared_ptr<AnswerSlot<Decision>>> withdrawn;
    std::vector<std::string> ids;
    state.approvals.with([&](auto& pending) {
        for (auto it = pending.begin(); it != pending.end();) {
            if (it->second.task == task) {
                ids.push_back(it->first);
                withdrawn.push_back(std::move(it->second.answer));
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
    });
    // A closed slot wakes its waiter with no decision, which counts as refused.
    for (auto& answer : withdrawn) answer->close();
    emit_clear(emit, ids);
}

void forget_task_approval(AppState& state, std::uint64_t task) {
    state.session_grants.with(
        [&](auto& grants) { std::erase_if(grants, [&](const auto& g) { return g.task == task; }); });
}

void clear_session_grants(AppState& state) {
    state.allowed_hosts.set(std::nullopt);
}

void forget_allowed_host(AppState& state, std::string_view host) {
    state.allowed_hosts.with([&](auto& hosts) {
        if (hosts) {
            if (auto found = hosts->find(host); found != hosts->end()) hosts->erase(found);
        }
    });
}

}  // namespace brelin
