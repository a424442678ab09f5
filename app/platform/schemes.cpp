/*
 * Answers requests for three URI schemes on a WebKit context: page files from an asset store,
 * widget pages, and calls from pages to the back end. Each registered callback starts on the main
 * thread and picks the answer itself or through a function in `handlers_`. Slow widget work goes
 * to the blocking pool and returns by `post_to_main`, because a request is finished there. An IPC
 * call passes the gate first, then has its body read at once or in pieces, and then goes to
 * `deliver` with a reply that counts only once. The answers that carry a status and a body are
 * built in `finish`.
 */
#include "app/platform/schemes.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <utility>
#include <vector>

#include "app/ipc/app_context.hpp"
#include "app/ipc/ipc_gate.hpp"
#include "app/pages/font_lists.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/platform/font_families.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/main_loop.hpp"
#include "base/log.hpp"
#include "core/json.hpp"

namespace brelin {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Answers a scheme request with a status, headers and a body.
void finish(WebKitURISchemeRequest* request, int status, std::string body, std::string_view content_type,
            const Headers& headers) {
    // The body moves to the heap so that the GBytes can point at its characters without copying
    // them; the free function deletes the string when the last reference to the bytes goes.
    auto* bytes = new std::string(std::move(body));
    GBytes* gbytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(gbytes));
    // The length must be read before `g_bytes_unref` gives up our reference. The stream keeps its
    // own, so the body lives as long as WebKit reads it.
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(gbytes))));
    g_bytes_unref(gbytes);
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
    // A string_view need not end in a zero byte, which the C functions below require.
    std::string type(content_type);
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The headers replace WebKit's own, so the media type goes in here too.
    soup_message_headers_append(soup_headers, "Content-Type", type.c_str());
    for (const auto& [name, value] : headers)
        soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
    // This call takes ownership of `soup_headers`, so they are not released here.
    webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Fails the load itself, so the page sees a network error rather than a response with a status and
// headers.
void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
    // The text goes through "%s" so that a percent sign in it is not taken as a format directive.
    GError* error = g_error_new(G_IO_ERROR, code, "%s", text);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Reads the whole body on the calling thread and blocks until it is there. `serve_ipc` uses it
// only for commands without a cap; a request without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
    auto body = GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!body) return {};
    std::string out;
    char buf[16384];
    for (;;) {
        gsize read = 0;
        if (!g_input_stream_read_all(body.get(), buf, sizeof buf, &read, nullptr, nullptr)) break;
        out.append(buf, read);
        // `g_input_stream_read_all` fills the buffer unless the stream ends, so a short read is
        // the end. A body of 20000 bytes comes as 16384 and then 3616; one of exactly 16384 needs
        // a second round that reads 0.
        if (read < sizeof buf) break;
    }
    return out;
}

// The one answer of an IPC request, from whichever thread gives it; the request is finished (and its
// reference dropped) on the main loop. A call dropped without an answer still finishes its request.
class PendingIpc {
  public:
    explicit PendingIpc(WebKitURISchemeRequest* request) : request_(request) { g_object_ref(request); }
    PendingIpc(const PendingIpc&) = delete;
    PendingIpc& operator=(const PendingIpc&) = delete;
    ~PendingIpc() { answer(std::unexpected(std::string("The call was not answered"))); }

    void answer(IpcAnswer answer) {
        // The exchange returns the old value, so just the first caller goes on, even when two
        // threads answer together. Later answers, the destructor's included, are dropped without
        // touching `request_`.
        if (answered_.exchange(true)) return;
        // Adopting takes over the reference from the constructor without adding one; `request_`
        // must not be used after this.
        post_to_main([request = GObjectPtr<WebKitURISchemeRequest>::adopt(request_),
                      answer = std::move(answer)]() mutable {
            // The page's origin uses another scheme than the call, so the browser engine lets the
            // page read the answer only with this header.
            Headers cors = {{"Access-Control-Allow-Origin", std::string(kHostPageOrigin)},
                            {"Cache-Control", "no-store"}};
            if (answer) {
                finish(request.get(), 200, std::move(*answer), "application/json", cors);
            } else {
                // The error text is sent as a JSON string, quotes included, so the body fits its
                // media type just as a successful one does.
                finish(request.get(), 400, to_json_text(Json(answer.error())), "application/json", cors);
            }
        });
    }

  private:
    WebKitURISchemeRequest* request_;  // one reference, handed to the main loop with the answer
    std::atomic<bool> answered_{false};
};

}  // namespace

// The store is kept by reference, so it must outlive this object.
Schemes::Schemes(const AssetStore& assets, Handlers handlers)
    : assets_(assets), handlers_(std::move(handlers)) {}

std::unique_ptr<Schemes> Schemes::register_on(WebKitWebContext* context, const AssetStore& assets,
                                              Handlers handlers) {
    // The constructor is private, which rules out `std::make_unique`. The object needs a fixed
    // address, since the callbacks below receive it as a raw pointer.
    std::unique_ptr<Schemes> schemes(new Schemes(assets, std::move(handlers)));
    webkit_web_context_register_uri_scheme(
        context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            assert(on_main_thread());
            try {
                // An exception must not travel into WebKit's C code, so each of the three
                // callbacks catches everything and turns it into an answer.
                static_cast<Schemes*>(data)->serve_asset(request);
            } catch (...) {
                finish_with_error(request, G_IO_ERROR_FAILED, "the page could not be served");
            }
        },
        schemes.get(), nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(kWidgetScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            assert(on_main_thread());
            try {
                static_cast<Schemes*>(data)->serve_widget(request);
            } catch (...) {
                finish(request, 404, "not found", "text/plain", {});
            }
        },
        schemes.get(), nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(kIpcScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) {
            assert(on_main_thread());
            try {
                static_cast<Schemes*>(data)->serve_ipc(request);
            } catch (...) {
                finish(request, 500, "", "text/plain", {});
            }
        },
        schemes.get(), nullptr);
    return schemes;
}

void Schemes::set_refusal_observer(std::function<void(const std::string& uri, int status)> observer) {
    on_refusal_ = std::move(observer);
}

void Schemes::set_asset_observer(std::function<void(const std::string& uri)> observer) {
    on_asset_ = std::move(observer);
}

void Schemes::serve_asset(WebKitURISchemeRequest* request) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    // Told before the address is checked, so the observer also hears of requests that end in the
    // 404 below.
    if (on_asset_) on_asset_(std::string(uri));
    const char* path = webkit_uri_scheme_request_get_path(request);
    if (!uri.starts_with("app://localhost/") && uri != "app://localhost") {
        finish(request, 404, "", "text/plain", {});
        return;
    }
    auto response = assets_.serve(path ? path : "/", kContentSecurityPolicy);
    if (!response) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, response.error().c_str());
        return;
    }
    // The code font list without the families this system lacks (app/pages/font_lists.hpp); under a
    // millisecond once the toolkit has read the system's fonts.
    if (response->key.ends_with(".css") && response->body.find("--mono") != std::string::npos) {
        response->body = without_missing_mono_fonts(response->body, [this](std::string_view family) {
            // Both yes and no are remembered, so a font installed later is not noticed while this
            // object lives. The map's transparent comparison lets a string_view be looked up
            // without making a string.
            auto known = installed_fonts_.find(family);
            if (known == installed_fonts_.end())
                known = installed_fonts_.emplace(family, font_family_installed(family)).first;
            return known->second;
        });
    }
    Headers headers = {{"X-Content-Type-Options", "nosniff"}};
    if (response->csp) headers.emplace_back("Content-Security-Policy", *response->csp);
    finish(request, 200, std::move(response->body), response->media_type, headers);
}

void Schemes::serve_widget(WebKitURISchemeRequest* request) {
    // The host and path as the request names them: "widget://<id>.localhost/<id>?…".
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view rest = uri.substr(uri.find(':') + 1);
    std::string host;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        host = std::string(rest.substr(0, rest.find_first_of("/?#")));
    }
    const char* path_text = webkit_uri_scheme_request_get_path(request);
    std::string path = path_text ? path_text : "";
    // WebKit gives the path without its query, so the query is put back from the full address:
    // "/7" becomes "/7?x=1", the form the handlers expect.
    if (std::size_t query = uri.find('?'); query != std::string_view::npos) path += uri.substr(query);

    // Soundfonts are tried before the page handlers, so a path recognised here never reaches them.
    if (auto soundfont = soundfont_request(path)) {
        // Read off the main thread, answered through the main loop.
        handlers_.blocking([held = GObjectPtr<WebKitURISchemeRequest>::ref(request),
                            name = std::move(*soundfont)]() mutable {
            WidgetResponse answer = serve_soundfont(name);
            // The request's last reference is dropped on the main loop.
            post_to_main([held = std::move(held), answer = std::move(answer)]() mutable {
                finish(held.get(), answer.status, std::move(answer.body), answer.content_type,
                       answer.headers);
            });
        });
        return;
    }
    // The handler is asked on the main thread and returns the work to run elsewhere. An empty
    // function, or no handler at all, means the answer is made right here by `handlers_.widget`.
    if (std::function<WidgetResponse()> work =
            handlers_.widget_off_main ? handlers_.widget_off_main(host, path) : nullptr) {
        handlers_.blocking([held = GObjectPtr<WebKitURISchemeRequest>::ref(request), work = std::move(work)] {
            WidgetResponse answer = work();
            post_to_main([held = std::move(held), answer = std::move(answer)]() mutable {
                finish(held.get(), answer.status, std::move(answer.body), answer.content_type,
                       answer.headers);
            });
        });
        return;
    }
    WidgetResponse answer = handlers_.widget(host, path);
    finish(request, answer.status, std::move(answer.body), answer.content_type, answer.headers);
}

void Schemes::serve_ipc(WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    auto label = handlers_.label_of(webkit_uri_scheme_request_get_web_view(request));
    // The view borrows its text from `label`, the headers and the request, so these must stay
    // alive while it is used.
    IpcRequestView view{method ? method : "", origin ? std::optional<std::string_view>(origin) : std::nullopt,
                        label ? std::optional<std::string_view>(*label) : std::nullopt,
                        webkit_uri_scheme_request_get_uri(request)};
    // Gives the command's name when the call is admitted, otherwise the HTTP status to refuse it
    // with. No body is read before this point.
    auto command = admit_ipc_request(view);
    if (!command) {
        if (on_refusal_) on_refusal_(std::string(view.uri), command.error());
        finish(request, command.error(), "", "text/plain", {});
        return;
    }
    IpcRequest call;
    call.command = std::move(*command);
    const std::optional<std::uint64_t> cap =
        handlers_.body_cap ? handlers_.body_cap(call.command) : std::nullopt;
    if (!cap) call.body = read_body(request);
    // Dereferenced without a test: this relies on the gate having refused a view that has no
    // label.
    call.window_label = *label;
    call.origin = origin;
    if (headers) {
        // The callback is a plain C function pointer and cannot capture, so the call travels
        // through the data argument. A header sent twice gives two entries.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer data) {
                static_cast<IpcRequest*>(data)->headers.emplace_back(name, value);
            },
            &call);
    }

    // The reply may come from any thread and is taken once.
    auto pending = std::make_shared<PendingIpc>(request);
    IpcReply reply = [pending](IpcAnswer answer) { pending->answer(std::move(answer)); };
    if (cap) {
        read_body_then_deliver(request, *cap, std::move(call), std::move(reply));
        return;
    }
    deliver(std::move(call), std::move(reply));
}

void Schemes::deliver(IpcRequest call, IpcReply reply) {
    try {
        // The reply is copied, not moved, so that the catch below can still use it. If the handler
        // had already answered before it threw, the second answer is ignored.
        handlers_.ipc(std::move(call), reply);
    } catch (const std::exception& ex) {
        log_background(std::string("an IPC call failed: ") + ex.what());
        reply(std::unexpected(std::string("The call failed unexpectedly")));
    }
}

// A body read in pieces by GIO's asynchronous reads (for WebKit's body stream they run on GLib's worker
// threads), so the main loop goes on between the pieces; at most cap + 1 bytes are taken.
struct Schemes::BodyRead {
    // A raw pointer, so the `Schemes` must also outlive a read that is still under way.
    Schemes* schemes;
    GObjectPtr<GInputStream> stream;
    std::uint64_t cap;
    IpcRequest call;
    IpcReply reply;
};

void Schemes::read_body_then_deliver(WebKitURISchemeRequest* request, std::uint64_t cap, IpcRequest call,
                                     IpcReply reply) {
    auto read = std::make_unique<BodyRead>(
        BodyRead{this, GObjectPtr<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request)), cap,
                 std::move(call), std::move(reply)});
    // A request without a body is delivered at once with an empty one.
    if (!read->stream) {
        deliver(std::move(read->call), std::move(read->reply));
        return;
    }
    read_next(std::move(read));
}

void Schemes::read_next(std::unique_ptr<BodyRead> read) {
    // Stays at least 1, because a further read starts only while the body is no larger than the
    // cap. With a cap of 10 the first read may take 11 bytes; after 4 arrive, 7 remain.
    const std::uint64_t room = read->cap + 1 - read->call.body.size();
    // At most 1 MiB per piece. With a cap of 3 MiB, three full pieces reach the cap exactly, and a
    // fourth read of 1 byte tells whether more follows.
    const gsize piece = static_cast<gsize>(std::min<std::uint64_t>(room, 1u << 20));
    // Taken out beforehand, since `read.release()` is an argument of the same call and arguments
    // have no fixed order of evaluation.
    GInputStream* stream = read->stream.get();
    g_input_stream_read_bytes_async(
        stream, piece, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            // Takes ownership back at once, so every way out of this callback frees the state.
            std::unique_ptr<BodyRead> taken(static_cast<BodyRead*>(data));
            GError* error = nullptr;
            GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
            gsize size = 0;
            const char* chunk = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
            if (size > 0) taken->call.body.append(chunk, size);
            if (bytes) g_bytes_unref(bytes);
            if (error) {
                // Half a file must never reach a command that would store it.
                g_error_free(error);
                taken->reply(std::unexpected(std::string("The request's contents could not be read.")));
                return;
            }
            // An empty piece marks the end of the stream; a short one does not, since an
            // asynchronous read may return less than was asked for.
            if (size > 0 && taken->call.body.size() <= taken->cap) {
                Schemes* schemes = taken->schemes;
                schemes->read_next(std::move(taken));
                return;
            }
            // Reached at the end of the body or once it exceeds the cap. A larger body still goes
            // to the command, cut at cap + 1 bytes, and that extra byte is how the command can
            // tell.
            taken->schemes->deliver(std::move(taken->call), std::move(taken->reply));
        },
        read.release());
}

}  // namespace brelin
