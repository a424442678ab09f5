// What the message box needs for suggestions and for stepping through earlier requests: the person's recent
// distinct requests and their most recently used apps. A task: both Store calls run on the blocking pool.

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/library/app_summaries.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

constexpr std::size_t kRecentPrompts = 500;

CommandResult get_suggest_data(const CommandCall& call) {
    TRY(read_authorized(call));
    AppState& state = call.app();
    auto prompts = state.store->recent_prompts(kRecentPrompts);
    if (!prompts) return std::unexpected(prompts.error().text());
    auto apps = briefs_with_fallback(*state.store, kSuggestedApps);
    if (!apps) return std::unexpected(apps.error().text());
    OrderedJson out = OrderedJson::object();
    out["prompts"] = *prompts;
    out["apps"] = app_summaries_json(*apps);
    return out;
}

}  // namespace

void register_suggest_commands(CommandRegistry& registry, AppServices&) {
    registry.add("get_suggest_data", get_suggest_data);
}

}  // namespace brelin
