// The speech commands apps use through the host page: writing down what the person said
// (speech_transcribe), the voices of the current voice model (voices_status) and saying a text with one of
// them (voices_say). Recognition and synthesis run as tasks; the status answers in place.

#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/registrars.hpp"
#include "app/speech/speech_calls.hpp"

namespace brelin {
namespace {

asio::awaitable<CommandResult> as_command(asio::awaitable<SpeechAnswer> work) {
    SpeechAnswer answer = co_await std::move(work);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return std::move(*answer);
}

CommandResult voices_status(const CommandCall& call) {
    if (auto ok = read_authorized(call); !ok) return std::unexpected(ok.error());
    return voices_status_impl(call.app());
}

}  // namespace

void register_speech_commands(CommandRegistry& registry, AppServices& services) {
    registry.add("voices_status", voices_status);
    registry.add_deferred("speech_transcribe", [&services](CommandCall call, CommandReply reply) {
        auto args =
            read_authorized(call, call.text("pcm"), call.optional_text("lang"), call.optional_text("prompt"));
        if (!args) return reply(std::unexpected(args.error()));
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
}

}  // namespace brelin
