#include "app/platform/web_views.hpp"

#include <libsoup/soup.h>

#include <atomic>
#include <cassert>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_context.hpp"
#include "app/ipc_gate.hpp"
#include "app/popups.hpp"
#include "core/json.hpp"
#include "base/log.hpp"

namespace brelin {
namespace {

constexpr std::string_view kBridgeKey = "/bridge/page-api.js";

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    try {
        (*work)();
    } catch (const std::exception& ex) {
        log_background(std::string("main-thread task failed: ") + ex.what());
    } catch (...) {
        log_background("main-thread task failed");
    }
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Answers a scheme request with a status, headers and a body, and releases it.
void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
    auto* bytes = new std::string(std::move(body));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace WebKit's own, so the media type goes in here too.
    soup_message_headers_append(soup_headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

std::string read_body(WebKitURISchemeRequest* request) {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        gsize read = 0;
        if (!g_input_stream_read_all(body, buf, sizeof buf, &read, nullptr, nullptr)) break;
        out.append(buf, read);
        if (read < sizeof buf) break;
    }
    g_object_unref(body);
    return out;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (g_ascii_tolower(s[i]) != prefix[i]) return false;
    return true;
}

}  // namespace

void post_to_main(std::function<void()> work) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(work)), delete_posted);
}

namespace {
std::atomic<std::thread::id> main_thread_id{};
}

bool on_main_thread() {
    return std::this_thread::get_id() == main_thread_id.load();
}

struct WebViews::Impl {
    struct Entry {
        GtkWindow* window = nullptr;
        WebKitWebView* view = nullptr;
        bool popup = false;
        int x = 0, y = 0, w = 0, h = 0;
        int crashes = 0;
        std::chrono::steady_clock::time_point last_crash{};
    };

    const AssetStore& assets;
    std::function<void(IpcRequest, IpcReply)> ipc;
    WebKitWebContext* context = nullptr;
    std::string bridge;
    std::map<std::string, Entry, std::less<>> windows;
    std::function<void(const std::string&, GtkWindow*, WindowEvent&)> on_window_event;
    std::map<std::string, std::function<WebKitWebView*(WebKitWebView*, WebKitNavigationAction*)>, std::less<>>
        new_window_handlers;
    std::function<void(const std::string&, int)> on_refusal;

    Impl(const AssetStore& a, std::function<void(IpcRequest, IpcReply)> i) : assets(a), ipc(std::move(i)) {}

    Entry* find_view(WebKitWebView* view) {
        for (auto& [label, entry] : windows)
            if (entry.view == view) return &entry;
        return nullptr;
    }
    std::optional<std::string> label_of_view(WebKitWebView* view) const {
        if (!view) return std::nullopt;
        for (const auto& [label, entry] : windows)
            if (entry.view == view) return label;
        return std::nullopt;
    }
    std::optional<std::string> label_of_window(GtkWindow* window) const {
        for (const auto& [label, entry] : windows)
            if (entry.window == window) return label;
        return std::nullopt;
    }

    // ---- the app scheme: our own pages ----
    void serve_asset(WebKitURISchemeRequest* request) {
        std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        const char* path = webkit_uri_scheme_request_get_path(request);
        if (!uri.starts_with("app://localhost/") && uri != "app://localhost") {
            finish(request, 404, "", "text/plain", {});
            return;
        }
        auto response = assets.serve(path ? path : "/", kContentSecurityPolicy);
        if (!response) {
            GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", response.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        std::vector<std::pair<std::string, std::string>> headers = {{"X-Content-Type-Options", "nosniff"}};
        if (response->csp) headers.emplace_back("Content-Security-Policy", *response->csp);
        finish(request, 200, std::move(response->body), response->media_type, headers);
    }

    // ---- the ipc scheme: calls of our pages ----
    void serve_ipc(WebKitURISchemeRequest* request) {
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
        const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
        auto label = label_of_view(webkit_uri_scheme_request_get_web_view(request));
        IpcRequestView view{method ? method : "",
                            origin ? std::optional<std::string_view>(origin) : std::nullopt,
                            label ? std::optional<std::string_view>(*label) : std::nullopt,
                            webkit_uri_scheme_request_get_uri(request)};
        auto command = admit_ipc_request(view);
        if (!command) {
            if (on_refusal) on_refusal(std::string(view.uri), command.error());
            finish(request, command.error(), "", "text/plain", {});
            return;
        }
        IpcRequest call;
        call.command = std::move(*command);
        call.body = read_body(request);
        call.window_label = *label;
        call.origin = origin;
        if (headers) {
            soup_message_headers_foreach(
                headers,
                [](const char* name, const char* value, gpointer data) {
                    static_cast<IpcRequest*>(data)->headers.emplace_back(name, value);
                },
                &call);
        }

        // The reply may come from any thread and must come once; the request stays alive until then.
        g_object_ref(request);
        auto answered = std::make_shared<std::atomic<bool>>(false);
        IpcReply reply = [request, answered](IpcAnswer answer) {
            if (answered->exchange(true)) return;
            post_to_main([request, answer = std::move(answer)] {
                std::vector<std::pair<std::string, std::string>> cors = {
                    {"Access-Control-Allow-Origin", std::string(kHostPageOrigin)},
                    {"Cache-Control", "no-store"}};
                if (answer) {
                    finish(request, 200, *answer, "application/json", cors);
                } else {
                    finish(request, 400, to_json_text(Json(answer.error())), "application/json", cors);
                }
                g_object_unref(request);
            });
        };

        try {
            ipc(std::move(call), reply);
        } catch (const std::exception& ex) {
            log_background(std::string("an IPC call failed: ") + ex.what());
            reply(std::unexpected(std::string("The call failed unexpectedly")));
        }
    }
};

namespace {

WebViews* the_layer = nullptr;

// ---- signal trampolines: each wrapped so nothing escapes into the main loop ----

template <typename F>
auto guarded(F&& f, decltype(f()) fallback) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& ex) {
        log_background(std::string("window event failed: ") + ex.what());
    } catch (...) {
        log_background("window event failed");
    }
    return fallback;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = req ? webkit_uri_request_get_uri(req) : "";
    // A navigation to the ipc scheme is never a call: it carries no Origin and is refused anyway.
    if (starts_with_ci(uri, "ipc:")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* entry = impl->find_view(view);
    if (entry && entry->popup && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !is_about_url(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    assert(on_main_thread());
    // Camera, microphone, notifications, location, ...: refused unless a feature grants them itself.
    webkit_permission_request_deny(request);
    return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    auto label = impl->label_of_view(view).value_or("?");
    log_background(
        "the page of window " + label + " ended (" +
        (reason == WEBKIT_WEB_PROCESS_CRASHED ? std::string("crashed") : std::string("out of memory")) +
        "); reloading it");
    if (!entry) return;
    auto now = std::chrono::steady_clock::now();
    entry->crashes = now - entry->last_crash < std::chrono::seconds(30) ? entry->crashes + 1 : 1;
    entry->last_crash = now;
    // A page that keeps crashing is shown an explanation instead of being reloaded for ever.
    if (entry->crashes > 3) {
        webkit_web_view_load_plain_text(view,
                                        "Brelin: this page stopped working. Restart Brelin to continue.");
        return;
    }
    webkit_web_view_reload(view);
}

GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    return guarded(
        [&]() -> GtkWidget* {
            auto label = impl->label_of_view(view);
            if (!label) return nullptr;
            auto it = impl->new_window_handlers.find(*label);
            if (it == impl->new_window_handlers.end()) return nullptr;
            WebKitWebView* made = it->second(view, action);
            return made ? GTK_WIDGET(made) : nullptr;
        },
        static_cast<GtkWidget*>(nullptr));
}

void on_close(WebKitWebView* view, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    // Only a pop-up closes itself on its page's request; after the event, not inside it.
    if (!entry || !entry->popup) return;
    GtkWindow* window = entry->window;
    g_object_ref(window);
    post_to_main([window] {
        gtk_widget_destroy(GTK_WIDGET(window));
        g_object_unref(window);
    });
}

void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    auto* entry = impl->find_view(view);
    if (!entry || !entry->popup) return;
    const char* title = webkit_web_view_get_title(view);
    gtk_window_set_title(entry->window, popup_title(title ? title : "").c_str());
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    guarded(
        [&] {
            auto label = impl->label_of_window(GTK_WINDOW(widget));
            if (!label || !impl->on_window_event) return 0;
            auto& entry = impl->windows.find(*label)->second;
            bool moved = event->x != entry.x || event->y != entry.y;
            bool resized = event->width != entry.w || event->height != entry.h;
            entry.x = event->x, entry.y = event->y, entry.w = event->width, entry.h = event->height;
            if (moved) {
                WindowEvent e{WindowEventKind::Moved};
                impl->on_window_event(*label, GTK_WINDOW(widget), e);
            }
            if (resized) {
                WindowEvent e{WindowEventKind::Resized};
                impl->on_window_event(*label, GTK_WINDOW(widget), e);
            }
            return 0;
        },
        0);
    return FALSE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    return guarded(
        [&]() -> gboolean {
            auto label = impl->label_of_window(GTK_WINDOW(widget));
            if (!label || !impl->on_window_event) return FALSE;
            WindowEvent e{WindowEventKind::CloseRequested};
            impl->on_window_event(*label, GTK_WINDOW(widget), e);
            return e.prevent_close ? TRUE : FALSE;
        },
        static_cast<gboolean>(FALSE));
}

void on_destroy(GtkWidget* widget, gpointer data) {
    assert(on_main_thread());
    auto* impl = static_cast<WebViews::Impl*>(data);
    guarded(
        [&] {
            auto label = impl->label_of_window(GTK_WINDOW(widget));
            if (!label) return 0;
            impl->windows.erase(*label);
            impl->new_window_handlers.erase(*label);
            if (impl->on_window_event) {
                WindowEvent e{WindowEventKind::Destroyed};
                impl->on_window_event(*label, GTK_WINDOW(widget), e);
            }
            return 0;
        },
        0);
}

}  // namespace

WebViews::WebViews(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebViews& WebViews::init(const AssetStore& assets, std::function<void(IpcRequest, IpcReply)> ipc) {
    assert(the_layer == nullptr);
    main_thread_id.store(std::this_thread::get_id());
    auto impl = std::make_unique<Impl>(assets, std::move(ipc));
    impl->bridge = assets.lookup(kBridgeKey).value_or("");
    if (impl->bridge.empty()) log_background("the page-side API script is missing from the embedded pages");

    // The sandbox must be on before the first web process starts.
    impl->context = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(impl->context, TRUE);
    webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    Impl* raw = impl.get();
    webkit_web_context_register_uri_scheme(
        impl->context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            assert(on_main_thread());
            auto* self = static_cast<Impl*>(data);
            try {
                self->serve_asset(request);
            } catch (...) {
                GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "the page could not be served");
                webkit_uri_scheme_request_finish_error(request, error);
                g_error_free(error);
            }
        },
        raw, nullptr);
    webkit_web_context_register_uri_scheme(
        impl->context, std::string(kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            assert(on_main_thread());
            auto* self = static_cast<Impl*>(data);
            try {
                self->serve_ipc(request);
            } catch (...) {
                finish(request, 500, "", "text/plain", {});
            }
        },
        raw, nullptr);
    the_layer = new WebViews(std::move(impl));
    return *the_layer;
}

WebViews& WebViews::get() {
    assert(on_main_thread());
    assert(the_layer != nullptr);
    return *the_layer;
}

WebKitWebContext* WebViews::context() const {
    assert(on_main_thread());
    return impl_->context;
}

GtkWindow* WebViews::create(const WindowSpec& spec) {
    assert(on_main_thread());
    if (impl_->windows.contains(spec.label)) return nullptr;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (spec.own_page && !impl_->bridge.empty()) {
        // The label goes in first, then the page-side API from the embedded pages; our pages only.
        std::string source =
            "window.__BRELIN_WINDOW_LABEL__=" + to_json_text(Json(spec.label)) + ";\n" + impl_->bridge;
        const char* allow[] = {"app://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, spec.own_page);
    webkit_settings_set_enable_developer_extras(settings, g_getenv("BRELIN_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // BRELIN_CONSOLE=1 copies the pages' console to standard output, for diagnosing a page.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                                g_getenv("BRELIN_CONSOLE") != nullptr);

    WebKitWebView* view;
    if (spec.related_view) {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", spec.related_view,
                                            "user-content-manager", content, "settings", settings, nullptr));
    } else {
        view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                            "user-content-manager", content, "settings", settings, nullptr));
    }
    g_object_unref(content);
    g_object_unref(settings);

    GtkWindow* window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_default_size(window, spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry geometry{};
        geometry.min_width = spec.min_width;
        geometry.min_height = spec.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    if (spec.position) gtk_window_move(window, spec.position->first, spec.position->second);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    Impl::Entry entry;
    entry.window = window;
    entry.view = view;
    entry.popup = is_popup_label(spec.label);
    impl_->windows.emplace(spec.label, entry);

    Impl* raw = impl_.get();
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), raw);
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), raw);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), raw);
    g_signal_connect(view, "create", G_CALLBACK(on_create), raw);
    g_signal_connect(view, "close", G_CALLBACK(on_close), raw);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), raw);
    g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), raw);

    gtk_widget_show(GTK_WIDGET(view));
    if (!spec.url.empty()) webkit_web_view_load_uri(view, spec.url.c_str());
    if (spec.visible) gtk_widget_show(GTK_WIDGET(window));
    return window;
}

GtkWindow* WebViews::window(std::string_view label) const {
    assert(on_main_thread());
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.window;
}

WebKitWebView* WebViews::view(std::string_view label) const {
    assert(on_main_thread());
    auto it = impl_->windows.find(label);
    return it == impl_->windows.end() ? nullptr : it->second.view;
}

std::optional<std::string> WebViews::label_of(WebKitWebView* view) const {
    assert(on_main_thread());
    return impl_->label_of_view(view);
}
std::optional<std::string> WebViews::label_of(GtkWindow* window) const {
    assert(on_main_thread());
    return impl_->label_of_window(window);
}

std::vector<std::string> WebViews::labels() const {
    assert(on_main_thread());
    std::vector<std::string> out;
    for (const auto& [label, entry] : impl_->windows) out.push_back(label);
    return out;
}

void WebViews::destroy(std::string_view label) {
    assert(on_main_thread());
    if (GtkWindow* w = window(label)) gtk_widget_destroy(GTK_WIDGET(w));
}

bool WebViews::emit(std::string_view label, std::string_view event, std::string_view payload_json) {
    assert(on_main_thread());
    WebKitWebView* v = view(label);
    if (!v) return false;
    std::string script = "window.__BRELIN_INTERNALS__&&window.__BRELIN_INTERNALS__.dispatch(" +
                         to_json_text(Json(std::string(event))) + "," +
                         (payload_json.empty() ? std::string("null") : std::string(payload_json)) + ");";
    webkit_web_view_evaluate_javascript(v, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return true;
}

void WebViews::emit_all(std::string_view event, std::string_view payload_json) {
    assert(on_main_thread());
    for (const auto& label : labels())
        if (label_may_use_ipc(label)) emit(label, event, payload_json);
}

void WebViews::set_window_event_handler(
    std::function<void(const std::string& label, GtkWindow*, WindowEvent&)> handler) {
    assert(on_main_thread());
    impl_->on_window_event = std::move(handler);
}

void WebViews::set_new_window_handler(
    std::string label, std::function<WebKitWebView*(WebKitWebView*, WebKitNavigationAction*)> handler) {
    assert(on_main_thread());
    impl_->new_window_handlers[std::move(label)] = std::move(handler);
}

void WebViews::set_refusal_observer(std::function<void(const std::string& uri, int status)> observer) {
    assert(on_main_thread());
    impl_->on_refusal = std::move(observer);
}

}  // namespace brelin
