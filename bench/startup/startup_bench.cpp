// Start-up and memory of Brelin against its floor: the barest WebKitGTK window (floor_window.cpp) on the same
// machine and display. Each iteration starts the floor and then Brelin (a fresh data folder each time) and
// measures, for both:
//   - the time from starting the process to the first content on screen: the first moment the window's
//     pixels are not all one colour (a blank window, or a page still hiding its content, is one colour);
//   - the memory of the whole process tree (the program, its web and network processes, the sandbox's
//     helpers) some seconds after that: the sum of each process's proportional set size (Pss), which counts
//     each physical page once across the processes that share it.
// The two run one after the other, never at the same time, so neither shares pages or processors with the
// other. The counters give both figures and their ratios (Brelin over the floor); the summary at the end
// gives the medians and the machine's load, since other work on the machine moves the figures.
//
// Needs a display: without DISPLAY it starts its own Xvfb. Run: brelin_startup_bench
// [--benchmark_repetitions=...]; BRELIN_STARTUP_RUNS sets the iterations (default 5).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xutil.h>

#include "bench/desktop_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Long enough for the boot to finish and the web process to settle before memory is read.
constexpr auto kSettle = 4s;
constexpr auto kPatience = 30s;

using brelin::bench::Child;
using brelin::bench::ensure_display;
using brelin::bench::tree_pss_mib;
using brelin::bench::tree_unique_mib;

// ---- the display ----

class Screen {
  public:
    Screen() : display_(XOpenDisplay(nullptr)) {
        // A window may vanish between listing and asking; Xlib's default handler would end the run.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    }
    ~Screen() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr; }

    std::optional<Window> window_of(pid_t pid) { return brelin::mapped_window_of(display_, pid); }

    // Whether the window shows more than one colour.
    bool has_content(Window w) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display_, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return false;
        XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (!image) return false;
        bool varied = false;
        unsigned long first = XGetPixel(image, 0, 0);
        for (int y = 0; y < attrs.height && !varied; y += 2)
            for (int x = 0; x < attrs.width; x += 2)
                if (XGetPixel(image, x, y) != first) {
                    varied = true;
                    break;
                }
        XDestroyImage(image);
        return varied;
    }

  private:
    Display* display_;
};

// ---- one start ----

struct Start {
    double mapped_ms = 0;  // when the window is first on screen, blank or not
    double first_content_ms = 0;
    double pss_mib = 0;
    double unique_mib = 0;  // each physical page once; 0 when the kernel hides frame numbers
    bool ok = false;
};

Start measure(Screen& screen, const std::string& program, std::vector<std::string> args,
              std::vector<std::string> env) {
    Start result;
    auto started = Clock::now();
    Child child(program, std::move(args), std::move(env));
    std::optional<Window> window;
    auto deadline = started + kPatience;
    while (Clock::now() < deadline) {
        if (!window) {
            window = screen.window_of(child.pid());
            if (window)
                result.mapped_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        }
        if (window && screen.has_content(*window)) {
            result.first_content_ms =
                std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            result.ok = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    if (result.ok) {
        std::this_thread::sleep_for(kSettle);
        result.pss_mib = tree_pss_mib(child.pid());
        result.unique_mib = tree_unique_mib(child.pid()).value_or(0);
    }
    child.stop();
    return result;
}

Start start_floor(Screen& screen) {
    return measure(screen, FLOOR_PROGRAM, {}, {});
}

Start start_brelin(Screen& screen) {
    fs::path home = fs::temp_directory_path() / ("brelin-startup-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(home);
    Start result = measure(
        screen, BRELIN_PROGRAM, {"--host-local"},
        {"MOXALT_HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string(), "MOXALT_NO_KEYCHAIN=1"});
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}

struct Samples {
    std::vector<double> brelin_ms, floor_ms, brelin_mib, floor_mib, brelin_mapped_ms, floor_mapped_ms;
    std::vector<double> brelin_unique_mib, floor_unique_mib;
};
Samples samples;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Iteration time is Brelin's time to first content; the counters hold both programs' figures.
void BM_StartupAgainstTheFloor(benchmark::State& state) {
    Screen screen;
    if (!screen.ok()) {
        state.SkipWithError("no display");
        return;
    }
    double brelin_ms = 0, floor_ms = 0, brelin_mib = 0, floor_mib = 0;
    for (auto _ : state) {
        Start floor = start_floor(screen);
        Start brelin = start_brelin(screen);
        if (!floor.ok || !brelin.ok) {
            state.SkipWithError(!floor.ok ? "the floor window showed nothing" : "Brelin showed nothing");
            return;
        }
        state.SetIterationTime(brelin.first_content_ms / 1000.0);
        samples.brelin_ms.push_back(brelin.first_content_ms);
        samples.floor_ms.push_back(floor.first_content_ms);
        samples.brelin_mapped_ms.push_back(brelin.mapped_ms);
        samples.floor_mapped_ms.push_back(floor.mapped_ms);
        samples.brelin_mib.push_back(brelin.pss_mib);
        samples.floor_mib.push_back(floor.pss_mib);
        samples.brelin_unique_mib.push_back(brelin.unique_mib);
        samples.floor_unique_mib.push_back(floor.unique_mib);
        brelin_ms += brelin.first_content_ms;
        floor_ms += floor.first_content_ms;
        brelin_mib += brelin.pss_mib;
        floor_mib += floor.pss_mib;
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["brelin_ms"] = brelin_ms / n;
    state.counters["floor_ms"] = floor_ms / n;
    state.counters["time_ratio"] = floor_ms > 0 ? brelin_ms / floor_ms : 0;
    state.counters["brelin_MiB"] = brelin_mib / n;
    state.counters["floor_MiB"] = floor_mib / n;
    state.counters["memory_ratio"] = floor_mib > 0 ? brelin_mib / floor_mib : 0;
}

int runs() {
    const char* text = std::getenv("BRELIN_STARTUP_RUNS");
    int n = text ? std::atoi(text) : 5;
    return n > 0 ? n : 5;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ensure_display()) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    benchmark::RegisterBenchmark("StartupAgainstTheFloor", BM_StartupAgainstTheFloor)
        ->UseManualTime()
        ->Iterations(runs())
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    std::string load_before = load_average();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    double bt = median(samples.brelin_ms), ft = median(samples.floor_ms);
    double bm = median(samples.brelin_mib), fm = median(samples.floor_mib);
    std::printf("first content (median of %zu): Brelin %.0f ms, floor %.0f ms, ratio %.2f\n",
                samples.brelin_ms.size(), bt, ft, ft > 0 ? bt / ft : 0);
    std::printf("window on screen (median): Brelin %.0f ms, floor %.0f ms\n",
                median(samples.brelin_mapped_ms), median(samples.floor_mapped_ms));
    std::printf("memory of the process tree, Pss (median): Brelin %.1f MiB, floor %.1f MiB, ratio %.2f\n", bm,
                fm, fm > 0 ? bm / fm : 0);
    const double bu = median(samples.brelin_unique_mib), fu = median(samples.floor_unique_mib);
    if (bu > 0 && fu > 0)
        std::printf(
            "memory of the process tree, each page once (median): Brelin %.1f MiB, floor %.1f MiB, "
            "ratio %.2f\n",
            bu, fu, bu / fu);
    std::printf("load average before: %s, after: %s (%u processors)\n", load_before.c_str(),
                load_average().c_str(), std::thread::hardware_concurrency());
    brelin::bench::own_display().reset();
    return 0;
}
