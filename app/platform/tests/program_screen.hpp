#pragma once
// The real program on a screen of the test's own, for tests that drive it as a person does: keys and clicks
// through the X server (xdotool), screenshots of what the person sees, and a settings file that points the
// program at a loopback model.
//
// Screenshots go to BRELIN_ROAD_SHOTS, else "road-shots" in the working folder (not committed).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/ids.hpp"

// Last: it brings Xlib, whose macros (None, Bool, Status) clash with the headers above.
#include "app/platform/tests/program_runner.hpp"

namespace brelin::testing {

struct Colour {
    guchar r, g, b;
};

class ProgramScreen : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display: scripts/test.sh runs the suites under xvfb-run";
        if (std::system("command -v Xvfb >/dev/null && command -v xdotool >/dev/null") != 0)
            GTEST_SKIP() << "needs Xvfb and xdotool";
        // A screen of its own: other suites' windows on the shared test display would cover the program's
        // window, and their keys and clicks would reach it.
        xvfb = start_private_screen();
        ASSERT_GT(xvfb, 0) << "Xvfb did not start";
        display.emplace();
        ASSERT_NE(display->get(), nullptr);
        ASSERT_TRUE(gdk_init_check(nullptr, nullptr));
        fs::create_directories(home);
        const char* shots_env = std::getenv("BRELIN_ROAD_SHOTS");
        shots = shots_env && *shots_env ? fs::path(shots_env) : fs::current_path() / "road-shots";
        fs::create_directories(shots);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(home, ec);
        display.reset();
        if (xvfb > 0) {
            ::kill(xvfb, SIGTERM);
            ::waitpid(xvfb, nullptr, 0);
        }
    }

    // The settings file: a model of the OpenAI-compatible kind on the loopback port.
    void write_config(int port, const std::string& model) {
        std::ofstream(home / "config.toml")
            << "provider = \"custom\"\n\n[providers.custom]\nname = \"Road\"\n"
            << "base_url = \"http://127.0.0.1:" << port << "/v1\"\n"
            << "model = \"" << model << "\"\n";
    }

    std::unique_ptr<Program> start(Window& window) {
        auto program =
            std::make_unique<Program>(home, std::vector<std::string>{"--host-local", "--log-requests"});
        std::optional<Window> found;
        EXPECT_TRUE(wait_for([&] { return (found = display->window_of(program->pid())).has_value(); }));
        window = found.value_or(0);
        return program;
    }

    // The screen as the person sees it, written to the shots folder under `name`.
    GdkPixbuf* shot(const char* name) {
        gdk_display_sync(gdk_display_get_default());
        GdkWindow* root = gdk_get_default_root_window();
        GdkPixbuf* picture =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (picture)
            gdk_pixbuf_save(picture, (shots / (std::string(name) + ".png")).c_str(), "png", nullptr, nullptr);
        return picture;
    }
    // A screenshot kept for a person to look at.
    void keep_shot(const std::string& name) {
        if (GdkPixbuf* picture = shot(name.c_str())) g_object_unref(picture);
    }
    static std::size_t pixels_of(GdkPixbuf* picture, Colour colour) {
        if (!picture) return 0;
        const int channels = gdk_pixbuf_get_n_channels(picture);
        const int stride = gdk_pixbuf_get_rowstride(picture);
        const guchar* data = gdk_pixbuf_read_pixels(picture);
        std::size_t count = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(picture); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(picture); ++x) {
                const guchar* p = data + y * stride + x * channels;
                count += p[0] == colour.r && p[1] == colour.g && p[2] == colour.b;
            }
        return count;
    }
    // Waits until the screen shows a good part of a page of that colour; the last screenshot goes under
    // `name`.
    bool shows(Colour colour, const char* name) {
        return wait_for(
            [&] {
                GdkPixbuf* picture = shot(name);
                const std::size_t count = pixels_of(picture, colour);
                if (picture) g_object_unref(picture);
                return count > 100'000;
            },
            60s);
    }

    // Puts the keyboard in the program's page, as the person's first click does: on an empty part of the
    // stage, below the message box of an empty task (or, with `down`, that far down the window's middle).
    void click_into(Window window, double down = 0.8) {
        const Rect where = display->geometry(window);
        const std::string click = "xdotool mousemove " + std::to_string(where.x + where.w / 2) + " " +
                                  std::to_string(where.y + static_cast<int>(where.h * down)) + " click 1";
        ASSERT_EQ(std::system(click.c_str()), 0);
    }
    // Keys through the X server, as the person types them.
    void type_request(const char* text) {
        const std::string type = std::string("xdotool type --delay 25 '") + text + "'";
        ASSERT_EQ(std::system(type.c_str()), 0);
        ASSERT_EQ(std::system("xdotool key Return"), 0);
    }

    // Starts the program, waits for its page to settle and types `request` into the message box.
    std::unique_ptr<Program> start_and_ask(Window& window, const char* request) {
        auto program = start(window);
        EXPECT_NE(window, 0u);
        EXPECT_TRUE(booted()) << "the page never settled";
        click_into(window);
        type_request(request);
        return program;
    }

    // Waits until the page has painted its message box and holds still: the lowest quarter of the screen
    // shows more than one colour and two screenshots half a second apart agree there.
    bool booted() {
        std::string before;
        return wait_for(
            [&] {
                GdkPixbuf* picture = shot("0-boot");
                if (!picture) return false;
                const int stride = gdk_pixbuf_get_rowstride(picture);
                const int height = gdk_pixbuf_get_height(picture);
                const guchar* data = gdk_pixbuf_read_pixels(picture);
                const int from = height * 3 / 4;
                std::string now(reinterpret_cast<const char*>(data + from * stride),
                                static_cast<std::size_t>((height - from - 1) * stride));
                const int channels = gdk_pixbuf_get_n_channels(picture);
                std::size_t other = 0;
                for (std::size_t at = 0; at + 3 <= now.size(); at += channels)
                    other += now.compare(at, 3, now, 0, 3) != 0;
                const bool plain = other < 500;
                g_object_unref(picture);
                const bool still = now == before;
                before = std::move(now);
                if (!plain && still) return true;
                std::this_thread::sleep_for(500ms);
                return false;
            },
            90s);
    }

    fs::path home = fs::temp_directory_path() / ("brelin-road-" + random_hex(8));
    fs::path shots;
    pid_t xvfb = 0;
    std::optional<Display> display;
};

}  // namespace brelin::testing
