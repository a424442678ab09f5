// What a task shows, saved as a document of its own: a PDF (export_pdf) or a standalone page
// (export_answer); and snapshot_taken, the page's answer when the back end asks it for a copy of the app on
// screen.
//
// The exports prepare the page before the dialog shows (an app no longer on screen needs no dialog), wait for
// the dialog without holding a thread, and write on the pool for blocking work.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/desktop_shell.hpp"
#include "app/dialog_service.hpp"
#include "app/pdf/snapshots.hpp"
#include "app/state.hpp"
#include "app/widget_pages.hpp"
#include "base/unicode.hpp"
#include "core/json.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// ---- snapshot_taken ----

// A number that may be missing or null.
std::expected<std::optional<double>, std::string> optional_number(const CommandCall& call, std::string_view key) {
    const Json& value = call.raw(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) return std::unexpected(call.invalid_arg(key, "expected a number"));
    return value.get<double>();
}

CommandResult snapshot_taken(const CommandCall& call) {
    auto args = read_authorized(call, call.u64("id"), call.optional_text("html"), call.optional_text("title"),
                                optional_number(call, "width"), optional_number(call, "height"));
    if (!args) return std::unexpected(args.error());
    auto& [id, html, title, width, height] = *args;
    std::optional<AppSnapshot> snapshot;
    if (html) snapshot = AppSnapshot{std::move(*html), title.value_or(""), width.value_or(0), height.value_or(0)};
    pending_snapshots().deliver(id, std::move(snapshot));
    return nullptr;
}

}  // namespace

void register_page_export_commands(CommandRegistry& registry, AppServices&) {
    registry.add("snapshot_taken", snapshot_taken);
}

}  // namespace brelin
