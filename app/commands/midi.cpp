// The MIDI commands of the host page: midi_call relays one Web MIDI method of an app frame, checked to
// belong to the calling task (its client name and the page the relay made the frame for); midi_release lets
// a frame's client go with its ports.
#include <fmt/format.h>

#include "app/agent/widget.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/midi/sessions.hpp"
#include "app/state/state.hpp"
#include "base/try.hpp"
#include "core/async/runtime.hpp"

namespace brelin {
namespace {

// The host page names a frame's client "t<task>:<n>": a name of another task is not this frame's.
bool client_of_task(std::string_view client, std::uint64_t task) {
    return client.starts_with(fmt::format("t{}:", task));
}

asio::awaitable<void> relay_call(std::shared_ptr<Midi> midi, MidiCaller caller, std::string method, Json args,
                                 CommandReply reply) {
    MidiAnswer answer = co_await midi->handle_call(std::move(caller), std::move(method), std::move(args));
    reply(std::move(answer));
}

void midi_call(AppServices& services, CommandCall call, CommandReply reply) {
    auto read =
        read_authorized(call, call.u64("task"), call.text("page"), call.text("client"), call.text("method"));
    if (!read) return reply(std::unexpected(read.error()));
    auto [task, page, client, method] = std::move(*read);
    if (!client_of_task(client, task) || !frame_page(call.app(), task, page))
        return reply(std::unexpected(std::string(kUnknownFrame)));
    if (!services.midi || !services.runtime)
        return reply(
            std::unexpected(fmt::format("Command {} cannot run before Brelin has started", call.name)));
    // A session grant belongs to the frame's page, as the page's other grants do.
    MidiCaller caller{client, "main", task, page};
    services.runtime->spawn(
        relay_call(services.midi, std::move(caller), std::move(method), call.raw("args"), reply),
        [reply, name = call.name](TaskOutcome end) {
            if (end != TaskOutcome::completed)
                reply(std::unexpected(fmt::format("Command {} failed unexpectedly", name)));
        });
}

CommandResult midi_release(AppServices& services, const CommandCall& call) {
    auto read = TRY(read_authorized(call, call.text("client")));
    auto [client] = std::move(read);
    if (services.midi) services.midi->release_client(client);
    return OrderedJson(nullptr);
}

}  // namespace

void register_midi_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("midi_call", [&services](CommandCall call, CommandReply reply) {
        midi_call(services, std::move(call), std::move(reply));
    });
    registry.add("midi_release",
                 [&services](const CommandCall& call) { return midi_release(services, call); });
}

}  // namespace brelin
