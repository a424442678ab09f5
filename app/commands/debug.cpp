// The debug window's commands and the main window's peek. They run in place on the delivering thread.
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/diagnostics/debug_log.hpp"
#include "base/allocator.hpp"
#include "base/try.hpp"

namespace brelin {
namespace {

std::expected<void, std::string> from_window(const CommandCall& call, std::string_view label) {
    if (call.window_label != label) return std::unexpected(std::string(kUnauthorized));
    return {};
}

}  // namespace

void register_debug_commands(CommandRegistry& registry, AppServices& services) {
    DebugLog& log = *services.debug_log;
    // With "after" or "limit" the backlog comes in pages (the window asks until a page comes short), so a
    // full backlog never becomes one answer of tens of megabytes; without them, all of it at once.
    registry.add("debug_backlog", [&log](const CommandCall& call) -> CommandResult {
        TRY(from_window(call, "debug"));
        auto after = TRY(call.optional_u64("after"));
        auto limit = TRY(call.optional_u64("limit"));
        if (!after && !limit) return log.backlog();
        // The previous page's answer is gone by now: hand its memory back before the next.
        give_back_memory();
        const std::size_t records =
            std::clamp<std::uint64_t>(limit.value_or(kDebugPageRecords), 1, kDebugPageRecords);
        return log.backlog_page(after, records, kDebugPageBytes);
    });
    registry.add("debug_clear", [&log](const CommandCall& call) -> CommandResult {
        TRY(from_window(call, "debug"));
        log.clear();
        return OrderedJson(nullptr);
    });
    registry.add("debug_peek", [&log](const CommandCall& call) -> CommandResult {
        // The calling window is checked before the token.
        auto guard = [&call](std::string_view token) -> GuardResult {
            if (auto allowed = from_window(call, "main"); !allowed) return std::move(allowed.error());
            return authorize_command(call.app(), token);
        };
        auto args = TRY(read_guarded(call, guard, call.boolean("on")));
        auto [on] = args;
        return log.peek(on);
    });
}

}  // namespace brelin
