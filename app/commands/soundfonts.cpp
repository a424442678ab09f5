// The soundfonts card's commands: the list, choosing the font in use, deleting one, adding one from a file
// or a link, downloading and cancelling; and `soundfont_current`, which tells app pages the font and the
// synthesiser to load. Downloads and adding a file run as tasks; the rest answer in place.

#include <nlohmann/json.hpp>

#include "app/commands/command_task.hpp"
#include "app/commands/download_cards.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/desktop/events.hpp"
#include "app/soundfonts/current.hpp"
#include "app/soundfonts/download.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/soundfonts/folder.hpp"
#include "core/soundfonts/install.hpp"
#include "core/speech/added_ids.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;
using soundfonts::Entry;
using soundfonts::SoundfontKind;

// The commands that change something call this last, so the list they answer with is built after
// their own edit.
OrderedJson list_view(AppState& state) {
    return soundfonts::soundfont_list_view(soundfonts::soundfonts_dir(), configured_soundfont(state));
}

CommandResult soundfonts_list(const CommandCall& call) {
    TRY(read_authorized(call));
    return list_view(call.app());
}

// Nothing is configured until the id has passed two tests: `find_soundfont` must know it, and its
// file must be installed in the folder.
CommandResult soundfont_use(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    const fs::path dir = soundfonts::soundfonts_dir();
    // The found entry is dropped; the call is made for its error, which ends the command when the
    // id cannot be found.
    TRY(soundfonts::find_soundfont(dir, id));
    if (!soundfonts::soundfont_installed(dir, id))
        return std::unexpected(std::string("Download this SoundFont first."));
    TRY(set_configured_soundfont(call.app(), id));
    return list_view(call.app());
}

// Works from the file outwards: the file, then the entry in the added list, then the configured
// choice. Each step returns on failure and leaves the later ones undone, so a file that could not
// be deleted stays listed and, if it was in use, configured.
CommandResult soundfont_delete(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("id")));
    auto& [id] = args;
    AppState& state = call.app();
    const fs::path dir = soundfonts::soundfonts_dir();
    auto found = TRY(soundfonts::find_soundfont(dir, id));
    if (found.kind == SoundfontKind::builtin)
        return std::unexpected(std::string("The built-in SoundFont cannot be deleted."));
    TRY(soundfonts::delete_soundfont_file(dir, id));
    // Only an added font has its entry removed as well. A font of another kind loses its file
    // alone.
    if (found.kind == SoundfontKind::added) {
        TRY(soundfonts::remove_added_soundfont(dir, id));
    }
    // The choice is cleared only when it names the deleted font; deleting another one leaves the
    // font in use as it was.
    if (configured_soundfont(state) == id) {
        TRY(set_configured_soundfont(state, std::nullopt));
    }
    return list_view(state);
}

CommandResult soundfont_current(const CommandCall& call) {
    TRY(read_authorized(call));
    return current_soundfont_info(call.app());
}

// Hands over the same registry that `soundfont_download` enters, which is how a cancel reaches a
// download running in another task.
CommandResult soundfont_cancel(const CommandCall& call) {
    return cancel_download(soundfonts::soundfont_downloads(), call);
}

// Stores an entry for the link and downloads nothing. The entry gets no size here;
// `record_installed_size` fills it in after a later `soundfont_download`.
CommandResult soundfont_add_url(const CommandCall& call) {
    auto args = TRY(read_authorized(call, call.text("url"), call.optional_text("name")));
    auto& [url, name] = args;
    // The trimmed copy is used from here on: it is parsed, stored, shown in the error and used to
    // derive a name.
    const std::string link(trim_white(url));
    auto parsed = web::parse_download_link(link);
    // This fault is tested first because it has its own message; whatever else the parser refuses
    // falls through to the general one below.
    if (!parsed && parsed.error() == web::LinkFault::other_scheme)
        return std::unexpected(std::string("Only http and https addresses can be opened."));
    if (!parsed) return std::unexpected("Not a valid address: " + link);

    const fs::path dir = soundfonts::soundfonts_dir();
    // `add_link_entry` is given two callbacks: this one edits the added list of this folder, and
    // `make` builds the entry for the id it is handed. Both borrow locals of this function.
    const auto change = [&dir](const auto& edit) { return soundfonts::change_added_soundfonts(dir, edit); };
    const auto make = [&](std::string id) {
        Entry entry;
        entry.id = std::move(id);
        // A given name is trimmed before it is cut, with 80 as the limit. A name of blanks alone
        // becomes empty and is then treated like a missing one: the name is derived from the link.
        const std::string given = name ? first_chars(trim_white(*name), 80) : std::string();
        entry.name = given.empty() ? soundfonts::soundfont_name_from_location(link) : given;
        entry.url = link;
        // The homepage is the link without its path: scheme and host, plus the port when the
        // parser found one. Host `h` with port 8443 gives `h:8443` after the scheme.
        std::string host = parsed->host;
        if (parsed->port) host += ":" + std::to_string(*parsed->port);
        entry.homepage = parsed->scheme + "://" + host;
        return entry;
    };
    auto id = TRY(add_link_entry<Entry>(change, link, make));
    return list_and_id(list_view(call.app()), std::move(id));
}

FileFilter soundfont_filter() {
    return FileFilter{"SoundFont", {"sf2", "sf3", "dls", "zip"}};
}

// (Lambdas that capture by reference stay out of the coroutines below: g++ 12 miscompiles them there.)
std::expected<void, std::string> append_added(const fs::path& dir, Entry entry) {
    return soundfonts::change_added_soundfonts(
        dir, [&](std::vector<Entry>& list) -> std::expected<void, std::string> {
            // The entry is moved into the list, so this edit is good for one run only.
            list.push_back(std::move(entry));
            return {};
        });
}

// The first entry of the id takes the installed size: a link's size is known once it has downloaded.
std::expected<void, std::string> record_installed_size(const fs::path& dir, const std::string& id,
                                                       std::uint64_t size) {
    return soundfonts::change_added_soundfonts(
        dir, [&](std::vector<Entry>& list) -> std::expected<void, std::string> {
            for (Entry& entry : list) {
                if (entry.id == id) {
                    entry.size = size;
                    break;
                }
            }
            // Reached also when no entry has the id: the list is then unchanged and the result is
            // still success.
            return {};
        });
}

// Goes from the dialog to the installed file and only then to the list, so a failed installation
// leaves no entry behind.
asio::awaitable<CommandResult> soundfont_add_file(AppServices& services, AppState& state) {
    DialogAnswer chosen = co_await open_file_dialog(state, "Add a SoundFont", soundfont_filter());
    if (!chosen) co_return std::unexpected(chosen.error());
    // No file was picked: the answer is null rather than an error, so the page can tell a closed
    // dialog from a failure.
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    const fs::path dir = soundfonts::soundfonts_dir();
    // Made before the installation because the file and its entry must share it:
    // `install_soundfont_file` takes it, and the entry below repeats it.
    const std::string id = speech::new_added_id();
    // Captures copies, so the work does not lean on the locals of this coroutine while it is
    // suspended.
    auto install = [dir, path, id] { return soundfonts::install_soundfont_file(dir, path, id); };
    auto size = co_await run_blocking_work(services, std::move(install));
    if (!size) co_return std::unexpected(size.error());
    // No `url` is set, and `soundfont_download` refuses an entry without one.
    Entry entry;
    entry.id = id;
    entry.name = soundfonts::soundfont_name_from_location(path.string());
    entry.size = *size;
    auto added = append_added(dir, std::move(entry));
    if (!added) co_return std::unexpected(added.error());
    co_return list_view(state);
}

// Takes the id by value, so the coroutine owns it across its suspensions. `services` and `state`
// are references and must outlive the task.
asio::awaitable<CommandResult> soundfont_download(AppServices& services, AppState& state, std::string id) {
    const fs::path dir = soundfonts::soundfonts_dir();
    auto found = soundfonts::find_soundfont(dir, id);
    if (!found) co_return std::unexpected(found.error());
    if (!found->entry.url) co_return std::unexpected(std::string(kNoDownloadLink));
    // Takes this id's place in the download registry; no place means the answer is that the font
    // is busy. The object also supplies the cancel flag that the download is given below.
    auto running = speech::RunningDownload::enter(soundfonts::soundfont_downloads(), id);
    if (!running) co_return std::unexpected(std::string(kSoundfontBusy));
    // Each event carries the id, so a page can tell the progress of one font from another's. The
    // total is optional because a download may not know its size.
    auto progress = [state = &state, id](std::uint64_t done, std::optional<std::uint64_t> total) {
        emit_page_event(*state, "soundfont://progress", speech::download_progress_json(id, done, total));
    };
    auto size =
        co_await download_soundfont(services, state.http, dir, *found, running->cancel_flag(), progress);
    // Left before the result is looked at, on success and failure alike, so the place is given up
    // by the time the list is built.
    running->leave();
    if (!size) co_return std::unexpected(size.error());
    const std::uint64_t installed = *size;
    // The size is written back for added fonts alone, since they are the ones kept in the list
    // that `record_installed_size` edits.
    if (found->kind == SoundfontKind::added) {
        auto recorded = record_installed_size(dir, id, installed);
        if (!recorded) co_return std::unexpected(recorded.error());
    }
    co_return list_view(state);
}

}  // namespace

// The deferred commands keep a reference to `services`, so it must outlive the registry.
void register_soundfont_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("soundfonts_list", soundfonts_list);
    registry.add("soundfont_use", soundfont_use);
    registry.add("soundfont_delete", soundfont_delete);
    registry.add("soundfont_current", soundfont_current);
    registry.add("soundfont_cancel", soundfont_cancel);
    registry.add("soundfont_add_url", soundfont_add_url);
    // Authorisation comes before the task is started: a refused call is replied to at once and no
    // dialog opens.
    registry.add_deferred("soundfont_add_file", [&services](CommandCall call, CommandReply reply) {
        if (auto ok = read_authorized(call); !ok) return reply(std::unexpected(ok.error()));
        run_command_task(services, call.name, soundfont_add_file(services, call.app()), std::move(reply));
    });
    // The id is copied into the coroutine's own parameter, because `args` ends with this lambda
    // while the task may still be running.
    registry.add_deferred("soundfont_download", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.text("id"));
        if (!args) return reply(std::unexpected(args.error()));
        run_command_task(services, call.name, soundfont_download(services, call.app(), std::get<0>(*args)),
                         std::move(reply));
    });
}

}  // namespace brelin
