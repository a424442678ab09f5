// The chat about what is on screen through the real IPC entry, against the loopback fake provider in the
// OpenAI-compatible wire format of a local model: what the model is asked, the history it keeps, and
// changes to the history made while the model answers.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tests/app_file_fixture.hpp"
#include "app/tests/chat_stream.hpp"
#include "app/tests/swapping_privacy.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Gate;
using llm::testing::Reply;
using testing::Answer;
using testing::AppFileApp;
using testing::message_text;

// The history as stored: a compact list, oldest first.
std::string turns_text(const std::vector<std::pair<std::string, std::string>>& turns) {
    // Starting from an array rather than a null value makes an empty history read "[]", the same
    // text that chat_clear leaves in the store.
    OrderedJson list = OrderedJson::array();
    for (const auto& [question, answer] : turns)
        list.push_back(OrderedJson{{"question", question}, {"answer", answer}});
    return to_json_text(list);
}

// The app, the fake model and the runtime are wired together here, and the order matters. The
// model comes first because the settings need its address, then the app, then the runtime, whose
// io the app's HTTP client is built on.
struct ChatApp {
    explicit ChatApp(bool server_library = false) {
        Config config;
        // The local provider is pointed at the loopback fake, so each question asked in these
        // tests ends up in model.requests().
        config.provider = "local";
        config.providers["local"].model = "llama3";
        config.providers["local"].base_url = model.base_url();
        app = std::make_unique<AppFileApp>(AppFileApp::Options{server_library, config});
        runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
        app->state->services.runtime = runtime.get();
        app->state->http = *http::Client::open(http::shared_client_options(&runtime->io()));
    }
    // The runtime is stopped first so that no work still runs on the app while it is torn down.
    // The app is then destroyed by hand: members go in reverse order of declaration, so the
    // runtime would otherwise be destroyed before the app that holds a plain pointer to it.
    ~ChatApp() {
        runtime->stop();
        app.reset();
    }

    // Returns before the model has answered, so a test can act in between. The screen argument is
    // left out entirely when null. Task 1 is the same task the page test opens its app in.
    std::future<IpcAnswer> ask_later(std::string question, OrderedJson screen = nullptr) {
        OrderedJson args = {{"task", 1}, {"question", std::move(question)}};
        if (!screen.is_null()) args["screen"] = std::move(screen);
        return app->call_later("chat_ask", std::move(args));
    }
    IpcAnswer ask(std::string question, OrderedJson screen = nullptr) {
        return ask_later(std::move(question), std::move(screen)).get();
    }
    Answer call(std::string name, OrderedJson args = OrderedJson::object()) {
        return app->call_with_token(std::move(name), std::move(args));
    }
    // Reads and writes the history under its key in the store, past the commands, so a test can
    // plant text that no command would write and see exactly what was kept.
    std::optional<std::string> stored() { return app->store->meta_get("chat"); }
    void store_history(const std::string& text) { app->store->meta_set("chat", text); }
    // The messages of the last request to the model, as (role, text).
    std::vector<std::pair<std::string, std::string>> sent() {
        std::vector<std::pair<std::string, std::string>> out;
        auto requests = model.requests();
        // Without this, back() on an empty list would be undefined behaviour when a test looks
        // before anything was sent.
        if (requests.empty()) return out;
        const Json body = Json::parse(requests.back().body);
        for (const Json& message : body["messages"])
            out.emplace_back(message["role"].get<std::string>(), message_text(message));
        return out;
    }

    // Declared first so that it is built before the constructor asks for its address and destroyed
    // after everything that calls it.
    FakeProvider model;
    std::unique_ptr<AppFileApp> app;
    std::unique_ptr<Runtime> runtime;
};

// One earlier turn makes four messages: the system text, the old question, the old answer and the
// new question. What is kept is the question as typed, without the note about the screen that the
// model received with it.
TEST(ChatAsk, TheQuestionGoesWithTheHistoryAndTheAnswerIsKept) {
    ChatApp chat;
    chat.store_history(turns_text({{"What is it?", "A clock."}}));
    chat.model.on("POST", "/chat/completions", testing::chat_reply({"It ticks."}));
    IpcAnswer answered = chat.ask("Does it tick?");
    ASSERT_TRUE(answered) << answered.error();
    // The answer is JSON text, so the quotes are part of the expected value.
    EXPECT_EQ(*answered, R"("It ticks.")");
    const auto sent = chat.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].first, "system");
    EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"user", "What is it?"}));
    EXPECT_EQ(sent[2], (std::pair<std::string, std::string>{"assistant", "A clock."}));
    // Without an app on screen the model is told so, with two line feeds before the question.
    EXPECT_EQ(sent[3], (std::pair<std::string, std::string>{
                           "user", "No app is on screen.\n\nQuestion: Does it tick?"}));
    EXPECT_EQ(chat.stored(), turns_text({{"What is it?", "A clock."}, {"Does it tick?", "It ticks."}}));
    EXPECT_EQ(chat.call("chat_load").json(),
              parse_json_ordered(turns_text({{"What is it?", "A clock."}, {"Does it tick?", "It ticks."}}))
                  .value());
}

TEST(ChatAsk, TheHistoryKeepsTheNewest100Turns) {
    ChatApp chat;
    std::vector<std::pair<std::string, std::string>> turns;
    // With q0 to q99 the history is exactly full, so one more turn must push out q0 and leave q1
    // to q99 followed by the new one.
    for (int i = 0; i < 100; ++i) turns.emplace_back("q" + std::to_string(i), "a" + std::to_string(i));
    chat.store_history(turns_text(turns));
    chat.model.on("POST", "/chat/completions", testing::chat_reply({"new answer"}));
    ASSERT_TRUE(chat.ask("new question"));
    turns.erase(turns.begin());
    turns.emplace_back("new question", "new answer");
    EXPECT_EQ(chat.stored(), turns_text(turns));
}

TEST(ChatAsk, AHistoryThatIsNotAListOfTurnsReadsAsEmptyAndIsReplaced) {
    // Broken JSON, an object instead of a list, a turn without an answer and a turn whose answer
    // is a number. One bad turn is enough for the whole list to read as empty.
    for (const char* stored : {"not json", R"({"question":"q","answer":"a"})", R"([{"question":"q"}])",
                               R"([{"question":"q","answer":2}])"}) {
        SCOPED_TRACE(stored);
        ChatApp chat;
        chat.store_history(stored);
        EXPECT_EQ(to_json_text(chat.call("chat_load").json()), "[]");
        chat.model.on("POST", "/chat/completions", testing::chat_reply({"yes"}));
        ASSERT_TRUE(chat.ask("is it empty?"));
        // Two messages, the system text and the question, show that nothing of the unreadable
        // history reached the model.
        EXPECT_EQ(chat.sent().size(), 2u);
        EXPECT_EQ(chat.stored(), turns_text({{"is it empty?", "yes"}}));
    }
}

TEST(ChatAsk, TheAppOnScreenGoesWithItsTitleRequestAndPageCutAt60000Bytes) {
    ChatApp chat;
    std::string html = "<!doctype html><p>";
    // The 18 bytes of markup are filled up to 70000, so a cut at 60000 leaves out 10000, the
    // number the note must name.
    html.resize(70000, 'x');
    const std::int64_t id = *chat.app->store->insert_app("a loan calculator", "Loan", html, "", "", "");
    chat.app->open(1, id);
    // The page is known by the id returned here; the question must carry that id for the app to
    // count as on screen.
    const std::string page = chat.app->screen->register_widget_page(1, html);
    chat.model.on("POST", "/chat/completions", testing::chat_reply({"It lends."}));
    ASSERT_TRUE(chat.ask("What does it do?", {{"kind", "widget"}, {"id", page}, {"title", "Loan"}}));
    const std::string cut = tools::truncate_with_note(html, 60000);
    // The expected text is made with the same helper the limit is described by, so these two
    // checks pin what the helper does: the first 60000 bytes unchanged, then the note on a line of
    // its own.
    ASSERT_EQ(cut.substr(0, 60000), html.substr(0, 60000));
    ASSERT_EQ(cut.substr(60000), "\n…[truncated 10000 bytes]");
    EXPECT_EQ(
        chat.sent().back().second,
        "The app on screen is \"Loan\", made from the request \"a loan calculator\". Its HTML:\n\n```html\n" +
            cut + "\n```\n\nQuestion: What does it do?");
    // A page that is no longer registered counts as nothing on screen.
    ASSERT_TRUE(chat.ask("And now?", {{"kind", "widget"}, {"id", "gone"}, {"title", "Loan"}}));
    EXPECT_EQ(chat.sent().back().second, "No app is on screen.\n\nQuestion: And now?");
}

TEST(ChatAsk, AFailedCallLeavesTheHistoryAsItWas) {
    ChatApp chat;
    chat.store_history(turns_text({{"q", "a"}}));
    // The provider's own message must reach the person, and the failed question must not be stored
    // as a turn without an answer.
    chat.model.on("POST", "/chat/completions", Reply::json(500, R"({"error":{"message":"overloaded"}})"));
    IpcAnswer failed = chat.ask("again?");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("overloaded"), std::string::npos) << failed.error();
    EXPECT_EQ(chat.stored(), turns_text({{"q", "a"}}));
}

// An answer without words is no answer: the person is told, nothing is kept, and an empty answer kept by an
// earlier version never goes to the model again.
TEST(ChatAsk, AnEmptyAnswerIsSaidAndNeitherKeptNorSentAgain) {
    ChatApp chat;
    chat.store_history(turns_text({{"first?", ""}, {"q", "a"}}));
    // The reply arrives in two pieces that hold only white space, which counts as no answer even
    // though the text is not empty.
    chat.model.on("POST", "/chat/completions", testing::chat_reply({" ", "\n"}));
    IpcAnswer empty = chat.ask("anything?");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error(), "The model gave no answer. Ask again, or put the question another way.");
    EXPECT_EQ(chat.stored(), turns_text({{"first?", ""}, {"q", "a"}}));
    const auto sent = chat.sent();
    // Four messages, not six: the turn with the empty answer is skipped together with its
    // question, though it stays in the stored history.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[1], (std::pair<std::string, std::string>{"user", "q"}));
    EXPECT_EQ(sent[2], (std::pair<std::string, std::string>{"assistant", "a"}));
}

TEST(ChatAsk, AServerWithChatOffIsNotAsked) {
    ChatApp chat(true);
    chat.app->sign_in(Role::Administrator);
    EXPECT_EQ(chat.ask("hello?").error(), "Ask a question is turned off on this server.");
    EXPECT_TRUE(chat.model.requests().empty());
    // The setting is switched on in the running server and the very next question goes through, so
    // the earlier refusal is not remembered.
    chat.app->server->announced.chat = true;
    chat.model.on("POST", "/chat/completions", testing::chat_reply({"hi"}));
    EXPECT_TRUE(chat.ask("hello?"));
}

// Masking covers the old turns as well as the new question, and "Ada" must not appear anywhere in
// the request body. The model's [NAME_1] is turned back into Ada before the answer is returned and
// stored, so the history on disk holds the real words.
TEST(ChatAsk, WithPrivacyOnEveryTextIsMaskedAndTheAnswerRevealed) {
    ChatApp chat;
    testing::InstalledPrivacy privacy(chat.app->state->services);
    chat.store_history(turns_text({{"Who is Ada?", "Ada is a friend."}}));
    chat.model.on("POST", "/chat/completions", testing::chat_reply({"[NAME_1] wrote it."}));
    IpcAnswer answered = chat.ask("Did Ada write it?");
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, R"("Ada wrote it.")");
    EXPECT_EQ(chat.model.requests().back().body.find("Ada"), std::string::npos);
    EXPECT_EQ(chat.sent()[1].second, "Who is [NAME_1]?");
    const auto logged = privacy.service->logged();
    // One call to the model makes one log entry, holding the newest message in its masked form
    // rather than the whole conversation.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].purpose, "chat");
    EXPECT_EQ(logged[0].text, "No app is on screen.\n\nQuestion: Did [NAME_1] write it?");
    EXPECT_EQ(chat.stored(),
              turns_text({{"Who is Ada?", "Ada is a friend."}, {"Did Ada write it?", "Ada wrote it."}}));
}

// Turns have no id, so question and answer together name one. Of the equal turns at positions 0
// and 2 the one at 2 goes, leaving q, x, z; removing the older would leave x, q, z.
TEST(ChatDelete, TheNewerOfTwoEqualTurnsGoesAndAnUnknownTurnChangesNothing) {
    ChatApp chat;
    chat.store_history(turns_text({{"q", "a"}, {"x", "y"}, {"q", "a"}, {"z", "w"}}));
    Answer deleted = chat.call("chat_delete", {{"question", "q"}, {"answer", "a"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_EQ(*deleted.answer, "null");
    EXPECT_EQ(chat.stored(), turns_text({{"q", "a"}, {"x", "y"}, {"z", "w"}}));
    // The question matches a stored turn but the answer does not, so nothing is removed and the
    // command still succeeds.
    Answer none = chat.call("chat_delete", {{"question", "q"}, {"answer", "other"}});
    EXPECT_EQ(*none.answer, "null");
    EXPECT_EQ(chat.stored(), turns_text({{"q", "a"}, {"x", "y"}, {"z", "w"}}));
    ASSERT_TRUE(chat.call("chat_clear").ok());
    EXPECT_EQ(chat.stored(), "[]");
    EXPECT_EQ(chat.app->call("chat_load", R"({"token":"wrong"})").error(), "unauthorized");
}

// The model answers only when the test lets it: what changed meanwhile stays changed.
TEST(ChatHistory, ADeleteAndAClearMadeWhileTheModelAnswersStayDone) {
    for (const std::string change : {"delete", "clear"}) {
        SCOPED_TRACE(change);
        ChatApp chat;
        chat.store_history(turns_text({{"q1", "a1"}, {"q2", "a2"}}));
        auto gate = std::make_shared<Gate>();
        chat.model.on("POST", "/chat/completions", testing::chat_reply({"late answer"}).hold_at(0, gate));
        std::future<IpcAnswer> asked = chat.ask_later("slow question");
        // Waits until the request has reached the model, so the change below is certain to fall
        // between asking and answering. Without it the change could come before the question was
        // sent, and the test would prove nothing.
        gate->wait_reached();
        if (change == "delete")
            ASSERT_TRUE(chat.call("chat_delete", {{"question", "q1"}, {"answer", "a1"}}).ok());
        else
            ASSERT_TRUE(chat.call("chat_clear").ok());
        gate->open();
        // Waiting for the answer comes before reading the store, since the new turn is written
        // only once the model has finished. Had it been added to a copy of the history taken at
        // the start, q1 would return after the delete and both old turns after the clear.
        ASSERT_TRUE(asked.get());
        if (change == "delete")
            EXPECT_EQ(chat.stored(), turns_text({{"q2", "a2"}, {"slow question", "late answer"}}));
        else
            EXPECT_EQ(chat.stored(), turns_text({{"slow question", "late answer"}}));
    }
}

}  // namespace
}  // namespace brelin
