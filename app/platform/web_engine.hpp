#pragma once
// The web engine's own choices, made the same way for every web context of the program: the renderer, the
// script compilers, the memory settings of the web processes, the sandbox and the cache. The start-up
// benchmark's floor window makes its context through them too, so it is measured with the same engine.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

namespace brelin {

// Once, before the first web context and before any other thread (it changes the environment). WebKit
// readies a renderer that hands GPU buffers between its processes, and readying it starts a GL in this
// process: on a computer without a GPU render node (`devices` holds no "renderD*"), Mesa's software GL with
// its shader compiler and drawing threads, about 10 MiB for buffers nobody can share. There the renderer
// that draws into shared memory is chosen instead. A choice given in WEBKIT_DISABLE_DMABUF_RENDERER stands.
void choose_web_renderer(const std::filesystem::path& devices = "/dev/dri");

// Once, before the first web context and before any other thread (it changes the environment, which the web
// processes inherit). JavaScriptCore's optimising compiler takes a function once it has run about a thousand
// times (loop turns counted): at that default the host page's run-once start-up (its promise chains, the menu
// bar's building) already reaches it, and the compiler's code then stays in the page's process. Ten times as
// many runs leaves start-up and an idle page to the baseline compiler (about 1.3 MiB less in the web
// process), while an app's hot loop (a physics step, a table built and parsed) still gets there within its
// first quarter second, where no difference in speed could be measured. A value given in the environment
// stands.
void tune_script_compilers();

// The memory settings of the web processes of the shared context. The engine gives back, at each of its
// checks (every 30 s), what no page uses any more (freed heap, compiled scripts and decoded files of pages
// gone, its caches) only while its own memory (anonymous pages written to) is over `conservative_mib`, and
// also drops compiled code of running pages over `strict_mib`.
struct WebProcessMemory {
    guint limit_mib = 0;
    double conservative = 0;  // shares of the limit
    double strict = 0;
    double conservative_mib() const { return limit_mib * conservative; }
    double strict_mib() const { return limit_mib * strict; }
};
extern const WebProcessMemory kWebProcessMemory;

// The engine's settings object for `memory`, owned by the caller.
using MemoryPressureSettings =
    std::unique_ptr<WebKitMemoryPressureSettings, void (*)(WebKitMemoryPressureSettings*)>;
MemoryPressureSettings memory_pressure_settings(const WebProcessMemory& memory);

// A new web context with the memory settings above, the sandbox on, the cache model the program uses and
// the program's module for its web processes (the folder "web-process" beside the program, when there);
// `manager` (may be null) holds the context's stored website data. Owned by the caller; null on failure.
WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager);

}  // namespace brelin
