// Start-up and memory of Brelin against its floor: the barest WebKitGTK window with Brelin's own web settings
// (floor_window.cpp) on the same machine and display. Rounds alternate which program starts first (a fresh
// data folder each time), so a cold start's cost falls on each in turn, never both at once, and for each
// program measure:
//   - window mapped: from starting the process to its window being on screen, blank or not;
//   - first frame: to the first moment the window's pixels below the toolkit's rows (see below) are not all
//   one
//     colour;
//   - readable content: to the first moment a line of text can be read on the page (readable_text.hpp: a row
//     of glyph-sized marks with the contrast of text), the message box's placeholder, a card's lines or the
//     floor's line. The window's top rows do not count: Brelin's menu bar is drawn there by the toolkit
//     with the window, before any of the page;
//   - memory: the physical pages of the whole process tree (the program, its web and network processes, the
//     sandbox's helpers) a minute after the content showed, each page counted once (pagemap), and the sum
//     of Pss beside it, and the program file's code resident in the program's own process (what a start
//     runs of it and the stretches read in around that; cmake/code_order.cmake keeps it small).
// A second benchmark starts Brelin with the keychain on and a Secret Service that never answers, and measures
// the same times, against the start-up's limit on calls; where a keyring already owns the session bus's
// Secret Service, run it on a bus of its own: dbus-run-session -- brelin_startup_bench
// --benchmark_filter=SilentKeychain.
// The summary gives medians with their ranges, the ratios (the median and range of each round's own) against
// the targets, and the machine's load, since other work on the machine moves the figures: with a load
// average over half the processors, before or after the rounds, no target is judged.
//
// Needs a display: without DISPLAY it starts its own Xvfb, and without a session bus (every desktop has one)
// a bus of its own for both programs. Run: brelin_startup_bench. BRELIN_STARTUP_RUNS sets the rounds (default
// 5), BRELIN_STARTUP_SETTLE_S the wait before memory is read (default 60), and BRELIN_STARTUP_SHOTS a folder
// where each program's picture at its readable moment is kept (PGM), for a person to check what was counted
// as readable, and BRELIN_STARTUP_PROGRAM another build of Brelin to run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/silent_secret_service.hpp"
#include "core/api/account_calls.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xutil.h>

#include "bench/desktop_harness.hpp"
#include "bench/startup/readable_text.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kPatience = 30s;
// The rows of Brelin's menu bar, which the toolkit draws with the window: its words are not the page's.
constexpr int kToolkitRows = 40;
constexpr double kTimeTarget = 1.2, kMemoryTarget = 1.15;

using brelin::bench::busy_machine;
using brelin::bench::Child;
using brelin::bench::ensure_display;
using brelin::bench::GreyPicture;
using brelin::bench::load_average;
using brelin::bench::load_now;
using brelin::bench::tree_pss_mib;
using brelin::bench::tree_unique_mib;
using brelin::bench::verdict;

int env_number(const char* name, int fallback) {
    const char* text = std::getenv(name);
    const int n = text ? std::atoi(text) : 0;
    return n > 0 ? n : fallback;
}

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

    // The window's pixels as grey levels; none while it cannot be read.
    std::optional<GreyPicture> picture(Window w) {
        XWindowAttributes attrs{};
        if (!XGetWindowAttributes(display_, w, &attrs) || attrs.width <= 0 || attrs.height <= 0) return {};
        XImage* image = XGetImage(display_, w, 0, 0, static_cast<unsigned>(attrs.width),
                                  static_cast<unsigned>(attrs.height), AllPlanes, ZPixmap);
        if (!image) return {};
        GreyPicture out{attrs.width, attrs.height, {}};
        out.level.resize(static_cast<std::size_t>(attrs.width) * attrs.height);
        for (int y = 0; y < attrs.height; ++y)
            for (int x = 0; x < attrs.width; ++x) {
                const unsigned long p = XGetPixel(image, x, y);
                const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
                out.level[static_cast<std::size_t>(y) * attrs.width + x] =
                    static_cast<std::uint8_t>((r * 54 + g * 183 + b * 19) >> 8);
            }
        XDestroyImage(image);
        return out;
    }

  private:
    Display* display_;
};

// Below the toolkit's rows, like readable content: a menu bar drawn with the window is no frame of the page.
bool varied(const GreyPicture& p) {
    const auto first =
        p.level.begin() + static_cast<std::ptrdiff_t>(std::min(kToolkitRows, p.height)) * p.width;
    return first != p.level.end() &&
           std::any_of(first, p.level.end(), [&](std::uint8_t v) { return v != *first; });
}

void keep_picture(const GreyPicture& p, const std::string& name) {
    const char* folder = std::getenv("BRELIN_STARTUP_SHOTS");
    if (!folder) return;
    std::ofstream out(fs::path(folder) / (name + ".pgm"), std::ios::binary);
    out << "P5\n" << p.width << " " << p.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(p.level.data()), static_cast<std::streamsize>(p.level.size()));
}

// ---- one start ----

struct Start {
    double mapped_ms = 0, first_frame_ms = 0, readable_ms = 0;
    double pss_mib = 0;
    double unique_mib = 0;  // each physical page once; 0 when the kernel hides frame numbers
    double own_code_mib = 0;
    bool ok = false;
};

double since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// The resident pages of the executable mappings of the process's own program file.
double own_code_mib(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const std::string program = fs::read_symlink(base + "/exe", ec).string();
    std::ifstream smaps(base + "/smaps");
    std::string line;
    bool code = false;
    long long kib = 0;
    while (!program.empty() && std::getline(smaps, line)) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.find(':') > space) {  // "from-to perms offset dev inode path"
            std::istringstream fields(line);
            std::string range, perms, offset, device, inode, path;
            fields >> range >> perms >> offset >> device >> inode >> path;
            code = perms.find('x') != std::string::npos && path == program;
        } else if (code && line.starts_with("Rss:")) {
            kib += std::atoll(line.c_str() + 4);
        }
    }
    return static_cast<double>(kib) / 1024.0;
}

// With `settle`, the memory is read a while after the content showed (BRELIN_STARTUP_SETTLE_S).
Start measure(Screen& screen, const std::string& name, const std::string& program,
              std::vector<std::string> args, std::vector<std::string> env, bool settle = true) {
    Start result;
    const auto started = Clock::now();
    Child child(program, std::move(args), std::move(env));
    std::optional<Window> window;
    const auto deadline = started + kPatience;
    while (Clock::now() < deadline) {
        if (!window) {
            window = screen.window_of(child.pid());
            if (window) result.mapped_ms = since(started);
        }
        if (window) {
            // The time is taken before the picture is read and judged, which takes a few milliseconds.
            const double now = since(started);
            if (auto picture = screen.picture(*window)) {
                if (result.first_frame_ms == 0 && varied(*picture)) result.first_frame_ms = now;
                if (brelin::bench::has_text_line(*picture, kToolkitRows)) {
                    result.readable_ms = now;
                    result.ok = true;
                    keep_picture(*picture, name);
                    break;
                }
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    if (result.ok && settle) {
        std::this_thread::sleep_for(std::chrono::seconds(env_number("BRELIN_STARTUP_SETTLE_S", 60)));
        result.pss_mib = tree_pss_mib(child.pid());
        result.unique_mib = tree_unique_mib(child.pid()).value_or(0);
        result.own_code_mib = own_code_mib(child.pid());
    }
    child.stop();
    return result;
}

Start start_floor(Screen& screen, int round) {
    return measure(screen, "floor-" + std::to_string(round), FLOOR_PROGRAM, {}, {});
}

// Another build of Brelin to measure, so that two builds can be compared against the same floor.
std::string brelin_program() {
    const char* other = std::getenv("BRELIN_STARTUP_PROGRAM");
    return other && *other ? other : BRELIN_PROGRAM;
}

Start start_brelin(Screen& screen, int round) {
    fs::path home = fs::temp_directory_path() / ("brelin-startup-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(home);
    Start result = measure(
        screen, "brelin-" + std::to_string(round), brelin_program(), {"--host-local"},
        {"MOXALT_HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string(), "MOXALT_NO_KEYCHAIN=1"});
    std::error_code ec;
    fs::remove_all(home, ec);
    return result;
}

std::vector<Start> floors, brelins, silent_keychain;

// ---- the summary ----

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    const double mid = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    return {mid, v.front(), v.back()};
}

template <typename Field>
std::vector<double> column(const std::vector<Start>& starts, Field field) {
    std::vector<double> out;
    for (const Start& s : starts) out.push_back(s.*field);
    return out;
}

template <typename Field>
std::vector<double> ratios(Field field) {
    std::vector<double> out;
    for (std::size_t i = 0; i < floors.size() && i < brelins.size(); ++i)
        if (floors[i].*field > 0) out.push_back(brelins[i].*field / floors[i].*field);
    return out;
}

// Set when the machine was too busy for a ratio to mean anything.
bool busy = false;

// A row without a ratio (with_ratio false) where the floor has next to nothing of the kind. The ratio judged
// is the median of each round's own ratio: a round's floor and Brelin start next to each other, so what the
// machine does meanwhile moves both, where the two medians can come from rounds minutes apart. The ratio of
// the two medians is printed beside it.
template <typename Field>
void print_row(const char* what, const char* unit, Field field, double target = 0, bool with_ratio = true) {
    const Spread b = spread(column(brelins, field)), f = spread(column(floors, field)),
                 r = spread(ratios(field));
    std::printf("%-22s Brelin %7.1f %s (%.1f-%.1f)  floor %7.1f %s (%.1f-%.1f)", what, b.median, unit, b.low,
                b.high, f.median, unit, f.low, f.high);
    if (with_ratio)
        std::printf("  ratio %.2f (%.2f-%.2f; of the medians %.2f)", r.median, r.low, r.high,
                    f.median > 0 ? b.median / f.median : 0);
    if (target > 0)
        std::printf("  target <= %.2f: %s", target, verdict(busy, r.median > 0 && r.median <= target));
    std::printf("\n");
}

// Iteration time is Brelin's time to readable content; the counters hold both programs' medians.
void BM_StartupAgainstTheFloor(benchmark::State& state) {
    Screen screen;
    if (!screen.ok()) {
        state.SkipWithError("no display");
        return;
    }
    int round = 0;
    for (auto _ : state) {
        // Whichever starts first pays for what the machine has to read in from cold: take turns.
        Start floor, brelin;
        if (round % 2 == 0) {
            floor = start_floor(screen, round);
            brelin = start_brelin(screen, round);
        } else {
            brelin = start_brelin(screen, round);
            floor = start_floor(screen, round);
        }
        ++round;
        if (!floor.ok || !brelin.ok) {
            state.SkipWithError(!floor.ok ? "the floor window showed no text" : "Brelin showed no text");
            return;
        }
        std::fprintf(stderr,
                     "round %d: readable content floor %.1f ms, Brelin %.1f ms; first frame %.1f, %.1f ms; "
                     "window mapped %.1f, %.1f ms\n",
                     round, floor.readable_ms, brelin.readable_ms, floor.first_frame_ms,
                     brelin.first_frame_ms, floor.mapped_ms, brelin.mapped_ms);
        state.SetIterationTime(brelin.readable_ms / 1000.0);
        floors.push_back(floor);
        brelins.push_back(brelin);
    }
    const double bt = spread(column(brelins, &Start::readable_ms)).median;
    const double ft = spread(column(floors, &Start::readable_ms)).median;
    const double bm = spread(column(brelins, &Start::unique_mib)).median;
    const double fm = spread(column(floors, &Start::unique_mib)).median;
    state.counters["brelin_readable_ms"] = bt;
    state.counters["floor_readable_ms"] = ft;
    state.counters["time_ratio"] = spread(ratios(&Start::readable_ms)).median;
    state.counters["brelin_MiB"] = bm;
    state.counters["floor_MiB"] = fm;
    state.counters["memory_ratio"] = spread(ratios(&Start::unique_mib)).median;
}

// Brelin's start with the keychain on and a Secret Service that never answers (a locked keyring without a
// prompter): each call waits for the keychain's limit, and the first one given up makes the keychain count as
// absent. Iteration time is the time to readable content, to be held within the start-up's limit on calls.
void BM_FirstWindowUnderASilentKeychain(benchmark::State& state) {
    Screen screen;
    if (!screen.ok()) {
        state.SkipWithError("no display");
        return;
    }
    brelin::testing::SilentSecretService service;
    if (!service.owned()) {
        state.SkipWithError("another keychain answers on this session bus: run under dbus-run-session");
        return;
    }
    ::unsetenv("MOXALT_NO_KEYCHAIN");
    int round = 0;
    for (auto _ : state) {
        fs::path home = fs::temp_directory_path() / ("brelin-silent-keychain-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(round));
        fs::create_directories(home);
        Start start =
            measure(screen, "silent-keychain-" + std::to_string(round++), brelin_program(), {"--host-local"},
                    {"MOXALT_HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "xdg").string()}, false);
        std::error_code ec;
        fs::remove_all(home, ec);
        if (!start.ok) {
            state.SkipWithError("Brelin showed no text under the silent keychain");
            return;
        }
        std::fprintf(stderr, "silent keychain, round %d: window mapped %.1f ms, readable content %.1f ms\n",
                     round, start.mapped_ms, start.readable_ms);
        state.SetIterationTime(start.readable_ms / 1000.0);
        silent_keychain.push_back(start);
    }
    state.counters["readable_ms"] = spread(column(silent_keychain, &Start::readable_ms)).median;
    state.counters["limit_ms"] = static_cast<double>(brelin::api::kStartupCallLimit.count());
}

}  // namespace

int main(int argc, char** argv) {
    if (!ensure_display()) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    brelin::bench::ensure_session_bus();
    benchmark::RegisterBenchmark("StartupAgainstTheFloor", BM_StartupAgainstTheFloor)
        ->UseManualTime()
        ->Iterations(env_number("BRELIN_STARTUP_RUNS", 5))
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("FirstWindowUnderASilentKeychain", BM_FirstWindowUnderASilentKeychain)
        ->UseManualTime()
        ->Iterations(env_number("BRELIN_STARTUP_RUNS", 5))
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    const std::string load_before = load_average();
    const double busy_before = load_now();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double busiest = std::max(busy_before, load_now());
    busy = busy_machine(busiest);
    if (!brelins.empty()) {
        std::printf("medians (ranges) of %zu rounds, the first program alternating:\n", brelins.size());
        print_row("window mapped", "ms", &Start::mapped_ms);
        print_row("first frame", "ms", &Start::first_frame_ms);
        print_row("readable content", "ms", &Start::readable_ms, kTimeTarget);
        if (spread(column(floors, &Start::unique_mib)).median > 0)
            print_row("memory, each page once", "MiB", &Start::unique_mib, kMemoryTarget);
        else
            std::printf("memory, each page once: the kernel hides page frames from this reader\n");
        print_row("memory, sum of Pss", "MiB", &Start::pss_mib);
        print_row("own code resident", "MiB", &Start::own_code_mib, 0, false);
    }
    if (!silent_keychain.empty()) {
        const Spread s = spread(column(silent_keychain, &Start::readable_ms));
        const double limit = static_cast<double>(brelin::api::kStartupCallLimit.count());
        std::printf(
            "silent keychain: readable content %.1f ms (%.1f-%.1f) over %zu rounds, start-up limit %.0f ms: "
            "%s\n",
            s.median, s.low, s.high, silent_keychain.size(), limit,
            busy                ? "no verdict (busy machine)"
            : s.median <= limit ? "within"
                                : "NOT within");
    }
    std::printf("load average before: %s, after: %s (%u processors)\n", load_before.c_str(),
                load_average().c_str(), std::thread::hardware_concurrency());
    if (busy)
        std::printf(
            "no verdict: the load average reached %.1f, over half the %u processors; other work then "
            "moves both programs' figures more than their difference\n",
            busiest, std::thread::hardware_concurrency());
    brelin::bench::own_session_bus().reset();
    brelin::bench::own_display().reset();
    return 0;
}
