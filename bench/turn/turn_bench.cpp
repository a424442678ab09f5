// A turn's own overhead, as a person meets it: the real program on a display, a loopback model that answers
// at once with an app, and a request typed into the message box through the X server. Two figures per turn:
// - Enter to the request at the model: from the Return key's press (XTest) to the model's request read whole;
//   target 50 ms;
// - the model's last byte to the app on screen: from the last byte of the answer with the app to the first
//   screenshot in which the app is visibly drawn: the middle of the stage has moved at least a third of the
//   way from the colour it showed at the last byte to the app's colour (the screen is read every 2 ms);
//   target 100 ms. A new app fades in, and a person sees it from the fade's first frames, not at its end.
//   Beside it, the older figure: the first screenshot whose middle shows the app's colour itself, give or
//   take the last of a fading veil, which waits for the app's fade (and the veil's) to end.
// Then the floor: the same pages loaded one by one into the barest web view with the program's own engine
// choices, timed from the load to visibly drawn in the same way; the last byte's figure less the floor's is
// the turn's own overhead, what the program adds to the page's own drawing. Each turn asks for a new app of a
// colour of its own, in words unlike every earlier request's (no saved app is offered instead); between
// turns, whether the app showed or not, /new empties the stage. The figures are the median of the turns, with
// their range.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace {

using brelin::bench::click_message_box;
using brelin::bench::Place;
using brelin::bench::place_of;
using brelin::bench::type_text;
using brelin::bench::wait_for;

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The colour of the app of turn `n`: one no other part of the screen uses, far from the turn before.
unsigned long colour_of(int n) {
    return 0x13a800ul + static_cast<unsigned long>(n * 53 % 256);
}

// An app of that colour whose text stays in a column on the left, clear of the patch the screen is read at:
// glyphs in the patch held the reading back until a layout happened to move them out of it.
std::string app_page(int n) {
    char colour[8];
    std::snprintf(colour, sizeof colour, "#%06lx", colour_of(n));
    std::string html = std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Turn ") +
                       std::to_string(n) +
                       "</title></head><body style=\"margin:0;height:100vh;background:" + colour +
                       "\"><main style=\"width:25%;padding:40px;color:#fff;font:600 22px sans-serif\">";
    // A page of the size the model writes (about 20 KB).
    for (int row = 0; html.size() < 20'000; ++row)
        html += "<p>Row " + std::to_string(row) + " of turn " + std::to_string(n) + "</p>";
    return html + "</main></body></html>";
}

// Whether two colours differ by at most 24 in each channel: the app seen through the last of a fading veil
// counts as on screen, the veil itself does not.
bool near(unsigned long a, unsigned long b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
        if (d > 24 || d < -24) return false;
    }
    return true;
}

// The pixels of a small patch in the middle of the stage.
std::vector<unsigned long> middle_patch(Display* display, const Place& where) {
    constexpr int kSide = 24;
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(display, DefaultRootWindow(display), where.x + where.w / 2 - kSide / 2,
                              where.y + where.h * 2 / 5, kSide, kSide, AllPlanes, ZPixmap);
    if (!image) return pixels;
    pixels.reserve(kSide * kSide);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) pixels.push_back(XGetPixel(image, x, y));
    XDestroyImage(image);
    return pixels;
}

// Whether most of the patch shows `colour`.
bool shows(const std::vector<unsigned long>& patch, unsigned long colour) {
    const auto hits =
        std::count_if(patch.begin(), patch.end(), [&](unsigned long p) { return near(p, colour); });
    return !patch.empty() && hits > static_cast<std::ptrdiff_t>(patch.size() * 3 / 4);
}

// The patch's colour: each channel's median, so that a thin line of the thinking animation crossing the patch
// does not move it.
unsigned long median_colour(const std::vector<unsigned long>& patch) {
    if (patch.empty()) return 0;
    unsigned long colour = 0;
    std::vector<int> channel(patch.size());
    for (int shift : {0, 8, 16}) {
        for (std::size_t i = 0; i < patch.size(); ++i)
            channel[i] = static_cast<int>((patch[i] >> shift) & 0xff);
        std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
        colour |= static_cast<unsigned long>(channel[channel.size() / 2]) << shift;
    }
    return colour;
}

// How far colour `now` has gone from `from` toward `to`, 0 to 1 (1 when the two were already alike).
double progress(unsigned long from, unsigned long now, unsigned long to) {
    double whole = 0, left = 0;
    for (int shift : {0, 8, 16}) {
        const auto at = [shift](unsigned long c) { return static_cast<double>((c >> shift) & 0xff); };
        whole += (at(to) - at(from)) * (at(to) - at(from));
        left += (at(to) - at(now)) * (at(to) - at(now));
    }
    return whole < 1 ? 1.0 : 1.0 - std::sqrt(left / whole);
}

// The middle's colour at a moment of the turn.
struct Look {
    Clock::time_point at;
    unsigned long colour;
};

// The first moment after `last_byte` at which the app of `colour` is visibly drawn: the middle has gone a
// third of the way from what it showed at the last byte toward the app's colour.
std::optional<Clock::time_point> first_visible(const std::vector<Look>& looks, Clock::time_point last_byte,
                                               unsigned long colour) {
    const auto after =
        std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.at > last_byte; });
    if (after == looks.begin() || after == looks.end()) return std::nullopt;
    const unsigned long before = std::prev(after)->colour;
    for (auto l = after; l != looks.end(); ++l)
        if (progress(before, l->colour, colour) >= 1.0 / 3) return l->at;
    return std::nullopt;
}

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

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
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
// from its load to visibly drawn, by the same reading of the screen's middle as a turn's. What the program
// adds to that is the turn's own overhead; the page's own drawing is the same in both.
std::vector<double> floor_draws(Display* display, int pages) {
    std::vector<double> draws;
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
        ::kill(floor.pid(), SIGUSR1);
        const bool shown = wait_for(
            [&] {
                const auto patch = middle_patch(display, where);
                looks.push_back({Clock::now(), median_colour(patch)});
                return shows(patch, colour_of(n));
            },
            10s, 2ms);
        if (const auto visible = first_visible(looks, loaded, colour_of(n)); shown && visible) {
            draws.push_back(ms(*visible - loaded));
            std::printf("floor page %d: load -> visible %.1f ms\n", n, draws.back());
        } else {
            std::fprintf(stderr, "floor page %d never showed\n", n);
        }
        std::this_thread::sleep_for(300ms);
    }
    floor.stop();
    std::filesystem::remove(file);
    return draws;
}

void BM_TurnOverhead(benchmark::State& state) {
    const brelin::bench::DisplayHandle handle = brelin::bench::driven_display(state);
    if (!handle) return;
    Display* display = handle.get();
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
    std::vector<double> to_request, to_screen, to_colour;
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
            std::optional<Clock::time_point> on_screen;
            std::vector<Look> looks;
            wait_for(
                [&] {
                    const auto patch = middle_patch(display, where);
                    const auto now = Clock::now();
                    looks.push_back({now, median_colour(patch)});
                    if (!shows(patch, colour_of(app))) return false;
                    on_screen = now;
                    return true;
                },
                30s, 2ms);
            // The app's answer is the turn's first request; the closing sentence follows.
            const bool asked =
                wait_for([&] { return model.timings().size() >= before + 1; }, on_screen ? 30s : 2s);
            if (asked) wait_for([&] { return model.timings().size() >= before + 2; }, 30s);
            const auto timings = model.timings();
            if (!on_screen || !asked || !timings[before].last_byte) {
                // A new task all the same: the next turn must not land in a task still busy with this one.
                std::fprintf(stderr, "turn %d: the app never showed%s\n", turn,
                             asked ? "" : " (the model was never asked)");
            } else {
                const auto last_byte = *timings[before].last_byte;
                const auto visible = first_visible(looks, last_byte, colour_of(app)).value_or(*on_screen);
                to_request.push_back(ms(timings[before].arrived - pressed));
                to_screen.push_back(ms(visible - last_byte));
                to_colour.push_back(ms(*on_screen - last_byte));
                std::printf(
                    "turn %d: Enter -> request %.1f ms, last byte -> app visible %.1f ms "
                    "(its colour whole %.1f ms)\n",
                    turn, to_request.back(), to_screen.back(), to_colour.back());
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
    const Spread floor = spread_of(floor_draws(display, turns()));
    const Spread request = spread_of(to_request), screen = spread_of(to_screen),
                 colour = spread_of(to_colour);
    state.counters["turns"] = static_cast<double>(to_request.size());
    state.counters["enter_to_request_ms"] = request.median;
    state.counters["last_byte_to_screen_ms"] = screen.median;
    state.counters["last_byte_to_colour_ms"] = colour.median;
    state.counters["floor_load_to_screen_ms"] = floor.median;
    const std::string holding =
        model_wait().count() > 0 ? "each app held " + std::to_string(model_wait().count()) + " ms, " : "";
    std::printf(
        "%s%s%sover %zu turns (median, range): Enter -> request at the model %.1f ms (%.1f-%.1f), target 50 "
        "ms; "
        "model's last byte -> app on screen %.1f ms (%.1f-%.1f), target 100 ms; "
        "-> the app's colour whole %.1f ms (%.1f-%.1f)\n",
        leaves_one_waiting() ? "a task waiting on the rail, " : "",
        leaves_one_busy() ? "a task busy on the rail, " : "", holding.c_str(), to_request.size(),
        request.median, request.low, request.high, screen.median, screen.low, screen.high, colour.median,
        colour.low, colour.high);
    std::printf(
        "the same pages in the floor window (%s): load -> visible %.1f ms (%.1f-%.1f); the turn's own "
        "overhead, last byte -> app on screen less the floor's drawing of the page, %.1f ms\n",
        FLOOR_PROGRAM, floor.median, floor.low, floor.high, screen.median - floor.median);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::RegisterBenchmark("TurnOverhead", BM_TurnOverhead)->Iterations(1)->Unit(benchmark::kSecond);
    return brelin::bench::run_on_display(argc, argv);
}
