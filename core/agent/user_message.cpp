/*
 * Builds conversation messages from a person's request and from apps shown without the model.
 * user_message_parts turns pictures and text into blocks and joins them to a trailing User message
 * or starts a new one. render_payload uses it for the request, then adds the calls, their results
 * and the closing text. main_call decides whether a page goes back as an OpenUI program or as
 * HTML.
 */
#include "core/agent/user_message.hpp"

#include <cctype>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/unicode.hpp"

namespace brelin::agent {
namespace {

// main_call looks for exactly this text, so a script tag with other attributes, order or spacing
// is treated as plain HTML.
constexpr std::string_view kOpenuiOpening = R"(<script type="text/openui" id="openui-src">)";
constexpr std::string_view kScriptEnd = "</script>";

std::string quotes_to_apostrophes(std::string_view text) {
    std::string out(trim_white(text));
    std::ranges::replace(out, '"', '\'');
    return out;
}

// The caller must have checked that `name` holds a value, since it is dereferenced here. A missing
// or blank stored name just leaves out the part about the stored files.
std::string picture_note(const ImageAttachment& picture) {
    std::string note = "(The user attached the picture \"" + quotes_to_apostrophes(*picture.name) +
                       "\", shown next; look at it here, it is not a file on disk.";
    if (picture.stored && !trim_white(*picture.stored).empty())
        note += " It is also in the user's stored files as \"" + quotes_to_apostrophes(*picture.stored) +
                "\": use vfile_list and vfile_read if the file itself is needed, not the shared folders.";
    return note + ")";
}

// Every "<\/script", in any letter case, turned back into "</script".
std::string unescape_script_ends(std::string_view code) {
    constexpr std::string_view kEscaped = "<\\/script";
    std::string out;
    out.reserve(code.size());
    std::size_t at = 0;
    while (at < code.size()) {
        // The length is tested first, so that std::equal cannot run past the end of `code`.
        const bool match = code.size() - at >= kEscaped.size() &&
                           std::equal(kEscaped.begin(), kEscaped.end(), code.begin() + at, [](char a, char b) {
                               return std::tolower(static_cast<unsigned char>(a)) ==
                                      std::tolower(static_cast<unsigned char>(b));
                           });
        if (match) {
            out += "</";
            // For "<\/SCRIPT>" the first three characters are replaced and "SCRIPT" is copied;
            // `at` moves on by 9, and the ">" follows as an ordinary character.
            out.append(code.substr(at + 3, 6));  // "script" as written
            at += kEscaped.size();
        } else {
            out += code[at++];
        }
    }
    return out;
}

llm::ToolCall main_call(const ShownApp& app, std::string id) {
    const std::size_t open = app.html.find(kOpenuiOpening);
    if (open != std::string::npos) {
        const std::size_t code_at = open + kOpenuiOpening.size();
        // End tags inside the program that carry the backslash do not match here, so the search
        // runs on to the one that closes the script.
        const std::size_t end = app.html.find(kScriptEnd, code_at);
        if (end != std::string::npos) {
            std::string_view code = trim_white(std::string_view(app.html).substr(code_at, end - code_at));
            return {std::move(id), "render_openui",
                    nlohmann::json{{"title", app.title}, {"code", unescape_script_ends(code)}}};
        }
    }
    return {std::move(id), "render_ui", nlohmann::json{{"title", app.title}, {"html", app.html}}};
}

}  // namespace

void user_message_parts(std::vector<llm::ChatMessage>& messages, std::string text,
                        std::span<const ImageAttachment> pictures) {
    std::vector<llm::AnswerBlock> blocks;
    for (const ImageAttachment& picture : pictures) {
        if (picture.name && !trim_white(*picture.name).empty())
            blocks.push_back(llm::AnswerBlock::text(picture_note(picture)));
        blocks.push_back(llm::AnswerBlock::image(picture.media_type, picture.data));
    }
    blocks.push_back(llm::AnswerBlock::text(std::move(text)));
    // Joining keeps two User messages from following each other. The last one may hold tool
    // results, and the new blocks then come after them.
    if (!messages.empty() && messages.back().role == llm::MessageRole::User) {
        auto& content = messages.back().content;
        content.insert(content.end(), std::make_move_iterator(blocks.begin()),
                       std::make_move_iterator(blocks.end()));
        return;
    }
    messages.push_back({llm::MessageRole::User, std::move(blocks)});
}

void render_payload(std::vector<llm::ChatMessage>& messages, const ShownApp& app) {
    // When the last message is already a User message, the request joins it and just three new
    // messages follow.
    user_message_parts(messages, app.request);
    const std::string id = "toolu_" + app.id_stem;
    llm::ChatMessage calls{llm::MessageRole::Assistant, {}};
    llm::ChatMessage results{llm::MessageRole::User, {}};
    calls.content.push_back(llm::AnswerBlock::tool_call(main_call(app, id)));
    results.content.push_back(llm::AnswerBlock::tool_result(
        {id, "The interface is now on screen (" + app.origin + ").", false}));
    // `n` is the number the model sees, in the id, the input and the result text, so windows[0]
    // becomes window 1 with "_split_1".
    for (std::size_t n = 1; n <= app.windows.size(); ++n) {
        const ShownApp::Window& window = app.windows[n - 1];
        const std::string split_id = id + "_split_" + std::to_string(n);
        calls.content.push_back(llm::AnswerBlock::tool_call(
            {split_id, "split_ui", nlohmann::json{{"title", window.title}, {"html", window.html}, {"window", n}}}));
        results.content.push_back(llm::AnswerBlock::tool_result(
            {split_id, "Window " + std::to_string(n) + " is on screen beside it (" + app.origin + ").", false}));
    }
    // The results refer to the calls by id, so the message with the calls has to come first.
    messages.push_back(std::move(calls));
    messages.push_back(std::move(results));
    messages.push_back({llm::MessageRole::Assistant, {llm::AnswerBlock::text(app.closing)}});
}

}  // namespace brelin::agent
