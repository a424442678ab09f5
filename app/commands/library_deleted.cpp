// Deleting apps and versions and bringing them back. Deleting what a task shows only marks rows deleted (the
// version before becomes current, or the app goes with its last version) and can be undone, listed, restored
// or purged; deleting an app from the library's list removes it for good at once. The two commands that put
// an app back on screen answer only after the page has been sent it.

#include <fmt/format.h>

#include "app/commands/guarded_args.hpp"
#include "app/commands/library.hpp"
#include "app/commands/windows.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

// Answers for calls that worked but found nothing to act on. Errors of the Store itself are passed
// on with their own text.
constexpr std::string_view kNotInLibrary = "That app is no longer in the library.";
constexpr std::string_view kNothingToRestore = "There is nothing left to restore.";

// Keeps the key in the answer with a null value, so the page finds the same fields whether or not
// there is a number.
OrderedJson or_null(const std::optional<std::int64_t>& n) {
    return n ? OrderedJson(*n) : OrderedJson(nullptr);
}

// A null promoted means that no live version is left, the same condition on which
// delete_current_app skips reopening the app.
OrderedJson delete_outcome_json(const DeleteOutcome& outcome) {
    OrderedJson out = OrderedJson::object();
    out["app_id"] = outcome.app_id;
    out["version_id"] = or_null(outcome.version_id);
    out["title"] = outcome.title;
    out["promoted"] = or_null(outcome.promoted);
    return out;
}

// One entry of the deleted list. Its app_id and version_id match the appId and versionId that
// restoring and purging take, so an entry can be handed back to them.
OrderedJson deleted_item_json(const DeletedItem& item) {
    OrderedJson out = OrderedJson::object();
    out["app_id"] = item.app_id;
    out["version_id"] = or_null(item.version_id);
    out["version"] = or_null(item.version);
    out["title"] = item.title;
    out["prompt"] = item.prompt;
    out["deleted_at"] = item.deleted_at;
    out["versions"] = item.versions;
    return out;
}

CommandResult delete_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("id")));
    // Asks nothing about tasks and sends nothing to the page; the caller gets just what the Store
    // reports.
    auto removed = call.app().store->delete_app(std::get<0>(args));
    if (!removed) return std::unexpected(removed.error().text());
    return OrderedJson(*removed);
}

// Finds the task's app, deletes its current version, then reopens the app if an older version took
// its place. Every path replies once: the early ones at once, the last from the callback after
// reopening.
void delete_current_app(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.u64("task"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    const std::uint64_t task = std::get<0>(*args);
    AppState& state = call.app();
    auto app_id = current_app_id_now(state, task);
    if (!app_id) return reply(std::unexpected(std::move(app_id.error())));
    auto outcome = state.store->delete_current(*app_id);
    if (!outcome) return reply(std::unexpected(outcome.error().text()));
    // The Store call worked but found no app to delete, which is kept apart from a Store error so
    // that the person gets a plain message.
    if (!*outcome) return reply(std::unexpected(std::string(kNotInLibrary)));
    // Built before reopening because the callback may run after this function has returned; it
    // carries its own copy of the answer.
    OrderedJson answer = delete_outcome_json(**outcome);
    // With no live version left the page empties the task itself.
    if (!(*outcome)->promoted) return reply(std::move(answer));
    // With promoted at 2 the note reads "Version 2 is now the current app." The callback ignores
    // how the reopening went: the deletion is already done, so the answer is the same either way.
    reopen_app_by_id(
        services, state, task, *app_id,
        fmt::format("Deleted. Version {} is now the current app.", *(*outcome)->promoted),
        [reply, answer = std::move(answer)](std::expected<OpenedApp, std::string>) { reply(answer); });
}

// Restores first and shows afterwards. Once the Store has restored the app, a failure to show it
// does not take that back.
void undo_delete_app(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = read_authorized(call, call.u64("task"), call.i64("appId"), call.optional_i64("versionId"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    auto& [task, app_id, version_id] = *args;
    AppState& state = call.app();
    auto title = state.store->restore_deleted(app_id, version_id);
    if (!title) return reply(std::unexpected(title.error().text()));
    // An empty title means that no deleted row matched, for example after a purge, so the screen
    // is left alone.
    if (!*title) return reply(std::unexpected(std::string(kNothingToRestore)));
    // The title is moved into the callback, which may run after the locals here are gone.
    reopen_app_by_id(
        services, state, task, app_id, "Restored.",
        [reply, restored = std::move(**title)](std::expected<OpenedApp, std::string> shown) {
            // A restore that could not be shown is still a restore; the page then has no request.
            reply(opened_app_json(OpenedApp{restored, shown ? shown->prompt : std::string(), ""}));
        });
}

CommandResult deleted_apps(const CommandCall& call) {
    TRY(read_authorized(call));
    auto items = call.app().store->deleted_items();
    if (!items) return std::unexpected(items.error().text());
    OrderedJson out = OrderedJson::array();
    for (const DeletedItem& item : *items) out.push_back(deleted_item_json(item));
    return out;
}

// The same Store call as in undo_delete_app, but without a task: it answers the title alone and
// leaves the screen as it is.
CommandResult restore_deleted_app(const CommandCall& call) {
    // The version may be left out; it then reaches the Store as none, with the app id alone to go
    // by.
    auto args = TRY(read_authorized(call, call.i64("appId"), call.optional_i64("versionId")));
    auto& [app_id, version_id] = args;
    auto title = call.app().store->restore_deleted(app_id, version_id);
    if (!title) return std::unexpected(title.error().text());
    if (!*title) return std::unexpected(std::string(kNothingToRestore));
    return OrderedJson(**title);
}

CommandResult purge_deleted_app(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.i64("appId"), call.optional_i64("versionId")));
    auto& [app_id, version_id] = args;
    // Names its target as restoring does, by app and optional version, but what is purged cannot
    // be restored afterwards.
    auto removed = call.app().store->purge(app_id, version_id);
    if (!removed) return std::unexpected(removed.error().text());
    return OrderedJson(*removed);
}

CommandResult purge_all_deleted_apps(const CommandCall& call) {
    TRY(read_authorized(call));
    // Takes no ids, so it covers everything marked deleted and not just what the caller last
    // listed.
    auto removed = call.app().store->purge_all();
    if (!removed) return std::unexpected(removed.error().text());
    return OrderedJson(*removed);
}

}  // namespace

void register_deleting_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("delete_app", delete_app);
    registry.add("deleted_apps", deleted_apps);
    registry.add("restore_deleted_app", restore_deleted_app);
    registry.add("purge_deleted_app", purge_deleted_app);
    registry.add("purge_all_deleted_apps", purge_all_deleted_apps);
    // The two commands below show an app again and need the screen. A new command that works
    // without one belongs above this line, or it would be missing there.
    if (!services.screen) return;
    // The lambda fits a function of three arguments to a handler of two. It holds services by
    // reference, so services must live as long as the registry.
    registry.add_deferred("delete_current_app", [&services](CommandCall call, CommandReply reply) {
        delete_current_app(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("undo_delete_app", [&services](CommandCall call, CommandReply reply) {
        undo_delete_app(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
