// Connecting a model in the real program without the keychain (MOXALT_NO_KEYCHAIN=1), as a person does it:
// /model-login typed into the message box, the provider picked with the arrow keys, the address of a loopback
// stand-in typed into the card and Connect pressed; the key comes from the provider's environment variable.
// The stand-in answers only requests that bring that key, so a connection made and a request answered with an
// app prove the key went along on each road (the models' list, the chat request). Nothing is kept in the
// settings file but the address.
//
// Screenshots of each step go to BRELIN_ROAD_SHOTS, else "road-shots" in the working folder (not committed).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "core/json.hpp"
#include "core/tests/temp_env.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_screen.hpp"

namespace brelin {
namespace {

using namespace testing;

// The app fills its frame with a colour nothing else on the screen uses.
constexpr Colour kGreen{0x13, 0xa8, 0x5b};

std::string green_app_stream(const Json& body) {
    if (last_role(body) == "tool")
        return chat_stream({Json{{"content", "Your app is ready."}}}, "stop", "env-model");
    return render_call_stream(
        "Counter",
        "<!doctype html><html><head><title>Counter</title></head><body style=\"margin:0;height:100vh;"
        "background:#13a85b\"><h1 style=\"margin:0;padding:40px;color:#fff;font:600 28px sans-serif\">"
        "Counter</h1></body></html>",
        "env-model");
}

struct Road {
    const char* provider;  // as the settings file names it
    const char* variable;  // where its key is
    int picker_row;        // its row in the provider picker, from the top
};

class ModelConnectRoad : public ProgramScreen {
  protected:
    // Presses keys through the X server, a pause between them.
    static void keys(const std::string& names) {
        const std::string press = "xdotool key --delay 250 " + names;
        ASSERT_EQ(std::system(press.c_str()), 0);
    }
    static void type(const std::string& text) {
        const std::string typed = "xdotool type --delay 25 '" + text + "'";
        ASSERT_EQ(std::system(typed.c_str()), 0);
    }
    std::string settings() const { return read_file(home / "config.toml"); }

    // Starts the program with the key in `road.variable`, leaves the first-run intro, connects the provider
    // at the stand-in's address through /model-login, then asks for an app.
    void connect_and_ask(const Road& road) {
        const std::string key = std::string("sk-env-") + road.provider + "-5b1f";
        LoopbackModel model("env-model", [](const Json& body, int) { return green_app_stream(body); });
        model.require_key(key);
        ScopedEnv env;
        env.set(road.variable, key);
        const std::string address = "http://127.0.0.1:" + std::to_string(model.port()) + "/v1";

        Window window = 0;
        auto program = start(window);
        ASSERT_NE(window, 0u);
        ASSERT_TRUE(booted()) << "the page never settled";
        // The first start plays the intro: Escape runs it to its end, a second Escape leaves it.
        const Rect where = display->geometry(window);
        const std::string point = "xdotool mousemove " + std::to_string(where.x + where.w / 2) + " " +
                                  std::to_string(where.y + where.h / 2);
        ASSERT_EQ(std::system(point.c_str()), 0);
        keys("Escape");
        std::this_thread::sleep_for(1500ms);
        keys("Escape");
        std::this_thread::sleep_for(1500ms);
        click_into(window);
        type("/model-login");
        keys("Return");
        std::this_thread::sleep_for(2000ms);
        g_object_unref(shot((std::string(road.provider) + "-1-picker").c_str()));
        for (int i = 0; i < road.picker_row; ++i) keys("Down");
        keys("Return");
        // Local looks for a server on the usual ports first; what it finds is replaced by the typed address.
        std::this_thread::sleep_for(3000ms);
        keys("ctrl+a");
        type(address);
        std::this_thread::sleep_for(500ms);
        g_object_unref(shot((std::string(road.provider) + "-2-card").c_str()));
        keys("Return");

        ASSERT_TRUE(wait_for([&] {
            return settings().find("provider = \"" + std::string(road.provider) + "\"") != std::string::npos;
        })) << "not connected; settings: "
            << settings();
        std::this_thread::sleep_for(1500ms);
        g_object_unref(shot((std::string(road.provider) + "-3-connected").c_str()));
        EXPECT_NE(settings().find(address), std::string::npos) << settings();
        EXPECT_EQ(settings().find(key), std::string::npos) << "the key was written to the settings file";

        click_into(window);
        type("a counter");
        keys("Return");
        EXPECT_TRUE(shows(kGreen, (std::string(road.provider) + "-4-app").c_str()))
            << "no app: the request was not answered";
        EXPECT_GE(model.requests(), 1);
        // Every request brought the environment's key: the models' list and the chat requests alike.
        const std::vector<std::string> brought = model.keys();
        ASSERT_FALSE(brought.empty());
        for (const std::string& header : brought) EXPECT_EQ(header, "Bearer " + key);

        display->close(window);
        EXPECT_EQ(program->wait_exit(), 0);
    }
};

TEST_F(ModelConnectRoad, ACloudProviderAtATypedAddressConnectsWithTheEnvironmentsKey) {
    connect_and_ask({"openai", "OPENAI_API_KEY", 1});
}

TEST_F(ModelConnectRoad, AKeyProtectedLocalServerConnectsWithItsEnvironmentKey) {
    connect_and_ask({"local", "MOXALT_LOCAL_KEY", 5});
}

}  // namespace
}  // namespace brelin
