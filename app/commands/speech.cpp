// The speech commands: what apps use through the host page (speech_transcribe, voices_status, voices_say,
// speech_status and the offer of a model, speech_offer), and the Speech card's management of models and
// voices (listing, downloading, cancelling, choosing, deleting, adding by link or from a file). Downloads,
// the offer, recognition, synthesis and adding a file run as tasks; the rest answer in place.

#include <nlohmann/json.hpp>

#include "app/commands/command_task.hpp"
#include "app/commands/download_cards.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/settings_change.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/speech/downloads.hpp"
#include "app/speech/listing.hpp"
#include "app/speech/offer.hpp"
#include "app/speech/speech_calls.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/speech/added_ids.hpp"
#include "core/speech/model_install.hpp"
#include "core/speech/naming.hpp"
#include "core/speech/recognition.hpp"
#include "core/speech/voice_files.hpp"
#include "core/text/ascii_case.hpp"
#include "core/voices/synthesis.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using speech::Entry;
using speech::ModelDir;

// The host of the public model hub the built-in recognition models come from: a link to a file's page there
// ("/blob/") is turned into the link of the file itself ("/resolve/").
constexpr std::string_view kModelHub = "huggingface.co";

constexpr std::string_view kDownloadFirst = "Download this speech model first.";
constexpr std::string_view kCancelFirst = "This speech model is downloading: cancel it first.";

// Adapts a coroutine that yields a `SpeechAnswer` to the result type commands give, so recognition
// and synthesis can go through `run_command_task` like the other tasks. The error or the value is
// moved across unchanged.
asio::awaitable<CommandResult> as_command(asio::awaitable<SpeechAnswer> work) {
    SpeechAnswer answer = co_await std::move(work);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(*answer);
}

CommandResult voices_status(const CommandCall& call) {
    TRY(read_authorized(call));
    return voices_status_impl(call.app());
}

CommandResult speech_list(const CommandCall& call) {
    TRY(read_authorized(call));
    return speech_listing(call.app());
}

CommandResult speech_status(const CommandCall& call) {
    TRY(read_authorized(call));
    return speech_status_impl(call.app());
}

// Uses the same registry that `speech_delete` and `voice_download_running` ask about running
// downloads.
CommandResult speech_cancel(const CommandCall& call) {
    return cancel_download(speech::download_registry(), call);
}

// Sets the configured model of the id's kind, or (none) goes back to no model of that kind.
std::expected<void, std::string> set_configured(AppState& state, bool voice, std::optional<std::string> id) {
    // The conditional yields a reference to one of the two fields, so a single assignment serves
    // both kinds. An empty `id` clears the field, and the other kind's field is not touched.
    return change_config(
        state, [&](Config& config) { (voice ? config.voice_model : config.speech_model) = std::move(id); });
}

// The id must be known before its kind is asked, and the kind decides both the folder searched and
// the config field written. A model that is known but not installed is refused with
// `kDownloadFirst`, and the config stays as it was.
CommandResult speech_use(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    TRY(speech::find_model(id));
    const bool voice = speech::is_voice_model(id);
    if (!speech::is_installed(voice ? speech::voices_dir() : speech::speech_dir(), id))
        return std::unexpected(std::string(kDownloadFirst));
    TRY(set_configured(call.app(), voice, id));
    return speech_listing(call.app());
}

// Going back to the system voices means having no configured voice model: `voice_model` is cleared
// while `speech_model` keeps its choice.
CommandResult speech_use_system_voices(const CommandCall& call) {
    TRY(read_authorized(call));
    TRY(set_configured(call.app(), true, std::nullopt));
    return speech_listing(call.app());
}

// One running voice is enough for true; recognition models being downloaded do not count.
// `speech_delete` asks this before it prunes the phoneme data that voices share.
bool voice_download_running() {
    for (const std::string& id : speech::download_registry().ids())
        if (speech::is_voice_model(id)) return true;
    return false;
}

// Keeps a fixed order: refuse while the model is downloading, empty the loaded models, delete the
// files, and clear the config last. If deleting fails, the command returns early and the model
// stays configured.
CommandResult speech_delete(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    AppState& state = call.app();
    TRY(speech::find_model(id));
    // Only a download of this very id blocks the deletion; other models may be downloading
    // meanwhile.
    if (speech::download_registry().running(id)) return std::unexpected(std::string(kCancelFirst));
    const bool voice = speech::is_voice_model(id);
    if (voice) {
        // The cache is emptied before the files go, so that it does not go on holding a voice
        // whose files are gone. It is cleared as a whole, not just for this id, and may be absent.
        if (state.services.voice_cache) state.services.voice_cache->clear();
        const ModelDir voices = speech::voices_dir();
        TRY(speech::delete_model(voices, id));
        // A voice download about to use the phoneme data keeps it.
        if (!voice_download_running()) voices::prune_espeak_data(voices.path);
    } else {
        // The same order as for voices: let go of what is loaded, then delete the files.
        if (state.services.speech_recognition) state.services.speech_recognition->clear();
        TRY(speech::delete_model(speech::speech_dir(), id));
    }
    // The edit tells through its return value whether to write: no value means save the config, a
    // text means stop without saving. An empty text is used here for the harmless case where the
    // deleted model was not the configured one.
    auto cleared = try_change_config(state, [&](Config& config) -> std::optional<std::string> {
        std::optional<std::string>& configured = voice ? config.voice_model : config.speech_model;
        if (configured != id) return std::string();  // not in use: nothing to write
        configured.reset();
        return std::nullopt;
    });
    // An error with an empty text is the edit's own "nothing to write" and counts as success; one
    // with a message is a real failure.
    if (!cleared && !cleared.error().empty()) return std::unexpected(cleared.error());
    return speech_listing(state);
}

// The link as stored: a hub file page's link made the file's own, and for a voice a settings file's link made
// its model's; checked afterwards as every download link is (web::parse_download_link).
std::string normalised_link(std::string_view url, bool voice) {
    std::string link(trim_white(url));
    const std::string hub = std::string(kModelHub) + "/";
    // Looks for the hub's name followed by a slash, so that a longer host beginning with the same
    // name does not match.
    if (const auto at = link.find(hub); at != std::string::npos) {
        const std::string_view before = std::string_view(link).substr(0, at);
        if (before.find('/') == std::string_view::npos || before.ends_with("//")) {
            // The search starts at the slash that closes the host, hence the minus one, so a
            // `/blob/` right after the host is found too. Only the first is replaced:
            // `/blob/main/x.bin` becomes `/resolve/main/x.bin`.
            const auto blob = link.find("/blob/", at + hub.size() - 1);
            if (blob != std::string::npos) link.replace(blob, 6, "/resolve/");
        }
    }
    if (voice) {
        // `npos` is the largest value of its type, so the smaller of the two positions is the
        // earlier mark present, and `npos` remains only when there is neither. In
        // `a.onnx.json?x#y` the marks are at 11 and 13, and the cut is 11.
        const auto cut = std::min(link.find('?'), link.find('#'));
        const std::size_t end = cut == std::string::npos ? link.size() : cut;
        // Drops the five characters of `.json` just before the cut and keeps what follows: with
        // the cut at 11, `a.onnx.json?x` loses positions 6 to 10 and becomes `a.onnx?x`. The
        // ending is matched without regard to ASCII case.
        if (ascii_iends_with(std::string_view(link).substr(0, end), ".onnx.json")) link.erase(end - 5, 5);
    }
    return link;
}

// The kind is settled first because the link is normalised differently for a voice. The command
// only stores an entry; `speech_download` fetches the model later.
CommandResult speech_add_link(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("kind"), call.text("url")));
    auto& [kind, url] = args;
    auto dir = TRY(speech::model_dir_for_kind(kind));
    const bool voice = dir.kind == speech::ModelKind::voice;
    const std::string link = normalised_link(url, voice);
    // Checks the link after normalisation, so the message shows the changed form rather than the
    // text as typed.
    if (!web::parse_download_link(link)) return std::unexpected("Not a valid address: " + link);
    const auto change = [&dir](const auto& edit) { return speech::change_added(dir, edit); };
    const auto make = [&](std::string id) {
        Entry entry;
        entry.id = std::move(id);
        entry.name = speech::link_display_name(link, voice);
        entry.url = link;
        return entry;
    };
    auto id = TRY(add_link_entry<Entry>(change, link, make));
    return list_and_id(speech_listing(call.app()), std::move(id));
}

// The listing is built only after the download has ended well, so the answer can already show the
// model as it now is.
asio::awaitable<CommandResult> speech_download(AppState& state, std::string id) {
    auto entry = speech::find_model(id);
    if (!entry) co_return std::unexpected(entry.error());
    auto downloaded = co_await download_speech_model(state, std::move(*entry), false);
    if (!downloaded) co_return std::unexpected(downloaded.error());
    co_return speech_listing(state);
}

// Keeps title and filter together, so one test of the kind picks both.
struct FileDialog {
    std::string title;
    FileFilter filter;
};
FileDialog add_file_dialog(bool voice) {
    if (voice) return {"Add a voice", FileFilter{"Piper voice", {"onnx", "bz2"}}};
    return {"Add a listening model", FileFilter{"Whisper model", {"bin"}}};
}

// Adds a picked file in stages: dialog, shared voice files where needed, the model itself, then
// its adoption. Each stage ends the command on failure. `dir` is a copy owned by the coroutine,
// and its kind decides the dialog and whether the voice stage runs.
asio::awaitable<CommandResult> speech_add_file(AppServices& services, AppState& state, ModelDir dir) {
    const bool voice = dir.kind == speech::ModelKind::voice;
    FileDialog dialog = add_file_dialog(voice);
    DialogAnswer chosen = co_await open_file_dialog(state, std::move(dialog.title), std::move(dialog.filter));
    if (!chosen) co_return std::unexpected(chosen.error());
    // A dialog closed without a file answers null, not an error.
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    // A voice has more files to prepare than the one picked. This is awaited before the model is
    // added, so a failure here leaves the picked file unadded.
    if (voice) {
        auto prepared =
            co_await speech::prepare_voice_files(state.http, services.runtime, dir, std::nullopt, nullptr);
        if (!prepared) co_return std::unexpected(prepared.error());
    }
    // Runs as blocking work, outside the coroutine. Exceptions derived from `std::exception` are
    // turned into an error text here, so the caller has one kind of failure to deal with.
    auto add = [dir, path]() -> std::expected<Entry, std::string> {
        try {
            return speech::add_model_file(dir, path);
        } catch (const std::exception& failure) {
            return std::unexpected(std::string(failure.what()));
        }
    };
    auto added = co_await run_blocking_work(services, std::move(add));
    if (!added) co_return std::unexpected(added.error());
    // The model has been added by now, and an error at this point does not take it away again.
    if (auto adopted = adopt_downloaded_model(state, added->id); !adopted)
        co_return std::unexpected(adopted.error());
    co_return list_and_id(speech_listing(state), added->id);
}

asio::awaitable<CommandResult> speech_offer(AppState& state, std::uint64_t task) {
    auto offered = co_await offer_speech_model(state, task);
    if (!offered) co_return std::unexpected(offered.error());
    co_return std::move(*offered);
}

}  // namespace

// Each deferred command reads its arguments before it starts a task, so a refused or malformed
// call is replied to at once. The lambdas keep a reference to `services`, which must outlive the
// registry.
void register_speech_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("voices_status", voices_status);
    registry.add("speech_list", speech_list);
    registry.add("speech_status", speech_status);
    registry.add("speech_cancel", speech_cancel);
    registry.add("speech_use", speech_use);
    registry.add("speech_use_system_voices", speech_use_system_voices);
    registry.add("speech_delete", speech_delete);
    registry.add("speech_add_link", speech_add_link);
    registry.add_deferred("speech_transcribe", [&services](CommandCall call, CommandReply reply) {
        auto args =
            read_authorized(call, call.text("pcm"), call.optional_text("lang"), call.optional_text("prompt"));
        if (!args) return reply(std::unexpected(args.error()));
        // The bindings refer into `args`, which ends with this lambda, so the texts are moved into
        // the call. The moves also spare a copy of the audio text, which can be long.
        auto& [pcm, lang, prompt] = *args;
        run_command_task(
            services, call.name,
            as_command(transcribe_pcm(call.app(), std::move(pcm), std::move(lang), std::move(prompt))),
            std::move(reply));
    });
    registry.add_deferred("voices_say", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("voice"), call.text("text"), call.optional_f64("speed"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [voice, text, speed] = *args;
        run_command_task(services, call.name,
                         as_command(say_text(call.app(), std::move(voice), std::move(text), speed)),
                         std::move(reply));
    });
    registry.add_deferred("speech_download", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("id"));
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, speech_download(call.app(), std::get<0>(*args)),
                         std::move(reply));
    });
    // The kind is turned into a folder before the task starts, so an unknown kind gets its error
    // without a dialog opening.
    registry.add_deferred("speech_add_file", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("kind"));
        if (!args) return reply(std::unexpected(args.error()));
        auto dir = speech::model_dir_for_kind(std::get<0>(*args));
        if (!dir) return reply(std::unexpected(dir.error()));
        run_command_task(services, call.name, speech_add_file(services, call.app(), *dir), std::move(reply));
    });
    registry.add_deferred("speech_offer", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"));
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, speech_offer(call.app(), std::get<0>(*args)), std::move(reply));
    });
}

}  // namespace brelin
