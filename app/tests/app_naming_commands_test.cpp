// Naming and explaining the open app against the loopback fake provider in the OpenAI-compatible wire
// format of a local model.

#include <gtest/gtest.h>

#include <condition_variable>

#include "app/desktop/desktop_shell.hpp"
#include "app/tests/app_file_fixture.hpp"
#include "app/tests/chat_stream.hpp"
#include "core/http/client.hpp"
#include "core/llm/tests/fake_provider.hpp"

namespace brelin {
namespace {

using llm::testing::FakeProvider;
using llm::testing::Reply;
using testing::AppFileApp;

// Stands in for the desktop and keeps the events it is sent, in order. The mutex lets a test read
// the list while another thread is still emitting.
class EventLog : public DesktopShell {
  public:
    void emit(std::string, std::string event, std::string payload_json) override {
        std::lock_guard lock(mutex_);
        // value() throws on a payload that is not JSON, so a badly formed event is not recorded.
        events_.emplace_back(std::move(event), parse_json_ordered(payload_json).value());
    }
    void restore_main_window() override {}
    void quit() override {}
    void set_tray_labels(std::string, std::string) override {}
    // Returns a copy made under the lock, so a caller can loop over it while more events arrive.
    std::vector<std::pair<std::string, OrderedJson>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, OrderedJson>> events_;
};

struct NamingApp {
    // The order matters: the config needs the address of the running server, and the HTTP client
    // needs the io of a started runtime. All of it is in place before a test makes its first call.
    NamingApp() {
        Config config;
        config.provider = "local";
        config.providers["local"].model = "llama3";
        config.providers["local"].base_url = server.base_url();
        app = std::make_unique<AppFileApp>(AppFileApp::Options{false, config});
        runtime = Runtime::start({.io_threads = 2, .blocking_threads = 2});
        app->state->services.runtime = runtime.get();
        app->state->services.desktop = events;
        app->state->http = *http::Client::open(http::shared_client_options(&runtime->io()));
    }
    // The runtime stops first, while the state its work may use still exists. The app goes next,
    // because its state holds a plain pointer to the runtime. Left to the member order, the
    // runtime would be destroyed before the app.
    ~NamingApp() {
        runtime->stop();
        app.reset();
    }

    // Stores an app and opens it as task 1, which is why the calls that should find an app pass
    // task 1.
    std::int64_t open(std::string html, std::string request = "a loan calculator \u2192 in euros") {
        auto id = app->store->insert_app(request, "Loan", html, "", "", "");
        app->open(1, *id);
        return *id;
    }
    IpcAnswer call(std::string name, OrderedJson args) {
        return app->call_later(std::move(name), std::move(args)).get();
    }
    // Gives the body of the single request a test expects. A second request fails the test here,
    // even where the caller checks just the text.
    Json sent() {
        auto requests = server.requests();
        EXPECT_EQ(requests.size(), 1u);
        return Json::parse(requests.back().body);
    }

    FakeProvider server;
    std::shared_ptr<EventLog> events = std::make_shared<EventLog>();
    std::unique_ptr<AppFileApp> app;
    std::unique_ptr<Runtime> runtime;
};

// Content may be a plain string or a list of parts, whose first part then holds the text. Without
// a user message the result is empty.
std::string user_text(const Json& body) {
    for (const Json& message : body["messages"])
        if (message["role"] == "user")
            return message["content"].is_string() ? message["content"].get<std::string>()
                                                  : message["content"][0]["text"].get<std::string>();
    return "";
}

TEST(SuggestAppName, SendsTheQuestionCutAtSixThousandCharactersAndCleansTheAnswer) {
    NamingApp naming;
    std::string page = "<p>";
    for (int i = 0; i < 7000; ++i) page += "\u00e9";  // two bytes each, one character
    naming.open(page);
    naming.server.on("POST", "/chat/completions",
                     testing::chat_reply({"\"Euro loan", " planner\"\nand more lines"}));
    IpcAnswer named = naming.call("suggest_app_name", {{"task", 1}});
    ASSERT_TRUE(named) << named.error();
    // These quotes are the JSON string's own. The model's quotes, the line break and the second
    // line are gone, and the two streamed pieces are joined.
    EXPECT_EQ(*named, "\"Euro loan planner\"");
    const Json body = naming.sent();
    const std::string question = user_text(body);
    const std::string head =
        "Current name: Loan\nWhat it was built for: a loan calculator \u2192 in euros\n\nStart of its "
        "code:\n";
    ASSERT_TRUE(question.starts_with(head)) << question.substr(0, 200);
    // The cut counts characters: 3 for the tag plus 5997 accented letters make 6000, which is 3 +
    // 11994 = 11997 bytes. A cut at 6000 bytes would split a letter in half.
    EXPECT_EQ(question.substr(head.size()), page.substr(0, 3 + 2 * 5997));
    EXPECT_EQ(
        body["messages"][0]["content"],
        "You name small apps. Reply with one short, descriptive name of two to four words, in the language "
        "of the request the app was built for. No quotes, no punctuation at the end, nothing else.");
}

TEST(SuggestAppName, AnAnswerThatIsMarkupGivesNoName) {
    NamingApp naming;
    naming.open("<p>x</p>");
    naming.server.on("POST", "/chat/completions", testing::chat_reply({"<b>Loan</b>"}));
    EXPECT_EQ(naming.call("suggest_app_name", {{"task", 1}}).error(), "The model did not suggest a name.");
}

TEST(SuggestAppName, NeedsAnOpenApp) {
    NamingApp naming;
    EXPECT_EQ(naming.call("suggest_app_name", {{"task", 5}}).error(), "Open or build an app first.");
    EXPECT_EQ(naming.call("explain_current_app", {{"task", 5}, {"stream", "s"}}).error(),
              "Open or build an app first.");
    // Both commands are refused before a request goes to the model.
    EXPECT_TRUE(naming.server.requests().empty());
}

TEST(ExplainCurrentApp, StreamsTheGrowingTextWithItsId) {
    NamingApp naming;
    naming.open("<html><body><p>x</p></body></html>");
    naming.server.on("POST", "/chat/completions",
                     testing::chat_reply({"The app ", "shows **Lines 1", "–3**.\n"}));
    IpcAnswer explained =
        naming.call("explain_current_app", {{"task", 1}, {"language", "  "}, {"stream", "s-1"}});
    ASSERT_TRUE(explained) << explained.error();
    // The final answer loses the trailing line break, while the last event below still has it.
    EXPECT_EQ(*explained, "\"The app shows **Lines 1–3**.\"");
    std::vector<std::string> texts;
    for (const auto& [name, payload] : naming.events->events()) {
        ASSERT_EQ(name, "explain://text");
        EXPECT_EQ(payload["id"], "s-1");
        EXPECT_FALSE(payload.contains("task"));
        // Each event carries the whole text so far, not just the new piece, so a listener can
        // replace what it shows.
        texts.push_back(payload["text"]);
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"The app ", "The app shows **Lines 1",
                                               "The app shows **Lines 1–3**.\n"}));
    const Json body = naming.sent();
    // The language of two spaces counts as none given, and the prompt falls back to "en".
    EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("\"en\""), std::string::npos);
    EXPECT_NE(user_text(body).find("<p>x</p>"), std::string::npos);
}

}  // namespace
}  // namespace brelin
