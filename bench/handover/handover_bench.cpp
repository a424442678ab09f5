// The `--app` hand-over as a person meets it: Brelin runs (its main window up, settled), and a second
// `brelin --app ID` is started, as the app's Start-menu shortcut starts it. Timed from the second process's
// start to:
//   - handed over: the second process has ended (it found the running instance and had its "ok");
//   - window mapped: a new window of the running instance is on the screen;
//   - its web process started: a new page process of the web engine runs under the instance (when the
//     window took the spare view, whose process ran before the round, this is the next spare's);
//   - app drawn: the middle of that window shows the app's own colour (screenshots every 2 ms); target
//     100 ms.
// Each round opens another saved app, of a colour of its own, then closes its window as its close button
// would. The figures are the median of the rounds, with their range, and the load average before and after;
// with a load average over half the processors no verdict is given.
//
// Needs a display (starts its own Xvfb without one) and xdotool. Run: brelin_handover_bench;
// BRELIN_HANDOVER_ROUNDS sets the rounds (default 9), BRELIN_HANDOVER_PROGRAM another build of the program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "store/sqlite/sqlite_store.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

#include "bench/desktop_harness.hpp"
#include "bench/desktop_input.hpp"
#include "bench/screen_colour.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using brelin::bench::app_page;
using brelin::bench::colour_of;
using brelin::bench::middle_patch;
using brelin::bench::Place;
using brelin::bench::place_of;
using brelin::bench::shows;
using brelin::bench::Spread;
using brelin::bench::spread_of;
using brelin::bench::wait_for;

constexpr double kTargetMs = 100;
// The machine's load when the run began.
std::string load_before;
double busy_before = 0;

int rounds() {
    return brelin::bench::env_count("BRELIN_HANDOVER_ROUNDS", 9);
}

std::string program_path() {
    return brelin::bench::program_from_env("BRELIN_HANDOVER_PROGRAM", BRELIN_PROGRAM);
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Round {
    double handed_over = 0, mapped = 0, web_process = 0, drawn = 0;
};

// The web engine's page processes under the running program.
std::vector<pid_t> web_processes(pid_t root) {
    std::vector<pid_t> found;
    const auto all = brelin::list_processes();
    for (pid_t pid : brelin::process_tree(root, all))
        if (all.at(pid).name.starts_with("WebKitWebProces")) found.push_back(pid);
    return found;
}

// Whether the child has ended (a zombie its parent has not reaped yet: the Child still owns the reaping).
bool exited(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// One hand-over of app `id`, drawn in colour `n`; none when its window never showed the app.
std::optional<Round> hand_over(::Display* display, const brelin::bench::ProgramOnModel& running,
                               std::int64_t id, int n) {
    const std::vector<::Window> before = brelin::mapped_windows_of(display, running.pid());
    const std::vector<pid_t> pages_before = web_processes(running.pid());
    bool web_started = false;
    Round round;
    const auto started = Clock::now();
    brelin::bench::Child second(program_path(), {"--app", std::to_string(id), "--host-local"},
                                running.environment());
    std::optional<::Window> window;
    std::optional<Place> where;
    bool ended = false, drawn = false;
    wait_for(
        [&] {
            const auto now = Clock::now();
            if (!ended && exited(second.pid())) {
                ended = true;
                round.handed_over = ms(now - started);
            }
            // Looked for until it is found: reading every process is not free.
            if (!web_started && !drawn) {
                for (pid_t pid : web_processes(running.pid()))
                    if (std::ranges::find(pages_before, pid) == pages_before.end()) web_started = true;
                if (web_started) round.web_process = ms(Clock::now() - started);
            }
            if (!window) {
                for (::Window w : brelin::mapped_windows_of(display, running.pid()))
                    if (std::ranges::find(before, w) == before.end()) window = w;
                if (!window) return false;
                round.mapped = ms(now - started);
            }
            // Read afresh: the window may be placed after it maps. Its right half: an app window is narrow,
            // and the app's column of text reaches the middle.
            const Place whole = place_of(display, *window);
            where = Place{whole.x + whole.w / 2, whole.y, whole.w / 2, whole.h};
            if (!drawn && shows(middle_patch(display, *where), colour_of(n))) {
                round.drawn = ms(now - started);
                drawn = true;
            }
            return drawn && ended;
        },
        10s, 2ms);
    if (window && !drawn) {
        const auto colour = brelin::bench::median_colour(middle_patch(display, *where));
        std::fprintf(stderr, "round %d: window %lu at %d,%d %dx%d shows #%06lx, not #%06lx\n", n, *window,
                     where->x, where->y, where->w, where->h, colour, colour_of(n));
    }
    if (window) {
        brelin::close_window(display, *window);
        wait_for(
            [&] {
                const auto now_mapped = brelin::mapped_windows_of(display, running.pid());
                return std::ranges::find(now_mapped, *window) == now_mapped.end();
            },
            5s);
    }
    if (!drawn || !ended) {
        std::fprintf(stderr, "round %d: %s\n", n,
                     !window  ? "no app window showed"
                     : !drawn ? "the app was never drawn"
                              : "the second "
                                "process never ended");
        return std::nullopt;
    }
    return round;
}

void BM_AppHandOver(benchmark::State& state) {
    const brelin::bench::DisplayHandle handle = brelin::bench::driven_display(state);
    if (!handle) return;
    ::Display* display = handle.get();
    brelin::testing::LoopbackModel model("handover-model", [](const nlohmann::json&, int) {
        return brelin::testing::chat_stream({nlohmann::json{{"content", "Done."}}}, "stop", "handover-model");
    });
    const int count = rounds();
    std::vector<std::int64_t> ids;
    // The saved apps, put in the library before the program opens it.
    const auto save_apps = [&](const std::filesystem::path& home) {
        auto store = brelin::open_sqlite_store((home / "library.sqlite").string());
        if (!store) return;
        for (int n = 1; n <= count; ++n)
            if (auto id = (*store)->insert_app("an app of colour " + std::to_string(n),
                                               "App " + std::to_string(n), app_page(n), "", "", "en"))
                ids.push_back(*id);
        // Each app's Start-menu launcher, as the person's "Create shortcut" left it: the shortcut is what
        // starts `brelin --app ID`, and the program keeps a spare web view from its start only where there are
        // launchers (or widgets) to expect app windows from.
        const std::filesystem::path menu = home / "xdg" / "applications";
        std::filesystem::create_directories(menu);
        for (const std::int64_t id : ids)
            std::ofstream(menu / ("com.kolvane.brelin.app." + std::to_string(id) + ".desktop"))
                << "[Desktop Entry]\nType=Application\nName=App\nExec=" << program_path() << " --app " << id
                << "\n";
    };
    std::vector<double> handed, mapped, web, drawn;
    for (auto _ : state) {
        brelin::bench::ProgramOnModel running(display, program_path(), "handover", model.port(),
                                              "handover-model", "", save_apps);
        if (!running.window || ids.size() != static_cast<std::size_t>(count)) {
            state.SkipWithError(!running.window ? "the window never showed" : "the apps could not be saved");
            break;
        }
        for (int n = 1; n <= count; ++n) {
            const auto round = hand_over(display, running, ids[static_cast<std::size_t>(n - 1)], n);
            if (round) {
                handed.push_back(round->handed_over);
                mapped.push_back(round->mapped);
                drawn.push_back(round->drawn);
                if (round->web_process > 0) web.push_back(round->web_process);
                std::printf(
                    "round %d: handed over %.1f ms, window mapped %.1f ms, its web process started %.1f ms, "
                    "app "
                    "drawn %.1f ms (load %s)\n",
                    n, round->handed_over, round->mapped, round->web_process, round->drawn,
                    brelin::bench::load_average().c_str());
            }
            std::this_thread::sleep_for(500ms);
        }
        running.stop();
    }
    const Spread h = spread_of(handed), m = spread_of(mapped), w = spread_of(web), d = spread_of(drawn);
    state.counters["rounds"] = static_cast<double>(drawn.size());
    state.counters["handed_over_ms"] = h.median;
    state.counters["mapped_ms"] = m.median;
    state.counters["drawn_ms"] = d.median;
    const bool busy = brelin::bench::busy_machine(std::max(busy_before, brelin::bench::load_now()));
    std::printf(
        "over %zu hand-overs (median, range) from the second process's start: handed over %.1f ms "
        "(%.1f-%.1f); app window mapped %.1f ms (%.1f-%.1f); its web process started %.1f ms (%.1f-%.1f, in "
        "%zu rounds); app drawn %.1f ms (%.1f-%.1f), target < %.0f ms: %s\nload average before: %s, after: "
        "%s "
        "(%u processors)\n",
        drawn.size(), h.median, h.low, h.high, m.median, m.low, m.high, w.median, w.low, w.high, web.size(),
        d.median, d.low, d.high, kTargetMs,
        brelin::bench::verdict(busy, !drawn.empty() && d.median < kTargetMs), load_before.c_str(),
        brelin::bench::load_average().c_str(), std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    load_before = brelin::bench::load_average();
    busy_before = brelin::bench::load_now();
    brelin::bench::ensure_session_bus();
    benchmark::RegisterBenchmark("AppHandOver", BM_AppHandOver)->Iterations(1)->Unit(benchmark::kSecond);
    const int status = brelin::bench::run_on_display(argc, argv);
    brelin::bench::own_session_bus().reset();
    return status;
}
