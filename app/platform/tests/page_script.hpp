#pragma once
// Runs a script in a web view's top frame for a test and gives its value as text (none when it failed).

#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>

#include "app/platform/tests/main_loop.hpp"

namespace brelin {

inline std::optional<std::string> evaluate(WebKitWebView* view, const char* script) {
    struct Result {
        bool done = false;
        std::optional<std::string> text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script, -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* out = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
            if (value != nullptr) {
                char* text = jsc_value_to_string(value);
                out->text = text;
                g_free(text);
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);
            out->done = true;
        },
        &result);
    run_until([&] { return result.done; }, std::chrono::seconds(10));
    return result.text;
}

}  // namespace brelin
