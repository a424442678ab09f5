/*
 * The offer runs as one coroutine: wait until no download runs, look at the status, ask the
 * person, download, and look again. The status is built anew at each exit that returns one after
 * the question, so it shows what the disk and configuration hold by then.
 */
#include "app/speech/offer.hpp"

#include <asio.hpp>
#include <chrono>
#include <nlohmann/json.hpp>

#include "app/approval/approvals.hpp"
#include "app/desktop/events.hpp"
#include "app/desktop/window_events.hpp"
#include "app/speech/downloads.hpp"
#include "app/speech/listing.hpp"
#include "core/speech/download_registry.hpp"
#include "core/speech/model_dirs.hpp"
#include "core/speech/transfer.hpp"

namespace brelin {
namespace {

// How often the offer looks whether the other downloads have ended.
constexpr std::chrono::milliseconds kQuietPoll{300};

// Returns at once when the registry is empty. Otherwise it suspends on a timer between looks, so
// no thread is blocked.
asio::awaitable<void> wait_for_quiet() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!speech::download_registry().ids().empty()) {
        timer.expires_after(kQuietPoll);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void emit_offer_error(AppState& state, const std::string& name, const std::string& error) {
    OrderedJson payload = OrderedJson::object();
    payload["name"] = name;
    payload["error"] = error;
    emit_event_to_all(state, "speech://offer", payload);
}

}  // namespace

asio::awaitable<std::expected<OrderedJson, std::string>> offer_speech_model(AppState& state,
                                                                            std::uint64_t task) {
    co_await wait_for_quiet();
    // Read after the wait because a download that has just ended may have supplied a model, and
    // then nobody is asked.
    OrderedJson status = speech_status_impl(state);
    if (status["ready"] == true) co_return status;
    auto entry = speech::find_model(kOfferedModel);
    if (!entry) co_return std::unexpected(entry.error());
    // The page does not say which of the task's apps asks: the grant is the task's.
    ApprovalAsker asker{"widget", task, ""};
    const SysOp op = sysop::SpeechModelDownload{entry->name, entry->size};
    const bool approved = co_await request_approval(asker, state, page_events(state), op);
    if (!approved) co_return speech_status_impl(state);
    // Copied before the entry is moved into the download, since an error event still needs it.
    const std::string name = entry->name;
    auto downloaded = co_await download_speech_model(state, std::move(*entry), true);
    // A cancelled download sends no error event.
    if (!downloaded && downloaded.error() != speech::kDownloadCancelled)
        emit_offer_error(state, name, downloaded.error());
    co_return speech_status_impl(state);
}

}  // namespace brelin
