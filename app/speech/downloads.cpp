/*
 * Each download runs as one coroutine: it takes the id's place in the shared registry, does the
 * slow steps, then gives the place back, offers the new model to the configuration and sends the
 * closing event. Registration owns the place from entry to end, so every way out of the coroutine
 * passes through it. A step that fails returns its error at once and the later steps do not run.
 */
#include "app/speech/downloads.hpp"

#include <nlohmann/json.hpp>

#include "app/desktop/window_events.hpp"
#include "app/state/config_change.hpp"
#include "app/state/state.hpp"
#include "core/speech/download_registry.hpp"
#include "core/speech/transfer.hpp"
#include "core/speech/voice_files.hpp"

namespace brelin {
namespace {

using Outcome = std::expected<void, std::string>;
using speech::Entry;
using speech::ModelDir;

// Reads the added list afresh on each call, so an entry added or removed a moment ago is seen. An
// id that is not on that list gives false.
bool is_added(const ModelDir& dir, std::string_view id) {
    for (const Entry& added : speech::read_added(dir))
        if (added.id == id) return true;
    return false;
}

// Steps between registering and unregistering: the voice's own files, the transfer, the installation.
asio::awaitable<Outcome> fetch_and_install(AppState& state, Entry entry, bool offered,
                                           speech::CancelFlag cancel) {
    // The id alone decides the kind, and with it the folder that every later step works in.
    const bool voice = speech::is_voice_model(entry.id);
    const ModelDir dir = voice ? speech::voices_dir() : speech::speech_dir();
    Runtime* runtime = state.services.runtime;
    // A voice that is not on the added list skips this step. It runs before the transfer, so a
    // failure here costs no model download.
    if (voice && is_added(dir, entry.id)) {
        auto prepared = co_await speech::prepare_voice_files(state.http, runtime, dir, entry, cancel);
        if (!prepared) co_return prepared;
    }
    // The id and name are copied because the callback is moved into the transfer and must not
    // depend on this frame's entry.
    auto progress = [state = &state, id = entry.id, name = entry.name, offered](std::uint64_t done,
                                                                                std::uint64_t total) {
        emit_download_progress(*state, id, name, offered, done, total);
    };
    auto transferred = co_await speech::transfer_model(state.http, dir, entry, cancel, std::move(progress));
    if (!transferred) co_return transferred;
    co_return co_await speech::install_on_blocking_pool(runtime, dir, entry);
}

void emit_finished(AppState& state, const std::string& id) {
    OrderedJson payload = OrderedJson::object();
    payload["id"] = id;
    emit_event_to_all(state, "speech://finished", payload);
}

// Gives the id's place back and tells the page, also when the download's task is torn down mid-way.
class Registration {
  public:
    Registration(AppState& state, speech::RunningDownload running, std::string id)
        : state_(state), running_(std::move(running)), id_(std::move(id)) {}
    // Covers the case where the coroutine is destroyed while suspended, or left by an exception,
    // before end() ran. The configuration is not touched then.
    ~Registration() {
        if (!ended_) {
            running_.leave();
            emit_finished(state_, id_);
        }
    }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

    const speech::CancelFlag& cancel_flag() const { return running_.cancel_flag(); }

    Outcome end(Outcome outcome) {
        ended_ = true;
        running_.leave();
        if (outcome) outcome = adopt_downloaded_model(state_, id_);
        emit_finished(state_, id_);
        return outcome;
    }

  private:
    AppState& state_;
    speech::RunningDownload running_;
    std::string id_;
    bool ended_ = false;
};

}  // namespace

asio::awaitable<Outcome> download_speech_model(AppState& state, Entry entry, bool offered) {
    auto running = speech::RunningDownload::enter(speech::download_registry(), entry.id);
    if (!running) co_return std::unexpected(std::string(kAlreadyDownloading));
    Registration registration(state, std::move(*running), entry.id);
    Outcome outcome =
        co_await fetch_and_install(state, std::move(entry), offered, registration.cancel_flag());
    co_return registration.end(std::move(outcome));
}

std::string current_or_new(const ModelDir& dir, const std::optional<std::string>& configured,
                           std::string_view new_id) {
    if (configured && speech::current_model(dir, configured)) return *configured;
    return std::string(new_id);
}

// The choice is made inside the change callback, so it rests on the configuration as it is at that
// moment and not on an earlier copy.
Outcome adopt_downloaded_model(AppState& state, std::string_view id) {
    if (speech::is_voice_model(id)) {
        const ModelDir voices = speech::voices_dir();
        return change_config(state, [&](Config& config) {
            config.voice_model = current_or_new(voices, config.voice_model, id);
        });
    }
    const ModelDir speech_folder = speech::speech_dir();
    // A refusal with no text: the configured model stays, nothing is written.
    auto saved = try_change_config(state, [&](Config& config) -> std::optional<std::string> {
        std::string next = current_or_new(speech_folder, config.speech_model, id);
        if (config.speech_model == next) return std::string();
        config.speech_model = std::move(next);
        return std::nullopt;
    });
    // The empty text is the callback's own mark for "no change" and counts as success; an error
    // with text goes to the caller.
    if (!saved && saved.error().empty()) return {};
    return saved;
}

void emit_download_progress(AppState& state, std::string_view id, std::string_view name, bool offered,
                            std::uint64_t done, std::uint64_t total) {
    emit_event_to_all(state, "speech://progress", speech::download_progress_json(id, done, total));
    if (!offered) return;
    OrderedJson offer = OrderedJson::object();
    offer["name"] = name;
    offer["done"] = done;
    offer["total"] = total;
    emit_event_to_all(state, "speech://offer", offer);
}

}  // namespace brelin
