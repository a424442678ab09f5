// The main window's web process ends, in the real program under the test display. Every frame of the window
// shares that one process.
//   - An app hangs it: with two tasks, the app parked in the rail falls into an endless loop while the person
//     works with the app in front, and the whole window freezes; the program ends the process and brings the
//     page back. The app in front comes back working, the parked app that looped comes back stopped and is
//     not opened again by itself: the window does not freeze a second time.
//   - It crashes (killed): the task in front comes back with its extra window and its conversation, which the
//     next request goes on with.
//
// Screenshots of each step go to BRELIN_ROAD_SHOTS, else "road-shots" in the working folder (not committed).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "core/json.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_screen.hpp"

namespace brelin {
namespace {

using namespace testing;

constexpr Colour kGreen{0x13, 0xa8, 0x5b};
constexpr Colour kOrange{0xe0, 0x70, 0x1a};
constexpr Colour kPurple{0x8e, 0x24, 0xaa};

const nlohmann::json kUsage = {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"total_tokens", 1020}};

std::string page_of(const char* title, const char* colour, const char* script) {
    return std::string("<!doctype html><html><head><title>") + title +
           "</title></head><body style=\"margin:0;height:100vh;background:" + colour +
           "\"><h1 style=\"margin:0;padding:40px;color:#fff;font:600 28px sans-serif\">" + title +
           "</h1><script>" + script + "</script></body></html>";
}

// The counter loops for ever once another frame of the window tells it to; the tip calculator tells every
// frame of the window so two seconds after it has loaded, so the loop starts while the counter is parked and
// the tip calculator is in front, and would start again if the counter were opened again.
const std::string kCounter = page_of(
    "Counter", "#e0701a", "addEventListener('message', (e) => { if (e.data === 'go') for (;;) {} });");
const std::string kTips = page_of("Tips", "#13a85b",
                                  "setTimeout(() => { for (let i = 0; i < parent.length; i++) "
                                  "parent[i].postMessage('go', '*'); }, 2000);");

// The clock, for a window beside the app.
const std::string kClock = page_of("Clock", "#8e24aa", "");

// The texts of the user messages of a model request, in order.
std::vector<std::string> user_texts(const Json& body) {
    std::vector<std::string> out;
    if (!body.is_object() || !body.contains("messages")) return out;
    for (const Json& m : body["messages"])
        if (m.is_object() && m.value("role", "") == "user")
            out.push_back(to_json_text(m.value("content", Json())));
    return out;
}

// The fake model: the app each request asks for, the clock in window 1 when asked for one beside the app,
// and a sentence for anything else; each request is kept.
class FakeModel {
  public:
    int port() const { return model_.port(); }
    std::vector<Json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    std::string answer(const Json& body, int) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(body);
        }
        if (testing::last_role(body) == "tool")
            return testing::chat_stream({Json{{"content", "Your app is ready."}}}, "stop", "hang-model",
                                        kUsage);
        const std::vector<std::string> users = user_texts(body);
        const std::string last_user = users.empty() ? "" : users.back();
        if (last_user.find("counter") != std::string::npos)
            return testing::render_call_stream("Counter", kCounter, "hang-model", kUsage);
        if (last_user.find("tip calculator") != std::string::npos)
            return testing::render_call_stream("Tips", kTips, "hang-model", kUsage);
        if (last_user.find("clock") != std::string::npos)
            return testing::tool_call_stream(
                "split_ui", {{"title", "Clock"}, {"html", kClock}, {"window", 1}}, "hang-model", kUsage);
        return testing::chat_stream({Json{{"content", "Noted."}}}, "stop", "hang-model", kUsage);
    }

    std::mutex mutex_;
    std::vector<Json> requests_;
    // Last: it answers on its own threads from the moment it is made.
    testing::LoopbackModel model_{"hang-model", [this](const Json& body, int n) { return answer(body, n); }};
};

class EndedPage : public ProgramScreen {
  protected:
    void SetUp() override {
        ProgramScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::ofstream(home / "config.toml")
            << "provider = \"custom\"\nmultitask = true\n\n[providers.custom]\nname = \"Hang\"\n"
            << "base_url = \"http://127.0.0.1:" << model.port() << "/v1\"\nmodel = \"hang-model\"\n";
    }

    FakeModel model;
};

TEST_F(EndedPage, AParkedAppThatLoopsIsTheOneStoppedAndTheAppInFrontComesBack) {
    Window window = 0;
    auto program = start_and_ask(window, "a counter");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(shows(kOrange, "hang-1-counter")) << "the counter never showed";
    // A new task parks the counter in the rail; the tip calculator comes in front and sets the counter off.
    std::this_thread::sleep_for(1s);
    ASSERT_EQ(std::system("xdotool key ctrl+n"), 0);
    std::this_thread::sleep_for(1s);
    type_request("a tip calculator");
    ASSERT_TRUE(shows(kGreen, "hang-2-tips")) << "the tip calculator never showed";

    // The window freezes; keys make the engine ask whether the page still answers, and the program ends the
    // web process that does not.
    const std::set<pid_t> before = web_processes_of(program->pid());
    ASSERT_FALSE(before.empty());
    const auto replaced = [&] {
        const auto now = web_processes_of(program->pid());
        return std::any_of(now.begin(), now.end(), [&](pid_t pid) { return !before.contains(pid); });
    };
    ASSERT_TRUE(wait_for(
        [&] {
            if (replaced()) return true;
            std::system("xdotool key shift");
            std::this_thread::sleep_for(500ms);
            return false;
        },
        90s))
        << "the frozen page's web process was never ended";

    // The page comes back with the tip calculator in front, working.
    ASSERT_TRUE(shows(kGreen, "hang-3-back")) << "the app in front did not come back";
    // The counter is not opened again: the tip calculator sets off every frame once more, and the window
    // keeps answering; its web process stays.
    const std::set<pid_t> after = web_processes_of(program->pid());
    for (int i = 0; i < 40; ++i) {
        std::system("xdotool key shift");
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(web_processes_of(program->pid()), after) << "the window froze again";
    GdkPixbuf* last = shot("hang-4-still-answering");
    EXPECT_GT(pixels_of(last, kGreen), 100'000u);
    EXPECT_LT(pixels_of(last, kOrange), 20'000u) << "the counter is shown again";
    if (last) g_object_unref(last);

    display->close(window);
    EXPECT_EQ(program->wait_exit(), 0);
    std::printf("screenshots: %s\n", shots.c_str());
}

TEST_F(EndedPage, AfterACrashTheTaskInFrontComesBackWithItsExtraWindowAndItsConversation) {
    Window window = 0;
    auto program = start_and_ask(window, "a tip calculator");
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(shows(kGreen, "crash-1-tips")) << "the tip calculator never showed";
    type_request("a clock beside it");
    const auto both = [&](const char* name) {
        return wait_for(
            [&] {
                GdkPixbuf* picture = shot(name);
                const bool seen = pixels_of(picture, kGreen) > 50'000 && pixels_of(picture, kPurple) > 50'000;
                if (picture) g_object_unref(picture);
                return seen;
            },
            90s);
    };
    ASSERT_TRUE(both("crash-2-clock")) << "the clock never showed beside the app";
    // The turn's end saves the app and the rail; then the web process is killed.
    std::this_thread::sleep_for(2s);
    const std::set<pid_t> before = web_processes_of(program->pid());
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before) ::kill(pid, SIGKILL);
    ASSERT_TRUE(wait_for([&] {
        const auto now = web_processes_of(program->pid());
        return std::any_of(now.begin(), now.end(), [&](pid_t pid) { return !before.contains(pid); });
    })) << "no web process took the killed one's place";

    // The old picture may stay until the page is drawn again: first its loss, then both windows once more.
    wait_for(
        [&] {
            GdkPixbuf* picture = shot("crash-3-lost");
            const bool lost = pixels_of(picture, kGreen) < 50'000 || pixels_of(picture, kPurple) < 50'000;
            if (picture) g_object_unref(picture);
            return lost;
        },
        20s);
    EXPECT_TRUE(both("crash-3-back")) << "the app and its extra window did not both come back";
    std::this_thread::sleep_for(3s);

    // The next request goes on with the conversation: the model is sent both earlier requests.
    const std::size_t asked = model.requests().size();
    click_into(window, 0.95);
    type_request("thanks");
    ASSERT_TRUE(wait_for([&] { return model.requests().size() > asked; }, 60s)) << "the request never came";
    std::string all;
    for (const std::string& text : user_texts(model.requests()[asked])) all += text + "\n";
    EXPECT_NE(all.find("a tip calculator"), std::string::npos) << all;
    EXPECT_NE(all.find("a clock beside it"), std::string::npos) << all;
    EXPECT_NE(all.find("thanks"), std::string::npos) << all;
    std::this_thread::sleep_for(2s);
    g_object_unref(shot("crash-4-went-on"));

    display->close(window);
    EXPECT_EQ(program->wait_exit(), 0);
    std::printf("screenshots: %s\n", shots.c_str());
}

}  // namespace
}  // namespace brelin
