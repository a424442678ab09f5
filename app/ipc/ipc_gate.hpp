#pragma once
// The first check of every call that reaches the `ipc` scheme, before the IPC entry sees it.
//
// The web view cannot tell which frame sent a request: the Origin header is the only identity, and a page
// cannot forge it. So a call is admitted only when it is a POST from a window that may use IPC at all,
// carrying an Origin that is exactly our host page's origin. App frames (their own origins), the in-app
// browser, pop-ups and the PDF window (labels without IPC) and every request without an Origin (no-cors
// fetches, images, frames, navigations) are refused with 403.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brelin {

// "main", "debug", "prompts" and "deskwidget-*": the windows that show our own pages.
bool label_may_use_ipc(std::string_view label);

// The whole origin compared byte for byte: scheme, host and port. A missing origin is never ours.
bool is_host_page_origin(std::optional<std::string_view> origin);

// The command of "ipc://localhost/<percent-encoded name>" (a query or fragment is ignored), or none when
// the address is not of that form or the name is empty or not UTF-8.
std::optional<std::string> command_from_ipc_uri(std::string_view uri);

struct IpcRequestView {
    std::string_view method;
    std::optional<std::string_view> origin;  // the Origin header, when sent
    std::optional<std::string_view> label;   // the calling web view's window label, when it has one
    std::string_view uri;
};

// The command name of an admitted call, or the HTTP status of the refusal (403, or 404 for an address
// that names no command). `get_session_token` is answered only to the main window's host page, and the
// layer's own commands ("plugin:...") only to windows granted them.
std::expected<std::string, int> admit_ipc_request(const IpcRequestView& request);

}  // namespace brelin
