#include "app/ipc/ipc_gate.hpp"

#include "app/ipc/app_context.hpp"
#include "app/pages/assets.hpp"

namespace brelin {

bool label_may_use_ipc(std::string_view label) {
    return label == "main" || label == "debug" || label == "prompts" || label_matches("deskwidget-*", label);
}

bool is_host_page_origin(std::optional<std::string_view> origin) {
    return origin.has_value() && *origin == kHostPageOrigin;
}

std::optional<std::string> command_from_ipc_uri(std::string_view uri) {
    constexpr std::string_view prefix = "ipc://localhost/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view name = uri.substr(prefix.size());
    name = name.substr(0, name.find_first_of("?#"));
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    // A name with bytes that are not UTF-8 is no command; no command name holds U+FFFD either.
    std::string decoded = percent_decode(name);
    if (decoded.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;
    return decoded;
}

std::expected<std::string, int> admit_ipc_request(const IpcRequestView& request) {
    if (request.method != "POST") return std::unexpected(403);
    if (!is_host_page_origin(request.origin)) return std::unexpected(403);
    if (!request.label || !label_may_use_ipc(*request.label)) return std::unexpected(403);
    auto command = command_from_ipc_uri(request.uri);
    if (!command) return std::unexpected(404);
    if (*command == "get_session_token" && *request.label != "main") return std::unexpected(403);
    if (command->starts_with("plugin:") && !command_granted(*request.label, *command))
        return std::unexpected(403);
    return *command;
}

}  // namespace brelin
