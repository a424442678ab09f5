/*
 * Checks the messages that user_message_parts and render_payload append: their number, the blocks
 * in them and the exact wording of notes and results. Each test starts with its own message list
 * and looks at the blocks afterwards, so the tests do not depend on each other.
 */
#include "core/agent/user_message.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brelin::agent {
namespace {

using llm::AnswerBlock;

// A block of another kind gives a marker instead of a null access, so it shows up as a plain
// mismatch.
std::string text(const AnswerBlock& block) {
    const auto* t = block.get_if<AnswerBlock::Text>();
    return t ? t->text : "<not text>";
}

// The first name contains double quotes, which become apostrophes because the note itself puts the
// name in double quotes; the stored name loses the spaces around it. The second name is blank, so
// that picture gets no note although it has a stored file.
TEST(UserMessageParts, PicturesComeWithTheirNotesBeforeTheText) {
    std::vector<llm::ChatMessage> messages;
    std::vector<ImageAttachment> pictures = {{"image/png", "AAA", "my \"cat\".png", " cat.png "},
                                             {"image/jpeg", "BBB", "  ", "stored.jpg"}};
    user_message_parts(messages, "look", pictures);
    ASSERT_EQ(messages.size(), 1u);
    const auto& blocks = messages[0].content;
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(text(blocks[0]),
              "(The user attached the picture \"my 'cat'.png\", shown next; look at it here, it is not a file on "
              "disk. It is also in the user's stored files as \"cat.png\": use vfile_list and vfile_read if the "
              "file itself is needed, not the shared folders.)");
    EXPECT_EQ(blocks[1], AnswerBlock::image("image/png", "AAA"));
    EXPECT_EQ(blocks[2], AnswerBlock::image("image/jpeg", "BBB")) << "no usable name: no note";
    EXPECT_EQ(text(blocks[3]), "look");
}

// Tool results travel in a User message, so the new text lands behind them as block 1 and no
// second User message is added.
TEST(UserMessageParts, JoinsTheLastMessageWhenItIsThePersons) {
    std::vector<llm::ChatMessage> messages = {
        {llm::MessageRole::User, {AnswerBlock::tool_result({"c", "Cancelled by the user.", true})}}};
    user_message_parts(messages, "again");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(text(messages[0].content[1]), "again");
}

// The main call has the bare id and the windows get a suffix counted from 1, so calls[2] belongs
// to window 2. Calls and results stand in the same order in their two messages.
TEST(RenderPayload, AnAppWithTwoWindowsGivesThreeCallsAndThreeResults) {
    std::vector<llm::ChatMessage> messages;
    ShownApp app{"Open it", "abc", "taken from task 2", "Here it is.", "Board", "<p>board</p>",
                 {{"One", "<p>1</p>"}, {"Two", "<p>2</p>"}}};
    render_payload(messages, app);
    ASSERT_EQ(messages.size(), 4u);
    auto calls = llm::tool_calls_of_blocks(messages[1].content);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].id, "toolu_abc");
    EXPECT_EQ(calls[0].name, "render_ui");
    EXPECT_EQ(calls[0].input, nlohmann::json({{"title", "Board"}, {"html", "<p>board</p>"}}));
    EXPECT_EQ(calls[2].id, "toolu_abc_split_2");
    EXPECT_EQ(calls[2].input["window"], 2);
    const auto* second = messages[2].content[1].get_if<llm::ToolResult>();
    EXPECT_EQ(second->content, "Window 1 is on screen beside it (taken from task 2).");
    EXPECT_EQ(messages[2].content[0].get_if<llm::ToolResult>()->content,
              "The interface is now on screen (taken from task 2).");
    EXPECT_EQ(text(messages[3].content[0]), "Here it is.");
}

// The program comes back trimmed, and its escaped end tag loses the backslash but keeps its upper
// case.
TEST(RenderPayload, AnOpenUiPageGoesBackAsItsProgram) {
    std::vector<llm::ChatMessage> messages;
    ShownApp app{"Open", "x", "reopened", "Done.", "Form",
                 "<body><script type=\"text/openui\" id=\"openui-src\">\n a = \"<\\/SCRIPT>\" \n</script></body>", {}};
    render_payload(messages, app);
    auto call = llm::tool_calls_of_blocks(messages[1].content).at(0);
    EXPECT_EQ(call.name, "render_openui");
    EXPECT_EQ(call.input["code"], "a = \"</SCRIPT>\"");
    // Without an end tag there is no program to take out, so the page goes back whole as HTML.
    app.html = "<script type=\"text/openui\" id=\"openui-src\">never closed";
    messages.clear();
    render_payload(messages, app);
    EXPECT_EQ(llm::tool_calls_of_blocks(messages[1].content).at(0).name, "render_ui");
}

}  // namespace
}  // namespace brelin::agent
