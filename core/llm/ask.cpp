/*
 * Asks a model one question and hands back plain text, and builds the prompts for such questions.
 * ask_once wraps a single question as a conversation and passes it to collect_answer, which runs
 * the call and turns its outcome into either a text or an error text. The prompt functions make no
 * call themselves; their results are meant to be passed in as `system` or as the question.
 * language_section is shared: widget_ask_system appends it to its own prompt.
 */
#include "core/llm/ask.hpp"

#include <fmt/format.h>

#include <asio.hpp>

#include "base/unicode.hpp"
#include "core/interface_languages.hpp"
#include "core/llm/model_call.hpp"
#include "core/tools/offer.hpp"

namespace brelin::llm {

// The coroutine keeps references and views, not copies, so the connection, system text, messages
// and sink must all live until it has finished. ask_once meets this by holding its copies in its
// own frame.
asio::awaitable<std::expected<std::string, std::string>> collect_answer(const ModelConnection& connection,
                                                                        std::string_view system,
                                                                        std::span<const ChatMessage> messages,
                                                                        std::uint32_t max_tokens, bool light,
                                                                        const StreamSink& sink) {
    // The empty third field is the tool list: the model is offered none.
    ModelRequest request{system, messages, {}, max_tokens, light};
    auto answer = co_await stream_model_call(connection, request, sink);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // On a refusal, whatever blocks arrived are dropped and only the provider's explanation is
    // passed on, as an error.
    if (answer->stop.kind == StopReason::Kind::Refusal) {
        co_return std::unexpected("The model declined: " + answer->stop.text);
    }
    // A partial text is not returned for a cut-off stream. Stop kinds other than these two count
    // as success, so an answer that ended at `max_tokens` comes back as it stands.
    if (answer->stop.kind == StopReason::Kind::CutOff) co_return std::unexpected(std::string(kCutOffText));
    co_return text_of_blocks(answer->blocks);
}

asio::awaitable<std::expected<std::string, std::string>> ask_once(const ModelConnection& connection,
                                                                  std::string_view system,
                                                                  std::string_view question,
                                                                  std::uint32_t max_tokens, bool light) {
    // An asio awaitable starts only when it is awaited or spawned, so these copies are made then
    // and not at the call itself: the arguments must stay valid until the coroutine first runs.
    // After that the copies live in its frame until collect_answer is done.
    const ModelConnection owned_connection = connection;
    const std::string owned_system(system);
    const std::vector<ChatMessage> messages = {
        {MessageRole::User, {AnswerBlock::text(std::string(question))}}};
    const StreamSink ignore = [](const StreamEvent&) {};
    co_return co_await collect_answer(owned_connection, owned_system, messages, max_tokens, light, ignore);
}

// The view given to `forward` is valid only during that call, so a receiver that keeps the text
// must copy it. `forward` must hold a function, as calling an empty one throws.
StreamSink text_only_sink(std::function<void(std::string_view)> forward) {
    return [forward = std::move(forward)](const StreamEvent& event) {
        if (const auto* text = event.get_if<StreamEvent::Text>()) forward(text->text);
    };
}

// {0} is the language's name and {1} its code. The name is used three times, which is why the
// fields are numbered; fmt does not allow numbered and plain {} fields in one format string.
std::string language_section(std::string_view language) {
    auto found = find_interface_language(language);
    if (!found || found->name.empty()) return {};
    const std::string_view name = found->name;
    return fmt::format(
        "# Language\nThe user's interface language is {0} ({1}). Always reply in {0}, whatever language your "
        "instructions, the tools or the user's own message are in, and write all text in the interfaces you "
        "build "
        "(labels, buttons, messages, placeholders, number and date formats) in {0}. Only switch to another "
        "language when the user explicitly asks you to, and then keep using it until they say otherwise. "
        "Keep "
        "code, identifiers and tool arguments as they are.\n",
        name, language);
}

// No system text and a blank one are treated alike: both get the default sentence. The language
// section goes last, after an empty line, and nothing is added when there is none.
std::string widget_ask_system(std::optional<std::string_view> system, std::string_view language) {
    std::string out;
    const std::string_view trimmed = system ? trim_white(*system) : std::string_view();
    out = trimmed.empty()
              ? "You are a helpful assistant embedded in a small tool. Answer directly, without preamble."
              : std::string(trimmed);
    if (auto section = language_section(language); !section.empty()) out += "\n\n" + section;
    return out;
}

std::string explain_app_system(std::string_view language) {
    std::string_view code = trim_white(language);
    // The code goes into the prompt without being looked up, so one unknown to
    // find_interface_language is still passed on; only a blank one is replaced.
    if (code.empty()) code = "en";
    return fmt::format(
        "You explain the code of a small web app to the person who made it, who may not be a programmer. "
        "Write in "
        "the language whose code is \"{}\". Start with two or three sentences on how the app works as a "
        "whole. "
        "Then walk through its parts in the order they appear, one short paragraph each, starting with the "
        "lines it "
        "covers in bold, like **Lines 12–40**, followed by what that part does and why. Name functions, "
        "elements "
        "and settings in `backticks`. Plain paragraphs only: no headings, no lists, no tables, no code "
        "blocks. Keep "
        "it under 600 words.",
        code);
}

// Numbers start at 1 and are written into the text so that the model can cite the line ranges
// explain_app_system asks for. The HTML is shortened before it is numbered, so a note added by the
// shortening is numbered as well.
std::string explain_app_prompt(std::string_view title, std::string_view request, std::string_view html) {
    const std::string cut = tools::truncate_with_note(html, 60000);
    std::string numbered;
    // Each line gains at least seven characters, five for the number and two spaces. The extra
    // eighth covers that when lines average 56 bytes or more with their newline; shorter lines
    // only make the string grow again.
    numbered.reserve(cut.size() + cut.size() / 8);
    std::size_t number = 1;
    std::string_view rest = cut;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        // A final newline does not produce an extra empty line: "a\nb\n" gives two lines, while
        // "a\n\nb" gives three, the middle one empty.
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        // Only the carriage return of a "\r\n" pair is removed; one at the very end of the text,
        // with no newline after it, is kept.
        if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
        numbered += fmt::format("{:>5}  {}\n", number++, line);
    }
    return fmt::format(
        "App: \"{}\", made from the request \"{}\".\n\nIts HTML, each line numbered:\n\n```\n{}```", title,
        request, numbered);
}

}  // namespace brelin::llm
