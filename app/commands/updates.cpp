// Updates: whether a newer version is announced (check_update), whether this copy can put one in place
// (can_install_update), and doing so (install_update). The announcement comes from the server's health
// answer; the package, from the build's release feed, is taken only once its minisign signature matches the
// build's key and its signed version (the trusted comment's "version:") is the announced one and newer than
// this build. An AppImage is replaced by one rename beside it and started anew; a deb or rpm package is
// handed to the system's package tool through pkexec, then the program starts again.
//
// Tasks: the requests are awaited on the runtime, the package tool is waited for on the blocking pool.
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/account/model_resolution.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/updates/update_host.hpp"
#include "base/file.hpp"
#include "base/private_files.hpp"
#include "base/try.hpp"
#include "base/version.hpp"
#include "core/api/api_client.hpp"
#include "core/http/blocking.hpp"
#include "core/updates/update_check.hpp"
#include "core/updates/update_download.hpp"
#include "core/updates/update_feed.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAlreadyInstalling = "An update is already being installed.";
constexpr std::string_view kNotAuthorised = "The update was not authorised.";
constexpr auto kHealthTimeLimit = std::chrono::seconds(10);
constexpr auto kFeedTimeLimit = std::chrono::seconds(30);

// ---- check_update ----

asio::awaitable<CommandResult> check_update(AppState& state) {
    if (std::getenv("MOXALT_NO_UPDATE_CHECK") != nullptr || !state.http) co_return OrderedJson(nullptr);
    std::string server = model_login_server();
    while (server.ends_with('/')) server.pop_back();
    // No server address, no announcement: nothing is asked.
    if (server.empty()) co_return OrderedJson(nullptr);
    http::Request request;
    request.url = server + "/v1/health";
    request.time_limit = kHealthTimeLimit;
    auto answer = co_await http::send_awaiting(*state.http, std::move(request), api::kMaxRecordBytes);
    if (!answer || answer->status < 200 || answer->status > 299 || answer->cut)
        co_return OrderedJson(nullptr);
    auto value = parse_json(answer->body);
    if (!value) co_return OrderedJson(nullptr);
    auto health = api::health_from_json(*value);
    if (!health) co_return OrderedJson(nullptr);
    auto notice = updates::update_notice(*health, kAppVersion);
    if (!notice) co_return OrderedJson(nullptr);
    OrderedJson out = OrderedJson::object();
    out["current"] = notice->current;
    out["latest"] = notice->latest;
    out["url"] = notice->url;
    out["notes"] = notice->notes;
    out["required"] = notice->required;
    co_return out;
}

// ---- can_install_update, install_update ----

// What this copy installs and where: none when it cannot update itself (no feed or key, a kind of package
// that is not known, a running file that cannot be found).
struct InstallPlan {
    UpdateSettings settings;
    updates::MinisignKey key;
    fs::path replaced;  // the AppImage file, or the installed executable for a system package
};

std::optional<InstallPlan> install_plan(const AppServices& services) {
    UpdateHost& host = update_host(services);
    UpdateSettings settings = host.settings();
    if (settings.kind == InstallerKind::unknown || settings.feed_url.empty() || settings.store_build)
        return std::nullopt;
    auto key = updates::read_minisign_key(settings.public_key);
    if (!key) return std::nullopt;
    fs::path replaced;
    if (settings.kind == InstallerKind::appimage) {
        const char* appimage = std::getenv("APPIMAGE");
        struct stat info {};
        if (appimage == nullptr || *appimage != '/' || ::stat(appimage, &info) != 0 || !S_ISREG(info.st_mode))
            return std::nullopt;
        replaced = appimage;
    } else {
        auto executable = host.installed_executable();
        if (!executable) return std::nullopt;
        replaced = *executable;
    }
    return InstallPlan{std::move(settings), *key, std::move(replaced)};
}

// One install at a time in this process.
std::atomic<bool> installing{false};

struct InstallSlot {
    bool taken = !installing.exchange(true);
    ~InstallSlot() {
        if (taken) installing.store(false);
    }
};

std::string package_name(InstallerKind kind) {
    switch (kind) {
        case InstallerKind::appimage:
            return "update.AppImage";
        case InstallerKind::deb:
            return "update.deb";
        case InstallerKind::rpm:
            return "update.rpm";
        case InstallerKind::unknown:
            break;
    }
    return "update";
}

std::vector<std::string> package_tool(InstallerKind kind, const fs::path& package) {
    if (kind == InstallerKind::deb) return {"pkexec", "/usr/bin/apt-get", "install", "-y", package.string()};
    return {"pkexec", "/usr/bin/rpm", "-U", package.string()};
}

void send_progress(AppState& state, const updates::DownloadProgress& progress) {
    if (!state.services.desktop) return;
    OrderedJson payload = OrderedJson::object();
    payload["done"] = progress.done;
    payload["total"] = progress.total ? OrderedJson(*progress.total) : OrderedJson(nullptr);
    state.services.desktop->emit("main", "update://progress", to_json_text(payload));
}

// Downloads, checks and puts the package in place; the program to start then. Every file made here is gone
// when this returns, whatever the outcome, and the installed copy changes only after the signature matched.
asio::awaitable<std::expected<fs::path, std::string>> put_update_in_place(
    AppServices& services, AppState& state, const InstallPlan& plan, const updates::UpdateEntry& entry,
    const updates::MinisignSignature& signature) {
    const bool appimage = plan.settings.kind == InstallerKind::appimage;
    // An AppImage's replacement is made beside it, so that one rename puts it in place.
    auto folder = PrivateFolder::make(appimage ? plan.replaced.parent_path() : fs::temp_directory_path(),
                                      ".brelin-update-");
    if (!folder) co_return std::unexpected(folder.error().text());
    const fs::path package = folder->path() / package_name(plan.settings.kind);
    auto file = create_private_file(package);
    if (!file) co_return std::unexpected(file.error().text());
    const updates::ProgressSink on_piece = [&state](const updates::DownloadProgress& progress) {
        send_progress(state, progress);
    };
    std::string url = entry.url;
    auto downloaded = co_await updates::download_verified(*state.http, std::move(url), file->get(), plan.key,
                                                          signature, on_piece);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    if (appimage) {
        struct stat old {};
        if (::stat(plan.replaced.c_str(), &old) != 0 || ::fchmod(file->get(), old.st_mode & 07777) != 0)
            co_return std::unexpected(errno_text(errno));
        if (int error = file->close(); error != 0) co_return std::unexpected(errno_text(error));
        if (::rename(package.c_str(), plan.replaced.c_str()) != 0)
            co_return std::unexpected(errno_text(errno));
        co_return plan.replaced;
    }
    if (int error = file->close(); error != 0) co_return std::unexpected(errno_text(error));
    auto tool = package_tool(plan.settings.kind, package);
    // A named job: a lambda made inside the co_await would be destroyed twice by this compiler.
    auto tool_job = [tool] { return run_and_wait(tool); };
    auto ran = co_await run_blocking_work(services, std::move(tool_job));
    if (!ran) co_return std::unexpected(ran.error());
    if (*ran == 126 || *ran == 127) co_return std::unexpected(std::string(kNotAuthorised));
    if (*ran != 0)
        co_return std::unexpected("The package could not be installed (exit status " + std::to_string(*ran) +
                                  ").");
    co_return plan.replaced;
}

asio::awaitable<CommandResult> install_update(AppServices& services, AppState& state) {
    InstallSlot slot;
    if (!slot.taken) co_return std::unexpected(std::string(kAlreadyInstalling));
    std::optional<InstallPlan> plan = install_plan(services);
    if (!plan || !state.http) co_return OrderedJson(false);
    // A manifest that cannot be fetched or read, or names nothing for this platform, is nothing to install.
    http::Request request;
    request.url = plan->settings.feed_url;
    request.time_limit = kFeedTimeLimit;
    request.max_redirects = 5;
    auto manifest = co_await http::send_awaiting(*state.http, std::move(request), updates::kMaxManifestBytes);
    if (!manifest || manifest->status < 200 || manifest->status > 299 || manifest->cut)
        co_return OrderedJson(false);
    auto entry = updates::pick_update(manifest->body, plan->settings.machine, kAppVersion);
    if (!entry) co_return OrderedJson(false);
    auto signature = updates::read_minisign_signature(entry->signature);
    if (!signature) co_return std::unexpected(signature.error());
    // Every route (AppImage, deb, rpm): never a package whose signed version is not newer than this build.
    if (auto bound = updates::check_signed_version(plan->key, *signature, entry->version, kAppVersion);
        !bound)
        co_return std::unexpected(bound.error());
    auto program = co_await put_update_in_place(services, state, *plan, *entry, *signature);
    if (!program) co_return std::unexpected(program.error());
    UpdateHost& host = update_host(services);
    host.before_exit(state);
    if (auto started = host.start_detached(*program, {}); !started)
        co_return std::unexpected(started.error());
    host.exit_now();
    co_return OrderedJson(nullptr);
}

}  // namespace

void register_update_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("check_update", [&services](CommandCall call, CommandReply reply) {
        if (auto ok = read_token_checked(call); !ok) return reply(std::unexpected(ok.error()));
        run_command_task(services, call.name, check_update(call.app()), std::move(reply));
    });
    registry.add("can_install_update", [&services](const CommandCall& call) -> CommandResult {
        TRY(read_token_checked(call));
        return OrderedJson(install_plan(services).has_value());
    });
    registry.add_deferred("install_update", [&services](CommandCall call, CommandReply reply) {
        if (auto ok = read_token_checked(call); !ok) return reply(std::unexpected(ok.error()));
        run_command_task(services, call.name, install_update(services, call.app()), std::move(reply));
    });
}

}  // namespace brelin
