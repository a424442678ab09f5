// The whole request road in the real program under the test display: a model of the OpenAI-compatible kind,
// set up in the settings file and served by a loopback fake, answers a request typed into the message box
// (keys through the X server, as a person's) with a render_ui call; the thinking state shows while it works,
// then the app in its frame, and the library keeps it. After a restart the same request reopens the saved app
// without a model call, and a second request refining it saves version 2.
//
// The program runs with "--log-requests": the first request's model call is found in the requests folder.
//
// Screenshots of each step go to BRELIN_ROAD_SHOTS, else "road-shots" in the working folder (not committed).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "base/ids.hpp"
#include "core/json.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_screen.hpp"

namespace brelin {
namespace {

using namespace testing;

constexpr const char* kRequest = "a tip calculator";
constexpr const char* kRefinement = "make it blue";

// Each page fills its frame with one colour that nothing else on the screen uses, so the screenshot shows
// whether the app is in view.
constexpr Colour kGreen{0x13, 0xa8, 0x5b};
constexpr Colour kBlue{0x21, 0x50, 0xd8};

std::string page_of(const char* title, const char* colour) {
    return std::string("<!doctype html><html><head><title>") + title +
           "</title></head><body style=\"margin:0;height:100vh;background:" + colour +
           "\"><h1 style=\"margin:0;padding:40px;color:#fff;font:600 28px sans-serif\">" + title +
           "</h1></body></html>";
}

const nlohmann::json kUsage = {{"prompt_tokens", 900}, {"completion_tokens", 120}, {"total_tokens", 1020}};

// The fake model: a request whose last message is a tool result gets a closing sentence; otherwise the app,
// green for the first request and blue once the person asks for blue. The first answer waits a moment so the
// thinking state can be seen.
class FakeModel {
  public:
    int port() const { return model_.port(); }
    int requests() const { return model_.requests(); }
    std::vector<std::string> users() {
        std::lock_guard lock(mutex_);
        return users_;
    }

  private:
    std::string answer(const Json& body, int n) {
        const Json& messages =
            body.is_object() && body.contains("messages") ? body["messages"] : Json::array();
        std::string last_user;
        for (const Json& m : messages)
            if (m.is_object() && m.value("role", "") == "user")
                last_user = to_json_text(m.value("content", Json()));
        {
            std::lock_guard lock(mutex_);
            users_.push_back(last_user);
        }
        if (n == 1) std::this_thread::sleep_for(2500ms);
        if (testing::last_role(body) == "tool")
            return testing::chat_stream({Json{{"content", "Your app is ready."}}}, "stop", "road-model",
                                        kUsage);
        const char* colour = last_user.find("blue") != std::string::npos ? "#2150d8" : "#13a85b";
        return testing::render_call_stream("Tip Calculator", page_of("Tip Calculator", colour), "road-model",
                                           kUsage);
    }

    std::mutex mutex_;
    std::vector<std::string> users_;
    // Last: it answers on its own threads from the moment it is made.
    testing::LoopbackModel model_{"road-model", [this](const Json& body, int n) { return answer(body, n); }};
};

// One SQLite answer from the program's library, read beside the running program.
std::string library_value(const fs::path& file, const char* sql) {
    sqlite3* db = nullptr;
    std::string out;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0))
            out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return out;
}

class WholeRoad : public ProgramScreen {
  protected:
    void SetUp() override {
        ProgramScreen::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        write_config(model.port(), "road-model");
    }

    FakeModel model;
};

TEST_F(WholeRoad, ARequestBecomesASavedAppThatReopensWithoutTheModelAndRefinesToVersionTwo) {
    const fs::path library = home / "library.sqlite";
    {
        Window window = 0;
        auto program = start(window);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(booted()) << "the page never settled";
        GdkPixbuf* idle = shot("1-idle");
        click_into(window);
        type_request(kRequest);
        std::this_thread::sleep_for(1500ms);
        g_object_unref(shot("1b-sent"));

        // While the model works, the stage shows the thinking state: it differs from the idle stage.
        ASSERT_TRUE(wait_for([&] { return model.requests() >= 1; }));
        std::this_thread::sleep_for(1200ms);
        GdkPixbuf* thinking = shot("2-thinking");
        ASSERT_TRUE(idle && thinking);
        std::size_t changed = 0;
        const int stride = gdk_pixbuf_get_rowstride(idle);
        const int channels = gdk_pixbuf_get_n_channels(idle);
        const guchar* a = gdk_pixbuf_read_pixels(idle);
        const guchar* b = gdk_pixbuf_read_pixels(thinking);
        for (int y = 0; y < gdk_pixbuf_get_height(idle) * 2 / 3; ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(idle); ++x)
                changed += std::memcmp(a + y * stride + x * channels, b + y * stride + x * channels, 3) != 0;
        EXPECT_GT(changed, 2000u) << "the stage looks the same while the model works";
        g_object_unref(idle);
        g_object_unref(thinking);
        EXPECT_EQ(pixels_of(nullptr, kGreen), 0u);

        ASSERT_TRUE(shows(kGreen, "3-app")) << "the app never showed in its frame";
        EXPECT_NE(model.users().front().find(kRequest), std::string::npos) << model.users().front();
        ASSERT_TRUE(wait_for([&] { return library_value(library, "SELECT count(*) FROM apps") == "1"; }));
        EXPECT_EQ(library_value(library, "SELECT title FROM apps"), "Tip Calculator");
        EXPECT_NE(library_value(library, "SELECT html FROM apps").find("#13a85b"), std::string::npos);
        // The shell's debug sink reached the model call: with "--log-requests" the request is in the data
        // folder's requests folder.
        std::vector<std::string> logged;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(home / "requests", ec))
            logged.push_back(entry.path().filename().string());
        ASSERT_FALSE(logged.empty()) << "no request was logged";
        std::ranges::sort(logged);  // by time, then number
        EXPECT_TRUE(logged.front().ends_with("_0001_openai.json")) << logged.front();
        std::ifstream request(home / "requests" / logged.front());
        const std::string text((std::istreambuf_iterator<char>(request)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("road-model"), std::string::npos) << text.substr(0, 300);

        display->close(window);
        EXPECT_EQ(program->wait_exit(), 0);
    }

    // Started again, the same request reopens the saved app from the library: no model call.
    const int calls = model.requests();
    {
        Window window = 0;
        auto program = start_and_ask(window, kRequest);
        ASSERT_FALSE(HasFailure());
        ASSERT_TRUE(shows(kGreen, "4-reopened")) << "the saved app was not reopened";
        EXPECT_EQ(model.requests(), calls) << "reopening a saved app asked the model";
        EXPECT_EQ(library_value(library, "SELECT count(*) FROM apps"), "1");

        // A second request refines it: the model's new page becomes version 2 of the same app.
        type_request(kRefinement);
        ASSERT_TRUE(shows(kBlue, "5-refined")) << "the refined app never showed";
        ASSERT_TRUE(wait_for([&] {
            return library_value(library, "SELECT max(version) FROM app_versions") == "2";
        })) << "versions: "
            << library_value(library, "SELECT group_concat(version) FROM app_versions");
        EXPECT_EQ(library_value(library, "SELECT count(*) FROM apps"), "1");
        EXPECT_NE(library_value(library, "SELECT html FROM apps").find("#2150d8"), std::string::npos);

        // Ctrl+O opens the library card over the app (a screenshot for the reviewer).
        ASSERT_EQ(std::system("xdotool key ctrl+o"), 0);
        std::this_thread::sleep_for(1500ms);
        g_object_unref(shot("6-library"));

        display->close(window);
        EXPECT_EQ(program->wait_exit(), 0);
    }
    std::printf("screenshots of the road: %s\n", shots.c_str());
}

// Quitting from inside: Ctrl+Q, and File > Exit through its access keys, end the program (the page sends the
// token with "quit"; a call without it is refused and the program would keep running).
TEST_F(WholeRoad, CtrlQAndFileExitEndTheProgram) {
    for (const char* keys : {"ctrl+q", "alt+f x"}) {
        Window window = 0;
        auto program = start(window);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(booted()) << "the page never settled";
        click_into(window);
        const std::string press = std::string("xdotool key --delay 300 ") + keys;
        ASSERT_EQ(std::system(press.c_str()), 0);
        EXPECT_EQ(program->wait_exit(15s), 0) << keys << " left the program running";
    }
}

}  // namespace
}  // namespace brelin
