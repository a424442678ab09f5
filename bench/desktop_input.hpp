#pragma once
// What the benchmarks that drive the real program as a person would share, beside desktop_harness.hpp: the
// display they send keys and clicks to (through xdotool), the message box's place, and their main.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bench/desktop_harness.hpp"

namespace brelin::bench {

inline int sh(const std::string& command) {
    return std::system(command.c_str());
}

struct DisplayCloser {
    void operator()(::Display* display) const { XCloseDisplay(display); }
};
using DisplayHandle = std::unique_ptr<::Display, DisplayCloser>;

// The display to drive, ignoring errors about windows that went away meanwhile. Empty, and the benchmark
// skipped with the reason, without xdotool or a display.
inline DisplayHandle driven_display(benchmark::State& state) {
    if (sh("command -v xdotool >/dev/null") != 0) {
        state.SkipWithError("needs xdotool");
        return nullptr;
    }
    DisplayHandle display(XOpenDisplay(nullptr));
    if (!display) {
        state.SkipWithError("no display");
        return nullptr;
    }
    XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    return display;
}

// A window's place on the screen, in root coordinates.
struct Place {
    int x = 0, y = 0, w = 0, h = 0;
};

inline Place place_of(::Display* display, ::Window window) {
    XWindowAttributes attrs{};
    XGetWindowAttributes(display, window, &attrs);
    int x = 0, y = 0;
    ::Window child;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    return {x, y, attrs.width, attrs.height};
}

// Puts the keyboard in the message box: a click on it where it sits under an app, which on an empty task
// is bare stage, where the page sends typed keys to the box anyway.
inline void click_message_box(const Place& window) {
    using namespace std::chrono_literals;
    sh("xdotool mousemove " + std::to_string(window.x + window.w / 2) + " " +
       std::to_string(window.y + window.h * 94 / 100) + " click 1");
    std::this_thread::sleep_for(150ms);
}

// Types `text` (which holds no single quote) as a person types it, without pressing Return.
inline void type_text(const std::string& text) {
    sh("xdotool type --delay 8 '" + text + "'");
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit,
                     std::chrono::milliseconds step = std::chrono::milliseconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The main of such a benchmark, once its benchmarks are registered: runs them on the display, a private Xvfb
// without one.
inline int run_on_display(int argc, char** argv) {
    if (!ensure_display()) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    own_display().reset();
    return 0;
}

}  // namespace brelin::bench
