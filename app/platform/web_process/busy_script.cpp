// Loaded by WebKit into every web process of the program. All frames of a page share the process's one
// script thread, so an app frame in an endless loop freezes the host page and every other app with it; from
// outside, nothing says which frame it was. Here the script engine itself says so: a script that runs on
// past the limit without returning has the address of its frame sent to the window, and once the thread is
// free again the window hears that too. The script is never stopped here; ending a process that stopped
// answering stays the window layer's decision (web_views.cpp).
#include <JavaScriptCore/JavaScript.h>
#include <webkit2/webkit-web-extension.h>

#include <string>
#include <vector>

// The engine's own time limit for scripts: exported by JavaScriptCore, declared in a header it does not
// install. The callback runs on the script thread at the engine's checks inside the running script; `false`
// lets the script go on and starts the limit again.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
JS_EXPORT void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                                   JSShouldTerminateCallback callback, void* context);
}

namespace {

// Seconds of script time without returning: far past any frame's work that a person waits for, well under
// the 10 s after which the window layer ends a process that does not answer.
constexpr double kBusySeconds = 2;

std::vector<WebKitWebPage*> pages;  // the process's pages, to tell their windows
bool watching = false;
guint returned_source = 0;  // set while a reported script has not returned

void tell_windows(const char* name, const std::string& address) {
    for (WebKitWebPage* page : pages)
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(name, g_variant_new_string(address.c_str())), nullptr, nullptr,
            nullptr);
}

// The address of the frame whose script runs in `ctx`. `location` and its members cannot be redefined by a
// page, so no script of the frame runs to answer.
std::string frame_address(JSContextRef ctx) {
    std::string address;
    JSStringRef location_name = JSStringCreateWithUTF8CString("location");
    JSStringRef href_name = JSStringCreateWithUTF8CString("href");
    JSValueRef location = JSObjectGetProperty(ctx, JSContextGetGlobalObject(ctx), location_name, nullptr);
    if (location && JSValueIsObject(ctx, location)) {
        JSValueRef href =
            JSObjectGetProperty(ctx, JSValueToObject(ctx, location, nullptr), href_name, nullptr);
        if (href && JSValueIsString(ctx, href)) {
            JSStringRef text = JSValueToStringCopy(ctx, href, nullptr);
            address.resize(JSStringGetMaximumUTF8CStringSize(text));
            address.resize(JSStringGetUTF8CString(text, address.data(), address.size()) - 1);
            JSStringRelease(text);
        }
    }
    JSStringRelease(href_name);
    JSStringRelease(location_name);
    return address;
}

bool on_busy_script(JSContextRef ctx, void*) {
    // Reported once per script that does not return; the idle source runs only once the thread is free.
    if (returned_source != 0) return false;
    tell_windows("brelin:busy-script", frame_address(ctx));
    returned_source = g_idle_add(
        [](gpointer) -> gboolean {
            returned_source = 0;
            tell_windows("brelin:script-returned", "");
            return G_SOURCE_REMOVE;
        },
        nullptr);
    return false;
}

void on_window_object_cleared(WebKitScriptWorld*, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (watching) return;
    // Every frame of the process runs on the same engine, so one limit set through any of them holds for
    // all.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef context = webkit_frame_get_javascript_global_context(frame);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (!context) return;
    JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context), kBusySeconds, on_busy_script, nullptr);
    watching = true;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
    pages.push_back(page);
    g_object_weak_ref(
        G_OBJECT(page),
        [](gpointer, GObject* gone) { std::erase(pages, reinterpret_cast<WebKitWebPage*>(gone)); }, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
