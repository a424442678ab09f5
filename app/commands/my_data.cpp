// "Download my data" (export_my_data): one ZIP archive with what the system keeps about the person, saved
// where the person chooses: "account.json" (the server's account data, or a note that a library on this
// computer keeps nothing on a server) and "library.sqlite" (the library as the server hands it out, or a
// copy of the local library file).
//
// The library copy is made in a new private folder and streamed into the archive from there, never held
// whole; the folder goes whatever the outcome. The archive is made beside the chosen file and renamed over
// it once complete, so a failure keeps the person's file. Task: the dialog holds no thread, the files and
// the server calls run on the pool for blocking work.
#include "app/commands/my_data.hpp"

#include <nlohmann/json.hpp>

#include "app/account/web_app_client.hpp"
#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/private_files.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/api/api_client.hpp"
#include "core/publishing/today.hpp"
#include "core/zip_archive.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLocalNote =
    "The library is on this computer; nothing about you is kept on a server.";
const FileFilter kZipArchiveFilter{"ZIP archive", {"zip"}};

// The server's library answer into `path`, piece by piece. Blocking.
std::expected<void, std::string> download_library(api::ApiClient& client, const fs::path& path) {
    auto file = create_private_file(path);
    if (!file) return std::unexpected(file.error().text());
    const int fd = file->get();
    const http::BodySink sink = [fd](std::string_view piece) -> std::expected<void, std::string> {
        if (int error = write_all_fd(fd, piece); error != 0) return std::unexpected(errno_text(error));
        return {};
    };
    auto answer = client.send_to(api::bearer_get("/v1/account/library"), &sink);
    if (!answer) return std::unexpected(client.call_error(answer.error()));
    if (int error = file->close(); error != 0) return std::unexpected(errno_text(error));
    return {};
}

// The server's account data as JSON. Blocking.
std::expected<Json, std::string> account_data(api::ApiClient& client) {
    auto answer = client.send(api::bearer_get("/v1/account/data"));
    if (!answer) return std::unexpected(client.call_error(answer.error()));
    return api::answer_json(*answer);
}

asio::awaitable<CommandResult> export_my_data(AppServices& services, AppState& state) {
    std::string suggested = "brelin-my-data-" + today_utc_date() + ".zip";
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Download my data", std::move(suggested), kZipArchiveFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto client = library_api_client(state);
    if (client && !client->is_signed_in()) client = nullptr;
    auto job = [path, client, store = state.store]() -> std::expected<void, std::string> {
        if (auto written = write_my_data(path, client, *store); !written)
            return std::unexpected("Could not save your data: " + written.error());
        return {};
    };
    auto written = co_await run_blocking_work(services, std::move(job));
    if (!written) co_return std::unexpected(written.error());
    co_return OrderedJson(utf8_lossy(path.native()));
}

}  // namespace

std::expected<void, std::string> write_my_data(const fs::path& target,
                                               const std::shared_ptr<api::ApiClient>& client, Store& store) {
    auto folder = PrivateFolder::make(fs::temp_directory_path(), "brelin-my-data-");
    if (!folder) return std::unexpected(folder.error().text());
    const fs::path library = folder->path() / "library.sqlite";
    Json account;
    if (client) {
        TRY(download_library(*client, library));
        auto data = TRY(account_data(*client));
        account = std::move(data);
    } else {
        if (auto exported = store.export_to(library.string()); !exported)
            return std::unexpected(exported.error().text());
        account = Json::object();
        account["library"] = store.location();
        account["note"] = kLocalNote;
    }
    std::vector<ZipFileEntry> entries{{"account.json", to_json_pretty(account), {}},
                                      {"library.sqlite", {}, library}};
    return write_zip_file(target, entries, 0600);
}

void register_my_data_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("export_my_data", [&services](CommandCall call, CommandReply reply) {
        if (auto ok = read_authorized(call); !ok) return reply(std::unexpected(ok.error()));
        run_command_task(services, call.name, export_my_data(services, call.app()), std::move(reply));
    });
}

}  // namespace brelin
