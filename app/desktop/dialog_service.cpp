/*
 * Joins file choosers that block to coroutines that must not. The default show turns a request
 * into one blocking call and hands the paths to a callback; run_dialog passes a callback that
 * fills a slot, awaits that slot and reduces the result to one path or none. The two public
 * coroutines only build the request, and run_dialog sets the start folder for both.
 */
#include "app/desktop/dialog_service.hpp"

#include <cstdlib>

#include "app/state/state.hpp"
#include "base/known_folders.hpp"
#include "core/async/answer_slot.hpp"
#include "core/prompts/environment.hpp"

namespace brelin {

namespace fs = std::filesystem;

const std::string_view kNoDialogWindow = "There is no window to show the dialog in.";

void DialogService::show(DialogRequest request, DialogDone done) {
    std::vector<fs::path> chosen;
    switch (request.kind) {
        case DialogRequest::Kind::open_file:
        case DialogRequest::Kind::open_files:
            chosen = open_files(request.title, request.filter.value_or(FileFilter{}), request.start);
            // The blocking call may return several files; a request for one keeps the first.
            if (request.kind == DialogRequest::Kind::open_file && chosen.size() > 1) chosen.resize(1);
            break;
        case DialogRequest::Kind::choose_folder:
            if (auto folder = choose_folder(request.title, request.start))
                chosen.push_back(std::move(*folder));
            break;
        case DialogRequest::Kind::save_file:
            if (auto path = save_file(request.title, request.suggested_name, request.start))
                chosen.push_back(std::move(*path));
            break;
    }
    // Called on cancel too, with an empty list: the coroutine waiting in run_dialog is resumed by
    // this answer.
    done(std::move(chosen));
}

fs::path documents_or_profile() {
    if (auto documents = system_known_folders().documents) return *documents;
    return prompts::profile_dir_or_dot();
}

namespace {

asio::awaitable<DialogAnswer> run_dialog(AppState& state, DialogRequest request) {
    // A copy of the pointer keeps the service alive while the coroutine is suspended.
    const std::shared_ptr<DialogService> dialogs = state.services.dialogs;
    if (!dialogs) co_return std::unexpected(std::string(kNoDialogWindow));
    request.start = documents_or_profile();
    // Shared by the coroutine and the callback, as either may finish first. The default show
    // answers before the wait below begins.
    auto slot = std::make_shared<AnswerSlot<std::vector<fs::path>>>();
    dialogs->show(std::move(request),
                  [slot](std::vector<fs::path> chosen) { slot->answer(std::move(chosen)); });
    std::optional<std::vector<fs::path>> chosen = co_await slot->wait();
    // Cancelling is a successful answer without a path; the error is kept for a missing dialog
    // service.
    if (!chosen || chosen->empty()) co_return std::optional<fs::path>();
    co_return std::optional<fs::path>(std::move(chosen->front()));
}

}  // namespace

asio::awaitable<DialogAnswer> open_file_dialog(AppState& state, std::string title, FileFilter filter) {
    // A named request: g++ 12 destroys a temporary that holds a co_await twice.
    DialogRequest request{DialogRequest::Kind::open_file, std::move(title), std::move(filter), {}, {}};
    co_return co_await run_dialog(state, std::move(request));
}

asio::awaitable<DialogAnswer> save_file_dialog(AppState& state, std::string title, std::string suggested_name,
                                               FileFilter filter) {
    DialogRequest request{
        DialogRequest::Kind::save_file, std::move(title), std::move(filter), {}, std::move(suggested_name)};
    co_return co_await run_dialog(state, std::move(request));
}

}  // namespace brelin
