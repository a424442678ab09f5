#include "app/platform/web_engine.hpp"

#include <cstdlib>
#include <string>
#include <system_error>

namespace brelin {

void choose_web_renderer(const std::filesystem::path& devices) {
    if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER") != nullptr) return;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(devices, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with("renderD")) return;
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
}

void tune_script_compilers() {
    for (const char* name : {"JSC_thresholdForOptimizeAfterWarmUp", "JSC_thresholdForOptimizeAfterLongWarmUp",
                             "JSC_thresholdForOptimizeSoon"})
        ::setenv(name, "10000", 0);
}

// Every app shown leaves its part behind in the web process: the heap its page and scripts used, their
// compiled code, decoded files. The process keeps all of it, even once the app's frame and its task are gone,
// until its own memory passes the conservative level, and then lets go of what no page uses at each check.
// The host page with one app on screen already writes about 50-70 MiB, so the level sits under that: with it
// over (at 100 MiB) each app shown added about 0.25 MiB for good. The strict level, which also drops the
// compiled code of running apps, stays above what a rail of parked apps needs. No process is ended for its
// memory (no kill threshold).
const WebProcessMemory kWebProcessMemory{200, 0.2, 0.8};

MemoryPressureSettings memory_pressure_settings(const WebProcessMemory& memory) {
    MemoryPressureSettings settings(webkit_memory_pressure_settings_new(),
                                    webkit_memory_pressure_settings_free);
    webkit_memory_pressure_settings_set_memory_limit(settings.get(), memory.limit_mib);
    // Each threshold setter refuses a value on the wrong side of the other's current one: the conservative
    // one goes first when it fits under the current strict one, else the strict one makes room for it.
    if (memory.conservative < webkit_memory_pressure_settings_get_strict_threshold(settings.get())) {
        webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), memory.conservative);
        webkit_memory_pressure_settings_set_strict_threshold(settings.get(), memory.strict);
    } else {
        webkit_memory_pressure_settings_set_strict_threshold(settings.get(), memory.strict);
        webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), memory.conservative);
    }
    return settings;
}

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
    const MemoryPressureSettings pressure = memory_pressure_settings(kWebProcessMemory);
    WebKitWebContext* context =
        manager ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", pressure.get(), nullptr))
                : WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                                  pressure.get(), nullptr));
    if (!context) return nullptr;
    // The sandbox must be on before the first web process starts.
    webkit_web_context_set_sandbox_enabled(context, TRUE);
    // The module each web process loads (web_process/), from the folder beside the program; a program
    // without it (the benchmarks') runs its pages the same, only unwatched.
    std::error_code ec;
    std::filesystem::path modules =
        std::filesystem::read_symlink("/proc/self/exe", ec).parent_path() / "web-process";
    if (!ec && std::filesystem::is_directory(modules, ec))
        webkit_web_context_set_web_extensions_directory(context, modules.c_str());
    // The document viewer's model turns the memory cache off, so every script the preload scanner fetched
    // while a blocking script ran was fetched a second time; this one keeps them for the page's own load.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    return context;
}

}  // namespace brelin
