// What the page's animations cost while they run, drawn in software as the program draws them (no accelerated
// compositing): the host page in the program's own web views at 1280 × 800 on the real IPC entry, and for
// each animation the processor time of the whole process tree (this process, which holds the program's
// window and IPC entry, and its web and network processes) as a share of one core, and the round trip of an
// IPC call ("get_status") made by the page while the animation runs.
//   - placeholder typer: the message box's placeholder typing its examples, as it does for the first 15 s
//     while there is no account;
//   - still: the settled page once the typer has stopped, nothing moving (the reference);
//   - thinking orb: the orb a turn shows on the empty stage of the docked layout (js/fire.js);
//   - parked busy: a parked task whose turn goes on, its busy ring turning on the rail beside an empty stage;
//   - parked waiting: a parked task waiting for the person's pick, its dot pulsing on the rail;
//   - browser loading: the in-app browser's address field while a page loads, its sheen running;
//   - explorer list: the file explorer's List view holding 200 names, more than its box shows, once the
//     engine's own scroll bar, shown as the list appears, has faded (it draws some fifty times a second for
//     about four seconds after the list appears or scrolls);
//   - explorer storing: the file explorer's list pulsing while dropped files are stored (sixty names in its
//     List view, put in once its own list is read, more than its box shows), once the scroll bar has faded;
//   - intro: the first-run intro's timeline, its orb of strands flying between the scenes;
//   - intro end: the intro's last screen, where the orb turns until the person picks a way on;
//   - then the intro once more, scene by scene (opening, lens, ticker, live, end), each scene's share of
//     a core over its whole time on screen, cross-fade included.
// With each figure, what the view repainted: the area and the number of repaints a second (the program's side
// draws each piece the web process sends, so this is what was painted and copied in software).
// Targets: under 30 % of one core and an IPC round trip under 2 ms while any of them runs.
//
// Needs a display: without DISPLAY it starts its own Xvfb. Run: brelin_animation_bench.
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"
#include "app/platform/tests/main_loop.hpp"
#include "app/platform/tests/page_script.hpp"
#include "app/platform/tests/real_entry.hpp"
#include "app/platform/web_views.hpp"
#include "bench/desktop_harness.hpp"

namespace brelin {
namespace {

using namespace std::chrono_literals;
constexpr auto kWarmUp = 1500ms, kSpan = 3000ms;
constexpr int kCalls = 30, kBurst = 5;
constexpr double kCpuTarget = 30, kRoundTripTarget = 2;

// The page's own measure: `kCalls` bursts of `kBurst` calls one after the other (the page's clock counts
// whole milliseconds, so a burst's time over its calls gives the round trip finer), a short pause between
// bursts. Leaves its findings in window.__animationProbe.
constexpr const char* kProbe = R"JS((() => {
  window.__animationProbe = null;
  const invoke = window.__BRELIN__.core.invoke;
  (async () => {
    const trips = [];
    for (let i = 0; i < %d; i++) {
      const t0 = performance.now();
      for (let j = 0; j < %d; j++) await invoke("get_status", { token: "the-token" });
      trips.push((performance.now() - t0) / %d);
      await new Promise((r) => setTimeout(r, 50));
    }
    window.__animationProbe = JSON.stringify({ trips });
  })();
  return 1;
})())JS";

// What the view repainted so far: its damaged area in pixels and the number of repaints.
struct Painted {
    double pixels = 0;
    long repaints = 0;
};
Painted painted;

gboolean count_repaint(GtkWidget*, cairo_t* cr, gpointer) {
    cairo_rectangle_list_t* list = cairo_copy_clip_rectangle_list(cr);
    if (list->status == CAIRO_STATUS_SUCCESS)
        for (int i = 0; i < list->num_rectangles; ++i)
            painted.pixels += list->rectangles[i].width * list->rectangles[i].height;
    cairo_rectangle_list_destroy(list);
    ++painted.repaints;
    return FALSE;
}

struct Page {
    std::unique_ptr<AssetStore> assets = std::make_unique<AssetStore>(embedded_assets());
    RealEntry real;
    std::unique_ptr<WebViews> views;
    WebKitWebView* view = nullptr;

    bool open(std::string& error) {
        if (!real.ready()) return error = "the IPC entry could not be made", false;
        auto made = real.make_views(*assets);
        if (!made) return error = made.error(), false;
        views = std::move(*made);
        view = make_main_window(*views);
        if (!view) return error = "the main window could not be made", false;
        g_signal_connect(view, "draw", G_CALLBACK(count_repaint), nullptr);
        skip_first_run_intro(view);
        const bool settled = run_until(
            [&] {
                return evaluate(view,
                                "document.getElementById('app').classList.contains('booting') ? '' : 'y'")
                           .value_or("") == "y";
            },
            60s);
        if (!settled) return error = "the page never settled", false;
        pause(1s);  // the title and message box fade in
        return true;
    }

    void run(const char* script) { evaluate(view, script); }

    static void pause(std::chrono::milliseconds time) {
        const auto until = std::chrono::steady_clock::now() + time;
        run_until([&] { return std::chrono::steady_clock::now() >= until; });
    }
};

// Processor time of the process tree so far, in seconds.
double tree_cpu_seconds() {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    double total = 0;
    for (pid_t pid : process_tree(::getpid())) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::stoull(field);
            if (i == 15) stime = std::stoull(field);
        }
        total += static_cast<double>(utime + stime) / tick;
    }
    return total;
}

// The tree's processor time and the view's repaints from a starting point.
struct Usage {
    double cpu_seconds = tree_cpu_seconds();
    Painted drawn = painted;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();

    double seconds() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - at).count();
    }
};

struct Figures {
    double cpu_percent = 0, trip_median_ms = 0, trip_p90_ms = 0, mpx_per_s = 0, repaints_per_s = 0,
           seconds = 0;
    bool ok = false;

    void add_usage_since(const Usage& from) {
        const double seconds = from.seconds();
        cpu_percent = 100.0 * (tree_cpu_seconds() - from.cpu_seconds) / seconds;
        mpx_per_s = (painted.pixels - from.drawn.pixels) / 1e6 / seconds;
        repaints_per_s = static_cast<double>(painted.repaints - from.drawn.repaints) / seconds;
    }
};

// The tree's processor time over a span with nothing else asked of the page, then the probe's round trips.
Figures measure(Page& page) {
    Page::pause(kWarmUp);
    const Usage from;
    Page::pause(kSpan);
    Figures out;
    out.add_usage_since(from);

    char probe[2048];
    std::snprintf(probe, sizeof probe, kProbe, kCalls, kBurst, kBurst);
    page.run(probe);
    std::string found;
    run_until(
        [&] {
            found = evaluate(page.view, "window.__animationProbe || ''").value_or("");
            if (found.empty()) Page::pause(200ms);
            return !found.empty();
        },
        60s);
    if (found.empty()) return out;
    const Json answer = Json::parse(found, nullptr, false);
    if (answer.is_discarded()) return out;
    std::vector<double> trips = answer.value("trips", std::vector<double>{});
    if (trips.empty()) return out;
    std::sort(trips.begin(), trips.end());
    out.trip_median_ms = trips[trips.size() / 2];
    out.trip_p90_ms = trips[trips.size() * 9 / 10];
    out.ok = true;
    return out;
}

Page* page = nullptr;

struct Scene {
    const char* name;
    const char* start;  // a script that starts the animation, or none
    const char* wait;   // a script that answers "y" once the scene is there, or none
    const char* stop;   // a script that ends it
};

// Ends a parked scene: the parked task's turn over, the task closed, the rail gone.
constexpr const char* kDropParked =
    "Promise.all([import('./js/stage/layout.js'), import('./js/stage/tasks.js')])"
    ".then(([l, t]) => { const p = window.__parked; p.choiceId = null; l.setBusy(p, false); t.closeTask(p); "
    "}); 1";

// Answers "y" once the message box's placeholder has not changed for 3 s: the typer rests 2 s between its
// examples, so by then it has stopped.
constexpr const char* kTyperStopped =
    "(() => { const w = window.__typerWatch ||= (() => { const o = { at: performance.now() }; "
    "new MutationObserver(() => (o.at = performance.now())).observe(document.getElementById('input'), "
    "{ attributeFilter: ['placeholder'] }); return o; })(); "
    "return performance.now() - w.at > 3000 ? 'y' : ''; })()";

// Opens the file explorer and puts `%d` names into its List view once its own list is read.
constexpr const char* kExplorerNames =
    "import('./js/commands/files.js').then((m) => { m.cmdFiles(); const mark = () => { "
    "const card = document.querySelector('.explorer-card'); const list = card?.querySelector('.ex-items'); "
    "if (!list) return setTimeout(mark, 50); "
    "setTimeout(() => { list.className = 'ex-items ex-list'; "
    "list.replaceChildren(...Array.from({ length: %d }, (_, i) => "
    "Object.assign(document.createElement('div'), "
    "{ className: 'ex-item', textContent: 'File ' + i + '.txt' }))); window.__namesAt = performance.now(); "
    "%s }, 500); }; mark(); }); 1";

std::string explorer_names(int count, const char* then) {
    char script[2048];
    std::snprintf(script, sizeof script, kExplorerNames, count, then);
    return script;
}

// Answers "y" once `shown` holds and the list's scroll bar, which the engine shows as the names appear, has
// faded (some four seconds later).
std::string once_scroll_bar_faded(const char* shown) {
    return std::string("(") + shown + ") && performance.now() - window.__namesAt > 5000 ? 'y' : ''";
}
const std::string kExplorerList = explorer_names(200, "");
const std::string kExplorerStoring = explorer_names(60, "card.classList.add('ex-storing');");
const std::string kExplorerListShown = once_scroll_bar_faded("window.__namesAt");
const std::string kExplorerStoringShown =
    once_scroll_bar_faded("document.querySelector('.explorer-card.ex-storing')");
constexpr const char* kCloseCard = "import('./js/overlays.js').then((o) => o.current?.close(null)); 1";

const Scene kScenes[] = {
    {"placeholder typer", nullptr, nullptr, nullptr},
    {"still", nullptr, kTyperStopped, nullptr},
    // As a turn starts: the docked layout, its stage faded in, the orb on it (shown, so drawn), and the
    // caption's activity with its spinner.
    {"thinking orb",
     "Promise.all([import('./js/stage/layout.js'), import('./js/stage/tasks.js'), "
     "import('./js/core/i18n.js')])"
     ".then(([l, t, i]) => { l.setActive(true); l.setBusy(t.front, true); "
     "l.setCaption(t.front, { activity: i.L('activity.thinking') }); }); 1",
     "(() => { const h = document.getElementById('thinker'); return h.classList.contains('on') && "
     "document.getElementById('app').classList.contains('active') && "
     "h.checkVisibility({ opacityProperty: true, visibilityProperty: true }) ? 'y' : ''; })()",
     "Promise.all([import('./js/stage/layout.js'), import('./js/stage/tasks.js')])"
     ".then(([l, t]) => { l.setBusy(t.front, false); l.setCaption(t.front); l.setActive(false); }); 1"},
    // A task goes to the rail with its turn still running (the orb is the front task's alone, so it goes).
    {"parked busy",
     "Promise.all([import('./js/stage/layout.js'), import('./js/stage/tasks.js')])"
     ".then(([l, t]) => { window.__parked = t.front; l.setBusy(t.front, true); t.switchTo(t.createTask()); "
     "}); 1",
     "document.querySelector('#rail-list .slot.busy') && "
     "!document.getElementById('thinker').classList.contains('on') ? 'y' : ''",
     kDropParked},
    {"parked waiting",
     "Promise.all([import('./js/stage/layout.js'), import('./js/stage/tasks.js')])"
     ".then(([l, t]) => { const p = window.__parked = t.front; l.setBusy(p, true); p.choiceId = 'c1'; "
     "t.switchTo(t.createTask()); }); 1",
     "document.querySelector('#rail-list .slot.waiting') && "
     "!document.getElementById('thinker').classList.contains('on') ? 'y' : ''",
     kDropParked},
    {"browser loading",
     "(() => { const b = document.getElementById('browser'); b.hidden = false; b.classList.add('loading'); "
     "return 1; })()",
     nullptr,
     "(() => { const b = document.getElementById('browser'); b.hidden = true; b.classList.remove('loading'); "
     "return 1; })()"},
    {"explorer list", kExplorerList.c_str(), kExplorerListShown.c_str(), kCloseCard},
    {"explorer storing", kExplorerStoring.c_str(), kExplorerStoringShown.c_str(), kCloseCard},
    {"intro", "import('./js/intro.js').then((m) => m.playIntro({})); 1",
     "document.getElementById('intro') ? 'y' : ''", nullptr},
    {"intro end", nullptr, "document.querySelector('#intro[data-scene=\"end\"]') ? 'y' : ''",
     "document.querySelector('#intro [data-pick]')?.click(); 1"},
};

std::vector<std::pair<std::string, Figures>> results;

void BM_Animation(benchmark::State& state) {
    const Scene& scene = kScenes[state.range(0)];
    if (!page) {
        state.SkipWithError("the page did not open");
        return;
    }
    if (scene.start) page->run(scene.start);
    if (scene.wait && !run_until([&] { return evaluate(page->view, scene.wait).value_or("") == "y"; }, 90s)) {
        state.SkipWithError("the animation never showed");
        return;
    }
    Figures figures;
    for (auto _ : state) {
        figures = measure(*page);
        if (!figures.ok) {
            state.SkipWithError("the page's probe gave no answer");
            break;
        }
        state.SetIterationTime(figures.trip_median_ms / 1000.0);
    }
    if (scene.stop) page->run(scene.stop);
    state.SetLabel(scene.name);
    state.counters["cpu_percent"] = figures.cpu_percent;
    state.counters["ipc_median_ms"] = figures.trip_median_ms;
    state.counters["ipc_p90_ms"] = figures.trip_p90_ms;
    state.counters["painted_mpx_per_s"] = figures.mpx_per_s;
    if (figures.ok) results.emplace_back(scene.name, figures);
}

// The intro played through, each scene's usage over its time on screen (sampled every 250 ms), in order.
std::vector<std::pair<std::string, Figures>> intro_scenes;

void BM_IntroScenes(benchmark::State& state) {
    if (!page) {
        state.SkipWithError("the page did not open");
        return;
    }
    for (auto _ : state) {
        intro_scenes.clear();
        // The intro of the scenes before may still be fading out.
        run_until(
            [&] {
                return evaluate(page->view, "document.getElementById('intro') ? '' : 'y'").value_or("") ==
                       "y";
            },
            10s);
        page->run("import('./js/intro.js').then((m) => m.playIntro({})); 1");
        std::map<std::string, std::pair<Usage, Usage>> spans;  // each scene's first and last sample
        std::vector<std::string> order;
        std::string shown;  // the scene on screen since the last sample
        Usage last;
        const auto began = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - began < 90s) {
            const Usage now;
            if (!shown.empty()) {
                if (!spans.contains(shown))
                    order.push_back(shown), spans.emplace(shown, std::pair{last, now});
                spans.at(shown).second = now;
            }
            last = now;
            shown =
                evaluate(page->view, "document.getElementById('intro')?.dataset.scene || ''").value_or("");
            if (shown == "end" && spans.contains("end") &&
                std::chrono::duration<double>(now.at - spans.at("end").first.at).count() > 3)
                break;
            Page::pause(250ms);
        }
        page->run("document.querySelector('#intro [data-pick=\"skip\"]')?.click(); 1");
        Page::pause(1s);
        for (const std::string& name : order) {
            const auto& [from, to] = spans.at(name);
            // The scene's span: from the last sample before it showed to the last while it showed.
            const double seconds = std::chrono::duration<double>(to.at - from.at).count();
            if (seconds <= 0) continue;
            Figures f;
            f.cpu_percent = 100.0 * (to.cpu_seconds - from.cpu_seconds) / seconds;
            f.mpx_per_s = (to.drawn.pixels - from.drawn.pixels) / 1e6 / seconds;
            f.repaints_per_s = static_cast<double>(to.drawn.repaints - from.drawn.repaints) / seconds;
            f.seconds = seconds;
            f.ok = true;
            intro_scenes.emplace_back(name, f);
            state.counters["cpu_percent_" + name] = f.cpu_percent;
        }
    }
}

}  // namespace
}  // namespace brelin

int main(int argc, char** argv) {
    using namespace brelin;
    if (!bench::ensure_display() || !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "no display, and Xvfb could not be started\n");
        return 1;
    }
    static Page opened;
    std::string error;
    if (opened.open(error)) {
        page = &opened;
    } else {
        std::fprintf(stderr, "the host page did not open: %s\n", error.c_str());
    }
    // The scenes run in order: the intro's end follows its timeline.
    benchmark::RegisterBenchmark("Animation", BM_Animation)
        ->DenseRange(0, static_cast<int>(std::size(kScenes)) - 1)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("AnimationIntroScenes", BM_IntroScenes)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    const std::string load = [] {
        std::ifstream in("/proc/loadavg");
        std::string one;
        in >> one;
        return one;
    }();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("at 1280 x 800, compositing off (load average %s at the start):\n", load.c_str());
    for (const auto& [name, f] : results)
        std::printf(
            "%-16s %5.1f %% of a core (target < %.0f: %s), IPC round trip median %.2f ms, "
            "p90 %.2f ms (target < %.0f: %s); repainted %.1f Mpx/s in %.0f repaints/s\n",
            name.c_str(), f.cpu_percent, kCpuTarget, f.cpu_percent < kCpuTarget ? "met" : "NOT met",
            f.trip_median_ms, f.trip_p90_ms, kRoundTripTarget,
            f.trip_median_ms < kRoundTripTarget ? "met" : "NOT met", f.mpx_per_s, f.repaints_per_s);
    if (!intro_scenes.empty()) std::printf("the intro scene by scene, each over its whole time on screen:\n");
    for (const auto& [name, f] : intro_scenes)
        std::printf(
            "intro %-7s %5.1f %% of a core (target < %.0f: %s); repainted %.1f Mpx/s in %.0f repaints/s, "
            "on screen %.1f s\n",
            name.c_str(), f.cpu_percent, kCpuTarget, f.cpu_percent < kCpuTarget ? "met" : "NOT met",
            f.mpx_per_s, f.repaints_per_s, f.seconds);
    if (page) page->views->destroy(kMainWindow.label);
    bench::own_display().reset();
    return 0;
}
