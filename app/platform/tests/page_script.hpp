#pragma once
// Runs a script in a web view's top frame for a test and gives its value as text (none when it failed).

#include <webkit2/webkit2.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/platform/tests/main_loop.hpp"
#include "core/json.hpp"

namespace brelin {

struct ScriptResult {
    bool done = false;
    std::optional<std::string> text;
};

// Takes a script's value (or its failure) as text into `out`.
inline void take_script_value(JSCValue* value, GError* error, ScriptResult& out) {
    if (value != nullptr) {
        char* text = jsc_value_to_string(value);
        out.text = text;
        g_free(text);
        g_object_unref(value);
    }
    if (error != nullptr) g_error_free(error);
    out.done = true;
}

inline std::optional<std::string> evaluate(WebKitWebView* view, const char* script) {
    ScriptResult result;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            take_script_value(value, error, *static_cast<ScriptResult*>(data));
        },
        &result);
    run_until([&] { return result.done; }, std::chrono::seconds(10));
    return result.text;
}

// Runs `body` as the body of an async function in the top frame (it may await) and gives the value it
// returns as text, once it has settled.
inline std::optional<std::string> evaluate_async(WebKitWebView* view, const char* body,
                                                 std::chrono::seconds limit = std::chrono::seconds(60)) {
    ScriptResult result;
    webkit_web_view_call_async_javascript_function(
        view, body, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), async, &error);
            take_script_value(value, error, *static_cast<ScriptResult*>(data));
        },
        &result);
    run_until([&] { return result.done; }, limit);
    return result.text;
}

// Marks the first-run intro as seen on this computer before the page's own scripts run, as after a person's
// first start: call it right after the host page's view is made, before the main loop runs its first load.
inline void skip_first_run_intro(WebKitWebView* view) {
    WebKitUserScript* script = webkit_user_script_new(
        "try { localStorage.setItem('discover.onboard.intro', '1'); } catch (e) {}",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);
}

// Sends a line from the host page's message box as a person does (a slash command runs its area's code,
// loaded the way the page loads it); a card in the way is closed with Escape first. False when the page has
// no box.
inline bool send_from_message_box(WebKitWebView* view, const std::string& line) {
    const std::string script =
        "(() => { document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
        "const input = document.getElementById('input'), form = document.getElementById('composer');"
        "if (!input || !form) return 'no box'; input.value = " +
        to_json_text(Json(line)) +
        "; input.dispatchEvent(new Event('input')); form.requestSubmit(); return 'sent'; })()";
    return evaluate(view, script.c_str()) == "sent";
}

}  // namespace brelin
