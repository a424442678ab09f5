// A turn's own overhead, as a person meets it: the real program on a display, a loopback model that answers
// at once with an app, and a request typed into the message box through the X server. Two figures per turn:
// - Enter to the request at the model: from the Return key's press (XTest) to the model's request read whole;
//   target 50 ms;
// - the model's last byte to the app drawn whole: from the last byte of the answer with the app to the first
//   screenshot whose middle shows the app's own colour, give or take the last of a fading veil (the screen
//   is read every 2 ms); target 100 ms. Beside it, the moment the app is first visibly drawn: the middle has
//   moved a third of the way from the colour it showed at the last byte toward the app's.
// Then the floor: the same pages loaded one by one into the barest web view with the program's own engine
// choices, timed from the load to drawn whole in the same way; the last byte's figure less the floor's is
// the turn's own overhead, what the program adds to the page's own drawing. Each turn asks for a new app of a
// colour of its own, in words unlike every earlier request's (no saved app is offered instead); between
// turns, whether the app showed or not, /new empties the stage. The figures are the median of the turns, with
// their range, and the load average before and after; with a load average over half the processors no
// verdict is given.
// A second run does all of it under a fixed load: this program again burning the first two processors it
// may run on, for the turns and the floor alike. Its target is twice the floor's drawing of the same pages
// under the same load; its own two processors do not count as the machine's other work.
//
// Needs a display (starts its own Xvfb without one) and xdotool. Run: brelin_turn_bench; BRELIN_TURNS sets
// the turns (default 9), BRELIN_TURN_PROGRAM another build of the program to drive (to compare two builds in
// alternating runs), BRELIN_TURN_WAITING=1 leaves a task waiting on the rail from the first turn on: after
// it, a request close to the first turn's (the library offers that turn's app, and the task waits for the
// person's pick) is parked on the rail with /new, unanswered, while the other turns run; BRELIN_TURN_BUSY=1
// leaves a task busy on the rail the same way: a request whose answer the model holds back until the last
// turn is over, parked with Ctrl+N while its turn waits. Each turn parks its task above it, so such a slot is
// in sight only for the four or five turns after it: what its slot draws shows there.
// BRELIN_TURN_MODEL_WAIT_MS holds each app back that long after its request has arrived (default 0, the
// instant model): no real model writes an app within the turn's first frames, and an answer held past the
// stage's docking animations (0.8 s) shows the turn's end as a person meets it, with the veil and the orb
// fully up.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform/tests/loopback_model.hpp"
#include "core/agent/library_cache.hpp"
#include "store/fuzzy.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "bench/desktop_harness.hpp"
#include "bench/desktop_input.hpp"
#include "bench/screen_colour.hpp"

namespace {

using brelin::bench::app_page;
using brelin::bench::click_message_box;
using brelin::bench::colour_of;
using brelin::bench::first_visible;
using brelin::bench::Look;
using brelin::bench::median_colour;
using brelin::bench::middle_patch;
using brelin::bench::Place;
using brelin::bench::place_of;
using brelin::bench::shows;
using brelin::bench::Spread;
using brelin::bench::spread_of;
using brelin::bench::type_text;
using brelin::bench::wait_for;

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

void press_return(Display* display) {
    const KeyCode code = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
    XFlush(display);
}

// A made-up word of four syllables of 70 drawn from `seed`.
std::string made_up_word(std::uint64_t seed) {
    static constexpr std::string_view kConsonants = "bdfgklmnprstvz", kVowels = "aeiou";
    std::uint64_t n = seed * 0x9e3779b97f4a7c15u;  // neighbouring seeds far apart
    n ^= n >> 29;
    std::string word;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t syllable = n % (kConsonants.size() * kVowels.size());
        n /= kConsonants.size() * kVowels.size();
        word += kConsonants[syllable % kConsonants.size()];
        word += kVowels[syllable / kConsonants.size()];
    }
    return word;
}

// Each turn's request: two made-up words that the library lookup finds unlike every request and app title
// before (the program's own fuzzy score below the lowest a candidate keeps), so every turn reaches the model
// as a new request does. Words from a few syllables alone come within two letters of an earlier turn's now
// and then; the lookup then offers that turn's app as a choice and the turn waits for the person's pick.
class Requests {
  public:
    std::string next(int turn) {
        std::string request;
        do {
            ++seed_;
            request = "a " + made_up_word(2 * seed_) + " " + made_up_word(2 * seed_ + 1);
        } while (std::ranges::any_of(earlier_, [&](const std::string& text) {
            return brelin::fuzzy_similarity(request, text) >= brelin::agent::kLowestCandidateScore;
        }));
        earlier_.push_back(request);
        earlier_.push_back("Turn " + std::to_string(turn));  // the app's title
        return request;
    }

    // A request that the library lookup finds close to the first turn's, but not so close that it reopens
    // that app at once: between the lookup's strong score (0.5) and its direct one (0.8), so that with no
    // judge to ask the person is offered the app to pick. Later requests stay unlike it too.
    std::string close_to_first() {
        const std::string& first = earlier_.at(0);
        const std::string kept = first.substr(0, first.rfind(' ') + 1);
        std::string request;
        for (float score = 0; score < 0.55f || score > 0.75f;) {
            ++seed_;
            request = kept + made_up_word(2 * seed_).substr(0, 4 + seed_ % 5);
            score = brelin::fuzzy_similarity(request, first);
        }
        earlier_.push_back(request);
        return request;
    }

  private:
    std::uint64_t seed_ = 0;
    std::vector<std::string> earlier_;
};

std::string program_path() {
    const char* other = std::getenv("BRELIN_TURN_PROGRAM");
    return other && *other ? other : BRELIN_PROGRAM;
}

bool switched_on(const char* name) {
    const char* text = std::getenv(name);
    return text && *text && std::string_view(text) != "0";
}

bool leaves_one_waiting() {
    return switched_on("BRELIN_TURN_WAITING");
}

bool leaves_one_busy() {
    return switched_on("BRELIN_TURN_BUSY");
}

// The request whose answer the model holds back until it is let go (on the model's threads).
class HeldTurn {
  public:
    void hold(std::string request) {
        std::lock_guard lock(mutex_);
        request_ = std::move(request);
    }

    // Whether the request's last message is the held one; if so, returns once it is let go.
    bool waited(const Json& body) {
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array() ||
            body["messages"].empty())
            return false;
        const std::string last = body["messages"].back().dump();
        {
            std::lock_guard lock(mutex_);
            if (request_.empty() || last.find(request_) == std::string::npos) return false;
        }
        while (!released_) std::this_thread::sleep_for(20ms);
        return true;
    }

    void release() { released_ = true; }

  private:
    std::mutex mutex_;
    std::string request_;
    std::atomic<bool> released_{false};
};

std::chrono::milliseconds model_wait() {
    const char* text = std::getenv("BRELIN_TURN_MODEL_WAIT_MS");
    return std::chrono::milliseconds(text ? std::max(0, std::atoi(text)) : 0);
}

int turns() {
    const char* text = std::getenv("BRELIN_TURNS");
    const int n = text ? std::atoi(text) : 9;
    return n >= 3 ? n : 9;
}

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// /new: the task in front goes to the rail, a new one takes the stage.
void new_task(Display* display, const Place& where) {
    click_message_box(where);
    type_text("/new");
    press_return(display);
    std::this_thread::sleep_for(900ms);
}

// The floor: the same turns' pages loaded one by one into the barest web view with the program's own engine
// choices (the start-up benchmark's floor window), at the same place on the same display. Each page's time
// from its load to drawn whole (and to visibly drawn, beside it), by the same reading of the screen's middle
// as a turn's. What the program adds to that is the turn's own overhead; the page's own drawing is the same
// in both.
struct FloorDraws {
    std::vector<double> whole, visible;
};

FloorDraws floor_draws(Display* display, int pages) {
    FloorDraws draws;
    const auto file =
        std::filesystem::temp_directory_path() / ("brelin-turn-floor-" + std::to_string(::getpid()));
    brelin::bench::Child floor(FLOOR_PROGRAM, {"--page-file", file.string()}, {});
    std::optional<Window> window;
    if (!wait_for([&] { return (window = brelin::mapped_window_of(display, floor.pid())).has_value(); }, 30s,
                  20ms))
        return draws;
    const std::string id = std::to_string(*window);
    if (std::system(("xdotool windowsize " + id + " 1280 800 windowmove " + id + " 0 0").c_str()) != 0)
        return draws;
    std::this_thread::sleep_for(2s);
    const Place where = place_of(display, *window);
    for (int n = 1; n <= pages; ++n) {
        std::ofstream(file) << app_page(n);
        std::vector<Look> looks{{Clock::now(), median_colour(middle_patch(display, where))}};
        const auto loaded = Clock::now();
        std::optional<Clock::time_point> whole;
        ::kill(floor.pid(), SIGUSR1);
        wait_for(
            [&] {
                const auto patch = middle_patch(display, where);
                const auto now = Clock::now();
                looks.push_back({now, median_colour(patch)});
                if (!shows(patch, colour_of(n))) return false;
                whole = now;
                return true;
            },
            10s, 2ms);
        if (const auto visible = first_visible(looks, loaded, colour_of(n)); whole && visible) {
            draws.whole.push_back(ms(*whole - loaded));
            draws.visible.push_back(ms(*visible - loaded));
            std::printf("floor page %d: load -> drawn whole %.1f ms (visible %.1f ms)\n", n,
                        draws.whole.back(), draws.visible.back());
        } else {
            std::fprintf(stderr, "floor page %d never showed\n", n);
        }
        std::this_thread::sleep_for(300ms);
    }
    floor.stop();
    std::filesystem::remove(file);
    return draws;
}

// A fixed load beside the run: this program again, burning two processors of those it may run on (the first
// two), pinned there, from its start to its end.
class Burner {
  public:
    Burner() {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
        for (int cpu = 0; cpu < CPU_SETSIZE && cores_.size() < 2; ++cpu)
            if (CPU_ISSET(cpu, &allowed)) cores_.push_back(cpu);
        if (cores_.size() < 2) return;
        std::string self(4096, '\0');
        const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
        if (n <= 0) return;
        self.resize(static_cast<std::size_t>(n));
        child_.emplace(
            self,
            std::vector<std::string>{kBurnFlag, std::to_string(cores_[0]) + "," + std::to_string(cores_[1])},
            std::vector<std::string>{});
        std::this_thread::sleep_for(500ms);  // both threads spinning before anything is timed
    }
    bool burning() const { return child_.has_value(); }
    std::string cores() const {
        return cores_.size() < 2 ? "" : std::to_string(cores_[0]) + " and " + std::to_string(cores_[1]);
    }

    static constexpr const char* kBurnFlag = "--burn-cores";

    // The burner's own main: spins on the two processors named "a,b" until it is stopped.
    [[noreturn]] static void burn(const char* cores) {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int a = std::atoi(cores),
                  b = std::atoi(std::strchr(cores, ',') ? std::strchr(cores, ',') + 1 : cores);
        CPU_SET(a, &set);
        CPU_SET(b, &set);
        ::sched_setaffinity(0, sizeof set, &set);
        const auto spin = [] {
            for (volatile std::uint64_t n = 0;; n = n + 1) {
            }
        };
        std::thread other(spin);
        spin();
    }

  private:
    std::vector<int> cores_;
    std::optional<brelin::bench::Child> child_;
};

// Arg 1: the whole run (turns and floor) under the fixed load of a Burner.
void BM_TurnOverhead(benchmark::State& state) {
    const brelin::bench::DisplayHandle handle = brelin::bench::driven_display(state);
    if (!handle) return;
    Display* display = handle.get();
    const std::string load_before = brelin::bench::load_average();
    const double busy_before = brelin::bench::load_now();
    std::optional<Burner> burner;
    std::string load_cores;
    if (state.range(0) == 1) {
        burner.emplace();
        if (!burner->burning()) {
            state.SkipWithError("the load could not be started (fewer than two processors to burn)");
            return;
        }
        load_cores = "processors " + burner->cores();
    }
    std::atomic<int> apps{0};
    HeldTurn held;
    brelin::testing::LoopbackModel model("turn-model", [&apps, &held](const Json& body, int) {
        if (held.waited(body))
            return brelin::testing::chat_stream({Json{{"content", "Done."}}}, "stop", "turn-model");
        if (brelin::testing::last_role(body) == "tool")
            return brelin::testing::chat_stream({Json{{"content", "Here it is."}}}, "stop", "turn-model");
        const int n = ++apps;
        std::this_thread::sleep_for(model_wait());
        return brelin::testing::render_call_stream("Turn " + std::to_string(n), app_page(n), "turn-model");
    });
    std::vector<double> to_request, to_whole, to_visible;
    Requests requests;
    for (auto _ : state) {
        brelin::bench::ProgramOnModel program(display, program_path(), "turn", model.port(), "turn-model");
        if (!program.window) {
            state.SkipWithError("the window never showed");
            break;
        }
        const Place where = place_of(display, *program.window);
        for (int turn = 1; turn <= turns(); ++turn) {
            click_message_box(where);
            type_text(requests.next(turn));
            std::this_thread::sleep_for(400ms);
            const std::size_t before = model.timings().size();
            const int app = apps.load() + 1;
            const auto pressed = Clock::now();
            press_return(display);
            std::optional<Clock::time_point> whole;
            std::vector<Look> looks;
            wait_for(
                [&] {
                    const auto patch = middle_patch(display, where);
                    const auto now = Clock::now();
                    looks.push_back({now, median_colour(patch)});
                    if (!shows(patch, colour_of(app))) return false;
                    whole = now;
                    return true;
                },
                30s, 2ms);
            // The app's answer is the turn's first request; the closing sentence follows.
            const bool asked =
                wait_for([&] { return model.timings().size() >= before + 1; }, whole ? 30s : 2s);
            if (asked) wait_for([&] { return model.timings().size() >= before + 2; }, 30s);
            const auto timings = model.timings();
            if (!whole || !asked || !timings[before].last_byte) {
                // A new task all the same: the next turn must not land in a task still busy with this one.
                std::fprintf(stderr, "turn %d: the app never showed%s\n", turn,
                             asked ? "" : " (the model was never asked)");
            } else {
                const auto last_byte = *timings[before].last_byte;
                const auto visible = first_visible(looks, last_byte, colour_of(app)).value_or(*whole);
                to_request.push_back(ms(timings[before].arrived - pressed));
                to_whole.push_back(ms(*whole - last_byte));
                to_visible.push_back(ms(visible - last_byte));
                std::printf(
                    "turn %d: Enter -> request %.1f ms, last byte -> app drawn whole %.1f ms (first visible "
                    "%.1f ms)\n",
                    turn, to_request.back(), to_whole.back(), to_visible.back());
            }
            std::this_thread::sleep_for(600ms);  // the app is saved
            new_task(display, where);
            if (turn == 1 && leaves_one_waiting()) {
                const std::size_t asked_before = model.timings().size();
                click_message_box(where);
                type_text(requests.close_to_first());
                std::this_thread::sleep_for(400ms);
                press_return(display);
                std::this_thread::sleep_for(1500ms);
                if (model.timings().size() != asked_before)
                    std::fprintf(stderr, "the request close to the first went to the model: no task waits\n");
                new_task(display, where);
            }
            if (turn == 1 && leaves_one_busy()) {
                const std::size_t asked_before = model.timings().size();
                click_message_box(where);
                const std::string request = requests.next(0);
                held.hold(request);
                type_text(request);
                std::this_thread::sleep_for(400ms);
                press_return(display);
                if (!wait_for([&] { return model.timings().size() > asked_before; }, 10s))
                    std::fprintf(stderr, "the held request never reached the model: no task is busy\n");
                brelin::bench::sh("xdotool key ctrl+n");  // the shortcut, whatever the box does while busy
                std::this_thread::sleep_for(900ms);
            }
        }
        held.release();
        program.stop();
    }
    held.release();  // the model's threads end with it
    const FloorDraws floor_run = floor_draws(display, turns());
    const Spread floor = spread_of(floor_run.whole), floor_visible = spread_of(floor_run.visible);
    const Spread request = spread_of(to_request), screen = spread_of(to_whole),
                 visible = spread_of(to_visible);
    burner.reset();
    // The load's own two processors count in the load average: what is judged is the machine's other work.
    const double own_load = burner ? 2 : 0;
    const bool busy =
        brelin::bench::busy_machine(std::max(busy_before, brelin::bench::load_now() - own_load));
    state.counters["turns"] = static_cast<double>(to_request.size());
    state.counters["enter_to_request_ms"] = request.median;
    state.counters["last_byte_to_drawn_ms"] = screen.median;
    state.counters["last_byte_to_visible_ms"] = visible.median;
    state.counters["floor_load_to_drawn_ms"] = floor.median;
    const std::string holding =
        model_wait().count() > 0 ? "each app held " + std::to_string(model_wait().count()) + " ms, " : "";
    // Under the fixed load the page's own drawing slows too: the target is then twice the floor's.
    const double target = state.range(0) == 1 ? 2 * floor.median : 100;
    const std::string target_text = state.range(0) == 1 ? "target 2x the floor's drawing, " +
                                                              std::to_string(static_cast<int>(target)) + " ms"
                                                        : "target 100 ms";
    std::printf(
        "%s%s%s%sover %zu turns (median, range): model's last byte -> app drawn whole %.1f ms (%.1f-%.1f), "
        "%s: "
        "%s; first visible %.1f ms (%.1f-%.1f); Enter -> request at the model %.1f ms (%.1f-%.1f), target 50 "
        "ms: %s\n",
        state.range(0) == 1 ? ("under a fixed load (two processors burnt, " + load_cores + "), ").c_str()
                            : "",
        leaves_one_waiting() ? "a task waiting on the rail, " : "",
        leaves_one_busy() ? "a task busy on the rail, " : "", holding.c_str(), to_request.size(),
        screen.median, screen.low, screen.high, target_text.c_str(),
        brelin::bench::verdict(busy, !to_whole.empty() && screen.median <= target), visible.median,
        visible.low, visible.high, request.median, request.low, request.high,
        brelin::bench::verdict(busy, !to_request.empty() && request.median <= 50));
    std::printf(
        "the same pages in the floor window (%s): load -> drawn whole %.1f ms (%.1f-%.1f), visible %.1f ms "
        "(%.1f-%.1f); the turn's own overhead, last byte -> app drawn whole less the floor's drawing of the "
        "page, %.1f ms\nload average before: %s, after: %s (%u processors)\n",
        FLOOR_PROGRAM, floor.median, floor.low, floor.high, floor_visible.median, floor_visible.low,
        floor_visible.high, screen.median - floor.median, load_before.c_str(),
        brelin::bench::load_average().c_str(), std::thread::hardware_concurrency());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == Burner::kBurnFlag) Burner::burn(argv[2]);
    benchmark::RegisterBenchmark("TurnOverhead", BM_TurnOverhead)
        ->Arg(0)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("TurnOverheadUnderLoad", BM_TurnOverhead)
        ->Arg(1)
        ->Iterations(1)
        ->Unit(benchmark::kSecond);
    return brelin::bench::run_on_display(argc, argv);
}
