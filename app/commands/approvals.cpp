// The person's answer to an approval card.
#include "app/approval/approvals.hpp"

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

std::expected<Decision, std::string> decision_arg(const CommandCall& call) {
    auto text = TRY(call.text("decision"));
    if (auto decision = decision_from_text(text)) return *decision;
    return std::unexpected(call.invalid_arg(
        "decision", "unknown variant `" + text + "`, expected one of `once`, `session`, `deny`"));
}

// Answers null whether or not the id was waiting: a settled or unknown card changes nothing.
CommandResult resolve_approval_command(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id"), decision_arg(call)));
    auto& [id, decision] = args;
    resolve_approval(call.app(), id, decision);
    return OrderedJson(nullptr);
}

}  // namespace

void register_approval_commands(CommandRegistry& registry, AppServices&) {
    registry.add("resolve_approval", resolve_approval_command);
}

}  // namespace brelin
