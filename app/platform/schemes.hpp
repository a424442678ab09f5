#pragma once
// Our three URI schemes on a web context: `app` serves the embedded pages with their security policy, `ipc`
// carries the pages' calls to the back end after the origin and window gate (app/ipc/ipc_gate.hpp), `widget`
// serves the app pages, one host per page (app/pages/widget_pages.hpp).
//
// Main thread only; an IPC reply may come from any thread and is carried back to the main loop.

#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/ipc/ipc_entry.hpp"
#include "app/pages/assets.hpp"
#include "app/pages/widget_pages.hpp"

namespace brelin {

class Schemes {
  public:
    struct Handlers {
        // The label of the window a web view belongs to; none for a view that is not ours.
        std::function<std::optional<std::string>(WebKitWebView*)> label_of;
        // Receives every admitted call of our pages.
        std::function<void(IpcRequest, IpcReply)> ipc;
        // The most a command's raw body is read to (one byte more is read, so the command can tell the
        // body was larger); none: the body is read whole on the spot. A capped body is read in the
        // background, so a large file never holds up the main loop.
        std::function<std::optional<std::uint64_t>(std::string_view command)> body_cap;
        // Answers a widget-scheme request for `path` (with its query) on `host`: the app pages.
        std::function<WidgetResponse(const std::string& host, const std::string& path)> widget;
        // The same, for a request whose answer must be made off the main thread (a page that shows privacy
        // placeholders): the work to run on the blocking pool; empty for every other request.
        std::function<std::function<WidgetResponse()>(const std::string& host, const std::string& path)>
            widget_off_main;
        // Runs a file read off the main thread (the blocking pool).
        std::function<void(std::function<void()>)> blocking;
    };

    // Registers both schemes on `context`; the `Schemes` must outlive the context's requests.
    static std::unique_ptr<Schemes> register_on(WebKitWebContext* context, const AssetStore& assets,
                                                Handlers handlers);

    // Told of every refused ipc request (its address and status), for tests and diagnostics.
    void set_refusal_observer(std::function<void(const std::string& uri, int status)> observer);
    // Told of every request for one of our pages' files (its address), for tests and diagnostics.
    void set_asset_observer(std::function<void(const std::string& uri)> observer);

  private:
    Schemes(const AssetStore& assets, Handlers handlers);
    void serve_asset(WebKitURISchemeRequest* request);
    void serve_ipc(WebKitURISchemeRequest* request);
    void deliver(IpcRequest call, IpcReply reply);
    struct BodyRead;
    void read_body_then_deliver(WebKitURISchemeRequest* request, std::uint64_t cap, IpcRequest call,
                                IpcReply reply);
    void read_next(std::unique_ptr<BodyRead> read);
    void serve_widget(WebKitURISchemeRequest* request);

    const AssetStore& assets_;
    Handlers handlers_;
    std::function<void(const std::string&, int)> on_refusal_;
    std::function<void(const std::string&)> on_asset_;
    // Whether this system has each font family a served sheet's code font list named, asked once each.
    std::map<std::string, bool, std::less<>> installed_fonts_;
};

}  // namespace brelin
