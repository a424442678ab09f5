// The versions of the app open in a task: the list (with where a copied app came from), stepping back and
// forth, restoring an older version, what a version changed, and a preview of a version's page. Every command
// acts on the task's current app, read without waiting: a running turn refuses them at once.

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/windows.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kNotInLibrary = "That app is no longer in the library.";
constexpr std::string_view kNoSuchVersion = "That version no longer exists.";

// The guard with the arguments, then the task's current app: (task, app id, further arguments…).
template <typename... Args>
auto current_app_with(const CommandCall& call, std::expected<Args, std::string>... args)
    -> std::expected<std::tuple<std::uint64_t, std::int64_t, Args...>, std::string> {
    using Read = std::tuple<std::uint64_t, std::int64_t, Args...>;
    auto read = TRY(read_authorized(call, call.u64("task"), std::move(args)...));
    return std::apply(
        [&call](std::uint64_t task, Args&... rest) -> std::expected<Read, std::string> {
            auto app_id = TRY(current_app_id_now(call.app(), task));
            return Read(task, app_id, std::move(rest)...);
        },
        read);
}

// Owner and number of a copied app's origin, "<owner>/<number>"; none when it does not read so.
std::optional<std::pair<std::string, std::int64_t>> parse_origin(std::string_view value) {
    const auto slash = value.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view number = value.substr(slash + 1);
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (error != std::errc() || end != number.data() + number.size() || number.empty()) return std::nullopt;
    return std::pair{std::string(value.substr(0, slash)), id};
}

// The public information on the gallery app a copy came from; none whenever it cannot be had.
std::optional<OrderedJson> origin_info(AppState& state, std::int64_t app_id) {
    if (!state.api) return std::nullopt;
    auto value = state.store->meta_get(fmt::format("origin.{}", app_id));
    if (!value) return std::nullopt;
    auto origin = parse_origin(*value);
    if (!origin) return std::nullopt;
    auto info = state.api->public_app_info(origin->first, origin->second);
    if (!info || !*info) return std::nullopt;
    OrderedJson out = OrderedJson::object();
    out["owner_name"] = (*info)->owner_name;
    out["created_at"] = (*info)->created_at;
    out["rating"] = std::isfinite((*info)->rating) ? OrderedJson((*info)->rating) : OrderedJson(nullptr);
    out["ratings"] = (*info)->ratings;
    return out;
}

CommandResult app_versions(const CommandCall& call) {
    auto args = TRY(current_app_with(call));
    const std::int64_t app_id = std::get<1>(args);
    AppState& state = call.app();
    auto list = state.store->versions(app_id);
    if (!list)
        return std::unexpected(list.error().is_no_rows() ? std::string(kNotInLibrary) : list.error().text());
    OrderedJson out = version_list_json(*list);
    if (auto shared = state.store->meta_get(fmt::format("shared_prompts.{}", app_id))) {
        if (auto prompts = parse_json_ordered(*shared)) out["shared_prompts"] = std::move(*prompts);
    }
    // The command is a task on the pool for blocking work, where the server may be asked synchronously.
    if (auto origin = origin_info(state, app_id)) out["origin"] = std::move(*origin);
    return out;
}

// Shows the app again in a fresh conversation and answers what was opened.
void reopen_and_answer(AppServices& services, AppState& state, std::uint64_t task, std::int64_t app_id,
                       std::int64_t version, CommandReply reply) {
    reopen_app_by_id(services, state, task, app_id,
                     fmt::format("Version {} is now the current app.", version),
                     [reply](std::expected<OpenedApp, std::string> opened) {
                         if (!opened) return reply(std::unexpected(std::move(opened.error())));
                         reply(opened_app_json(*opened));
                     });
}

void app_step(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = current_app_with(call, call.i64("delta"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    auto& [task, app_id, delta] = *args;
    AppState& state = call.app();
    auto version = state.store->step_version(app_id, delta);
    if (!version) return reply(std::unexpected(version.error().text()));
    if (!*version) return reply(OrderedJson(nullptr));
    reopen_and_answer(services, state, task, app_id, **version, std::move(reply));
}

void app_version_restore(AppServices& services, CommandCall call, CommandReply reply) {
    auto args = current_app_with(call, call.i64("version"));
    if (!args) return reply(std::unexpected(std::move(args.error())));
    auto& [task, app_id, version_id] = *args;
    AppState& state = call.app();
    auto version = state.store->restore_version(app_id, version_id);
    if (!version) return reply(std::unexpected(version.error().text()));
    if (!*version) return reply(std::unexpected(std::string(kNoSuchVersion)));
    reopen_and_answer(services, state, task, app_id, **version, std::move(reply));
}

CommandResult app_version_diff(const CommandCall& call) {
    auto args = TRY(current_app_with(call, call.i64("version")));
    const auto& [task, app_id, version_id] = args;
    auto diff = call.app().store->version_diff(app_id, version_id);
    if (!diff) return std::unexpected(diff.error().text());
    if (!*diff) return std::unexpected(std::string(kNoSuchVersion));
    return version_diff_to_json(**diff);
}

CommandResult app_version_preview(const CommandCall& call) {
    auto args = TRY(current_app_with(call, call.i64("version")));
    const auto& [task, app_id, number] = args;
    AppState& state = call.app();
    auto version = state.store->app(app_id, number);
    if (!version)
        return std::unexpected(version.error().is_no_rows() ? std::string(kNoSuchVersion)
                                                            : version.error().text());
    return OrderedJson(state.widget_pages.register_preview_page(std::move(version->html)));
}

}  // namespace

void register_versions_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("app_versions", app_versions);
    registry.add("app_version_diff", app_version_diff);
    registry.add("app_version_preview", app_version_preview);
    if (!services.screen) return;
    registry.add_deferred("app_step", [&services](CommandCall call, CommandReply reply) {
        app_step(services, std::move(call), std::move(reply));
    });
    registry.add_deferred("app_version_restore", [&services](CommandCall call, CommandReply reply) {
        app_version_restore(services, std::move(call), std::move(reply));
    });
}

}  // namespace brelin
