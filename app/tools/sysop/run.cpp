/*
 * Carries out a parsed operation and gives back its JSON answer or an error text. run_sysop is the
 * way in: it hands over to the runner set in the services, or else to run_builtin_sysop. That one
 * tests the operation's kind step by step, first the kinds it answers or starts itself, then the
 * invitations, then the work that blocks a thread. Each of the last two gives none for a kind that
 * is not its own, which passes the operation on until not_built ends the line. The operation and
 * the state are held by reference throughout, so both must outlive the awaited call.
 */
#include "app/tools/sysop/run.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/exec/databases.hpp"
#include "app/tools/exec/folders.hpp"
#include "app/tools/exec/fs.hpp"
#include "app/tools/exec/http.hpp"
#include "app/tools/exec/invites.hpp"
#include "app/tools/exec/pptx.hpp"
#include "app/tools/exec/run.hpp"
#include "app/tools/exec/vfiles.hpp"
#include "app/tools/sysop/connector_tools.hpp"
#include "core/http/client.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

Json granted() {
    return Json{{"granted", true}};
}

// A family whose code is not part of this build yet.
SysOpResult not_built(const SysOp& op) {
    return std::unexpected(fmt::format("{} is not available in this build yet.", sysop_name(op)));
}

asio::awaitable<SysOpResult> call_connector(const ConnectorToolCall& call, AppState& state) {
    ConnectorTools* connectors = state.connector_tools.get();
    // connector_name serves as the test that the id still belongs to a connector; having no
    // connectors at all gives the same error.
    if (!connectors || !connectors->connector_name(call.connector))
        co_return std::unexpected(std::string("Unknown connector."));
    co_return co_await connectors->call_tool(state, call);
}

// The families whose work blocks (files, folders, the Store), each run on the pool for blocking work.
asio::awaitable<std::optional<SysOpResult>> run_blocking_family(const SysOp& op, AppState& state) {
    const AppServices& services = state.services;
    Store& store = *state.store;
    // `work` is held by value in the lambda's own coroutine, but `services` is reached through the
    // closure, which therefore has to live until the await ends. As a local of the awaiting
    // function it does.
    auto blocking = [&services](auto work) -> asio::awaitable<std::optional<SysOpResult>> {
        co_return co_await run_blocking_work(services, std::move(work));
    };
    // The captured pointer leads into `op`, so the operation must stay alive until the pool is
    // done; the same holds for the branches below. Wrapping in SysOpResult gives these lambdas one
    // return type whatever the called function returns.
    if (const auto* read = std::get_if<sysop::ReadFile>(&op))
        co_return co_await blocking([read] { return SysOpResult(read_computer_file(read->path, read->base64)); });
    // Hands over the destination stored in the operation at parsing, instead of working it out
    // anew from the path.
    if (const auto* write = std::get_if<sysop::WriteFile>(&op))
        co_return co_await blocking([write] {
            return SysOpResult(write_computer_file(write->path, write->content, write->destination));
        });
    if (const auto* list = std::get_if<sysop::ListDir>(&op))
        co_return co_await blocking([list] { return SysOpResult(list_computer_dir(list->path)); });
    // Answered on the spot from the operation alone, without a trip to the pool.
    if (const auto* folders = std::get_if<sysop::ListFolders>(&op)) co_return list_shared_folders(*folders);
    if (const auto* list = std::get_if<sysop::FolderList>(&op))
        co_return co_await blocking([list] { return SysOpResult(folder_list(*list)); });
    if (const auto* search = std::get_if<sysop::FolderSearch>(&op))
        co_return co_await blocking([search] { return SysOpResult(folder_search(*search)); });
    if (const auto* exists = std::get_if<sysop::DatabaseExists>(&op))
        co_return co_await blocking([exists, &state] { return SysOpResult(database_exists(*exists, state)); });
    if (const auto* convert = std::get_if<sysop::ConvertDatafileToDb>(&op))
        co_return co_await blocking(
            [convert, &state] { return SysOpResult(convert_datafile_to_db(*convert, state)); });
    if (const auto* read = std::get_if<sysop::FolderRead>(&op))
        co_return co_await blocking([read] { return SysOpResult(folder_read(*read)); });
    if (const auto* write = std::get_if<sysop::FolderWrite>(&op))
        co_return co_await blocking([write] { return SysOpResult(folder_write(*write)); });
    if (const auto* remove = std::get_if<sysop::FolderDelete>(&op))
        co_return co_await blocking([remove] { return SysOpResult(folder_delete(*remove)); });
    if (const auto* save = std::get_if<sysop::VfileSave>(&op))
        co_return co_await blocking([&store, save] { return SysOpResult(run_vfile_op(store, *save)); });
    if (const auto* list = std::get_if<sysop::VfileList>(&op))
        co_return co_await blocking([&store, list] { return SysOpResult(vfile_list_op(store, *list)); });
    if (const auto* info = std::get_if<sysop::VfileInfo>(&op))
        co_return co_await blocking([&store, info] { return SysOpResult(vfile_info_op(store, *info)); });
    if (const auto* read = std::get_if<sysop::VfileRead>(&op))
        co_return co_await blocking([&store, read] { return SysOpResult(vfile_read_op(store, *read)); });
    if (const auto* open = std::get_if<sysop::VfileOpen>(&op)) {
        // May be null; vfile_open_op gets the pointer as it is.
        DesktopShell* desktop = services.desktop.get();
        co_return co_await blocking(
            [&store, desktop, open] { return SysOpResult(vfile_open_op(store, desktop, *open)); });
    }
    if (const auto* out = std::get_if<sysop::VfileExport>(&op))
        co_return co_await blocking([&store, out] { return SysOpResult(vfile_export_op(store, *out)); });
    if (const auto* remove = std::get_if<sysop::VfileDelete>(&op))
        co_return co_await blocking([&store, remove] { return SysOpResult(vfile_delete_op(store, *remove)); });
    // None means that the operation belongs to no family here. A family's failure is different: a
    // filled optional holding an error text, which ends the search in run_builtin_sysop.
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<SysOpResult> run_sysop(const SysOp& op, AppState& state) {
    // A runner replaces the built-in path entirely. One that wants the built-in behaviour has to
    // call run_builtin_sysop, since run_sysop would lead straight back to it.
    if (SysOpRunner* runner = state.services.sysops.get()) co_return co_await runner->run(op, state);
    co_return co_await run_builtin_sysop(op, state);
}

asio::awaitable<SysOpResult> run_builtin_sysop(const SysOp& op, AppState& state) {
    // Nothing is opened here: the answer is just the address that parsing normalized.
    if (const auto* open = std::get_if<sysop::OpenUrl>(&op)) co_return Json{{"url", open->url.href}};
    if (const auto* media = std::get_if<sysop::MediaAccess>(&op)) {
        // Recorded before the answer, so the grant is in place by the time the caller reads it.
        state.media_grants.record(media->audio, media->video);
        co_return granted();
    }
    if (std::holds_alternative<sysop::MidiAccess>(op) || std::holds_alternative<sysop::ToolRequest>(op) ||
        std::holds_alternative<sysop::SpeechModelDownload>(op))
        co_return granted();
    if (std::holds_alternative<sysop::ListConnectors>(op)) {
        if (ConnectorTools* connectors = state.connector_tools.get())
            co_return connectors->list_for_model(state);
        // Without connectors the answer keeps the same key with an empty list, so whoever reads it
        // needs no special case.
        co_return Json{{"connectors", Json::array()}};
    }
    if (const auto* call = std::get_if<ConnectorToolCall>(&op))
        co_return co_await call_connector(*call, state);
    if (const auto* command = std::get_if<sysop::RunCommand>(&op))
        co_return co_await run_command(command->command, command->cwd);
    if (const auto* request = std::get_if<sysop::HttpRequest>(&op)) {
        // The call below dereferences the client, so a missing one has to become an error text
        // first.
        if (!state.http) co_return std::unexpected(std::string("error sending request: no HTTP client"));
        co_return co_await http_request(*state.http, *request);
    }
    if (const auto* presentation = std::get_if<sysop::CreatePresentation>(&op))
        co_return co_await create_presentation(state, *presentation);
    if (auto answered = co_await run_invites_op(op, state)) co_return std::move(*answered);
    if (auto answered = co_await run_blocking_family(op, state)) co_return std::move(*answered);
    co_return not_built(op);
}

}  // namespace brelin
