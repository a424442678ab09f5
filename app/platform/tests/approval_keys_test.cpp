// A card's keys work wherever the keyboard was: in the real program under a screen of its own, the loopback
// model opens a page in the in-app browser, the person clicks into that page and types there, and the model
// then asks to read a file. The approval card comes up over the browser; Escape denies it and Enter allows
// it, pressed through the X server as the person presses them, without a click on the card first.
//
// Screenshots of each step go to BRELIN_ROAD_SHOTS, else "road-shots" in the working folder (not committed).
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "core/json.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_screen.hpp"

namespace brelin {
namespace {

using namespace testing;

constexpr Colour kOrange{0xe0, 0x7b, 0x10};

// The page the browser opens: all orange, with a text box that takes the keyboard once the person clicks
// anywhere, and that reports each key it hears to the server.
constexpr std::string_view kPage = R"page(<!doctype html><title>Keys</title>
<body style="margin:0;height:100vh;background:#e07b10" onclick="document.getElementById('box').focus()">
<input id="box" style="margin:40px;font-size:24px">
<script>
document.getElementById('box').addEventListener('keydown', (e) => { fetch('/typed?key=' + encodeURIComponent(e.key)); });
</script></body>)page";

// A stream with one tool call of the model.
std::string tool_call(const std::string& id, const std::string& name, const Json& args) {
    const Json call = {
        {"tool_calls", Json::array({{{"index", 0},
                                     {"id", id},
                                     {"type", "function"},
                                     {"function", {{"name", name}, {"arguments", args.dump()}}}}})}};
    return chat_stream({Json{{"role", "assistant"}, {"content", ""}}, call}, "tool_calls", "keys-model");
}

class ApprovalKeys : public ProgramScreen {
  protected:
    void SetUp() override {
        ProgramScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        web.Get("/page", [this](const httplib::Request&, httplib::Response& r) {
            ++page_loads;
            r.set_content(std::string(kPage), "text/html");
        });
        web.Get("/typed", [this](const httplib::Request& q, httplib::Response& r) {
            std::lock_guard lock(mutex);
            typed.push_back(q.get_param_value("key"));
            r.set_content("ok", "text/plain");
        });
        web.set_tcp_nodelay(true);  // an answer is not held back for the client's delayed ACK
        web_port = web.bind_to_any_port("127.0.0.1");
        serving = std::thread([this] { web.listen_after_bind(); });
        write_config(model.port(), "keys-model");
        std::ofstream(home / "keys.txt") << "keys-reached-the-card";
    }
    void TearDown() override {
        ask_to_run = true;
        web.stop();
        if (serving.joinable()) serving.join();
        ProgramScreen::TearDown();
    }

    // The model: open the page; once the test says so, read a file; then end the turn. The answer the
    // file's call got back is kept.
    std::string answer(const Json& body) {
        const Json& messages =
            body.is_object() && body.contains("messages") ? body["messages"] : Json::array();
        const Json last = messages.empty() ? Json() : messages.back();
        const std::string answered = last.is_object() ? last.value("tool_call_id", "") : "";
        if (answered == "call_open") {
            while (!ask_to_run) std::this_thread::sleep_for(20ms);
            return tool_call("call_run", "read_file", {{"path", (home / "keys.txt").string()}});
        }
        if (answered == "call_run") {
            std::lock_guard lock(mutex);
            file_answer = to_json_text(last.value("content", Json()));
            return chat_stream({Json{{"content", "Done."}}}, "stop", "keys-model");
        }
        return tool_call("call_open", "open_url",
                         {{"url", "http://127.0.0.1:" + std::to_string(web_port) + "/page"}});
    }
    std::string the_file_answer() {
        std::lock_guard lock(mutex);
        return file_answer;
    }
    bool heard(const std::string& key) {
        std::lock_guard lock(mutex);
        return std::ranges::find(typed, key) != typed.end();
    }

    // Presses a key until `done`: a card takes keys only once it has been up a moment, and nothing here
    // knows when it came up but what follows.
    bool press_until(const char* key, const std::function<bool()>& done) {
        const std::string press = std::string("xdotool key ") + key;
        for (int i = 0; i < 40; ++i) {
            if (done()) return true;
            if (std::system(press.c_str()) != 0) return false;
            if (wait_for(done, 1500ms)) return true;
        }
        return false;
    }

    httplib::Server web;
    int web_port = 0;
    std::thread serving;
    std::atomic<int> page_loads{0};
    std::atomic<bool> ask_to_run{false};
    std::mutex mutex;
    std::vector<std::string> typed;
    std::string file_answer;
    // Last: it answers on its own threads from the moment it is made.
    LoopbackModel model{"keys-model", [this](const Json& body, int) { return answer(body); }};
};

TEST_F(ApprovalKeys, EscapeAndEnterReachTheCardWhileTheBrowserHadTheKeyboard) {
    struct Case {
        const char* key;
        const char* shown_as;
        const char* answer;  // what the model hears back for the file
    } cases[] = {
        {"Escape", "escape", "The user denied this action."},
        {"Return", "enter", "keys-reached-the-card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ask_to_run = false;
        page_loads = 0;
        {
            std::lock_guard lock(mutex);
            typed.clear();
            file_answer.clear();
        }
        const int before = model.requests();
        Window window = 0;
        auto program = start_and_ask(window, "open the keys page");
        ASSERT_FALSE(HasFailure());

        // The first card (open a web page) comes up while the message box has the keyboard.
        ASSERT_TRUE(wait_for([&] { return model.requests() > before; }));
        ASSERT_TRUE(press_until("Return", [&] { return page_loads > 0; })) << "the page was never opened";
        ASSERT_TRUE(shows(kOrange, (std::string("keys-1-browser-") + c.shown_as).c_str()));

        // The person clicks into the page and types: the browser view holds the keyboard.
        click_into(window, 0.5);
        ASSERT_TRUE(press_until("x", [&] { return heard("x"); })) << "the browser never had the keyboard";

        // The model asks to read a file: its card comes up over the browser, and the key the person presses
        // next answers it.
        ask_to_run = true;
        ASSERT_TRUE(wait_for([&] {
            const auto timings = model.timings();
            return timings.size() >= static_cast<std::size_t>(before + 2) && timings[before + 1].last_byte;
        }));
        std::this_thread::sleep_for(1s);
        g_object_unref(shot((std::string("keys-2-card-") + c.shown_as).c_str()));
        EXPECT_TRUE(press_until(c.key, [&] { return !the_file_answer().empty(); }))
            << c.key << " never reached the card";
        EXPECT_NE(the_file_answer().find(c.answer), std::string::npos) << the_file_answer();
        std::this_thread::sleep_for(500ms);
        g_object_unref(shot((std::string("keys-3-after-") + c.shown_as).c_str()));

        display->close(window);
        EXPECT_EQ(program->wait_exit(), 0);
    }
}

}  // namespace
}  // namespace brelin
