/*
 * Fits mail work to the connector interface. The form and the tool schemas are assembled from
 * small helpers, and `check` vets settings with plain text rules, without contacting a server.
 * `test` and `call` each pack their inputs into a closure and pass it to `run_mail_work`, which
 * runs it on a detached thread and resumes the coroutine with the answer. `describe_call` words
 * the approval text from the same raw arguments that `call` receives. The tool names tie `tools`,
 * `call` and `describe_call` together, so a renamed tool must change in all the places that
 * compare it.
 */
#include "core/connectors/email.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "base/unicode.hpp"
#include "core/async/answer_slot.hpp"
#include "core/connectors/builtins.hpp"
#include "core/connectors/email/send.hpp"
#include "core/connectors/email/settings.hpp"
#include "core/connectors/email/test.hpp"
#include "core/connectors/email/tools.hpp"

namespace brelin {

namespace {

// Falls back to the first entry when none has the email id, so the list must hold at least one.
// The result refers into that list, and `name`, `description` and `guide` hand out views of it.
const ConnectorDescriptor& descriptor() {
    for (const ConnectorDescriptor& d : mail_and_sql_descriptors())
        if (d.id == kEmailConnector) return d;
    return mail_and_sql_descriptors().front();
}

FieldDef field(std::string key, std::string label, FieldKind kind, bool required, std::string default_value = {},
               std::string placeholder = {}, std::string help = {}) {
    FieldDef f;
    f.key = std::move(key);
    f.label = std::move(label);
    f.kind = kind;
    f.required = required;
    f.default_value = std::move(default_value);
    f.placeholder = std::move(placeholder);
    f.help = std::move(help);
    // Each select field gets these same three choices. A select field with other choices would
    // need its options passed in.
    if (kind == FieldKind::Select) f.options = {"ssl", "starttls", "none"};
    return f;
}

Json property(const char* type, const char* description = nullptr) {
    // nlohmann/json reads a braced list of pairs that start with strings as an object, so this is
    // an object with one key and not an array. The tool schemas below rely on the same reading.
    Json p = {{"type", type}};
    if (description) p["description"] = description;
    return p;
}

// `properties` has to be a JSON object even for a tool without parameters, which is why
// email_list_folders passes `Json::object()` and not a default `Json`, which would be null. The
// `required` key is left out when no name is given.
Json schema(Json properties, std::vector<std::string> required = {}) {
    Json s = {{"type", "object"}, {"properties", std::move(properties)}};
    if (!required.empty()) s["required"] = std::move(required);
    return s;
}

// The parameter order differs from the member order of `ConnectorTool`: access comes third here
// but last in the struct. The aggregate below must follow the struct.
ConnectorTool tool(const char* name, const char* title, ToolAccess access, const char* description, Json s) {
    return ConnectorTool{name, title, description, std::move(s), access};
}

// Runs mail work on a thread of its own and waits for it without holding a runtime thread. When the waiting
// call is dropped, the work's socket is shut down so the thread ends at its current read or write.
template <typename Result, typename Fn>
asio::awaitable<Result> run_mail_work(Fn work) {
    // Both the cancel handle and the answer slot are shared because either side can finish first:
    // a dropped coroutine loses its frame while the thread still runs and later answers into the
    // slot.
    auto cancel = std::make_shared<mail::MailCancel>();
    auto slot = std::make_shared<AnswerSlot<Result>>();
    // The thread is detached, so nothing joins it or collects an exception. `work` has to report
    // failure through its result, since an exception leaving a thread's function ends the program.
    std::thread([slot, cancel, work = std::move(work)]() mutable { slot->answer(work(cancel)); }).detach();
    // Dropping the waiting task destroys this coroutine's frame while it is suspended at the
    // co_await. The destructor then runs with `done` still false and cancels the work.
    struct CancelUnlessDone {
        std::shared_ptr<mail::MailCancel> cancel;
        bool done = false;
        ~CancelUnlessDone() {
            if (!done) cancel->cancel();
        }
    } guard{cancel};
    std::optional<Result> result = co_await slot->wait();
    // Set only once the answer is here, so a normal finish leaves the cancel handle untouched.
    guard.done = true;
    co_return std::move(*result);
}

// Tests decoded code points instead of bytes, so a character of several bytes is judged as one.
bool has_white_space(std::string_view text) {
    for (char32_t c : utf8_decode(text))
        if (is_white_space(c)) return true;
    return false;
}

// Joins the strings of an array argument for display. The arguments come straight from the model,
// so a missing key or a value that is not an array gives an empty text, and items that are not
// strings are skipped: ["ann", 7, "bob"] becomes "ann, bob".
std::string string_items(const Json& arguments, const char* key) {
    std::string out;
    if (!arguments.is_object()) return out;
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_array()) return out;
    for (const Json& item : *found) {
        if (!item.is_string()) continue;
        if (!out.empty()) out += ", ";
        out += item.get<std::string>();
    }
    return out;
}

}  // namespace

std::string_view EmailConnector::id() const {
    return kEmailConnector;
}

std::string_view EmailConnector::name() const {
    return descriptor().name;
}

std::string_view EmailConnector::description() const {
    return descriptor().description;
}

std::string_view EmailConnector::guide() const {
    return descriptor().guide;
}

// The keys are the names under which `check` looks up the settings, so they must stay in step. The
// default ports 993 and 465 belong to the default security "ssl"; choosing another mode does not
// change the port here, and the help texts name the ports to enter.
std::vector<FieldDef> EmailConnector::fields() const {
    return {
        field("address", "Email address", FieldKind::Text, true, "", "you@example.org"),
        field("display_name", "Your name", FieldKind::Text, false, "", "", "Shown as the sender of mail you send."),
        field("username", "Login name", FieldKind::Text, false, "", "", "Leave empty to use the email address."),
        field("password", "Password", FieldKind::Password, true, "", "",
              "Gmail and Outlook need an app password, not your normal one."),
        field("imap_host", "IMAP server", FieldKind::Text, true, "", "imap.example.org"),
        field("imap_port", "IMAP port", FieldKind::Number, false, "993"),
        field("imap_security", "IMAP security", FieldKind::Select, false, "ssl", "",
              "ssl: port 993. starttls: port 143. none: unencrypted, only allowed for this computer."),
        field("smtp_host", "SMTP server", FieldKind::Text, true, "", "smtp.example.org"),
        field("smtp_port", "SMTP port", FieldKind::Number, false, "465"),
        field("smtp_security", "SMTP security", FieldKind::Select, false, "ssl", "",
              "ssl: port 465. starttls: port 587."),
        field("allow_invalid_certs", "Accept untrusted certificates", FieldKind::Bool, false, "false", "",
              "Only for servers on this computer with a self-signed certificate, such as a mail bridge."),
    };
}

// The access level separates reading from changing flags and from sending. Limits such as "max
// 100" are only words in a description: the schemas carry no bounds, so they do not enforce them.
std::vector<ConnectorTool> EmailConnector::tools() const {
    const char* folder = "Default INBOX.";
    const char* limit = "Default 25, max 100.";
    return {
        tool("email_list_folders", "Read your email", ToolAccess::Read,
             "List the mailbox folders (INBOX, Sent, \u2026).", schema(Json::object())),
        tool("email_list_messages", "Read your email", ToolAccess::Read,
             "List message summaries (uid, from, to, subject, date, read/flagged state), newest first. Does not "
             "mark anything as read.",
             schema({{"folder", property("string", folder)},
                     {"limit", property("integer", limit)},
                     {"offset", property("integer", "Skip this many newest messages.")},
                     {"unread_only", property("boolean")}})),
        tool("email_search", "Search your email", ToolAccess::Read,
             "Search a folder. All given criteria must match. Returns summaries like email_list_messages, "
             "newest first.",
             schema({{"folder", property("string", folder)},
                     {"text", property("string", "Words anywhere in the message.")},
                     {"from", property("string")},
                     {"to", property("string")},
                     {"subject", property("string")},
                     {"since", property("string", "YYYY-MM-DD")},
                     {"before", property("string", "YYYY-MM-DD")},
                     {"unread_only", property("boolean")},
                     {"flagged_only", property("boolean")},
                     {"limit", property("integer", limit)}})),
        tool("email_read_message", "Read an email", ToolAccess::Read,
             "Read one message: headers, plain-text `body`, `body_html` (cleaned HTML or null; show it only "
             "inside a sandboxed iframe, see the system prompt) and the list of attachments (names, types, "
             "sizes). Does not mark it as read.",
             schema({{"folder", property("string", folder)},
                     {"uid", property("integer")},
                     {"max_chars", property("integer", "Longest body returned. Default 20000.")}},
                    {"uid"})),
        tool("email_mark", "Change email flags", ToolAccess::Change,
             "Mark a message read/unread and/or flagged/unflagged.",
             schema({{"folder", property("string", folder)},
                     {"uid", property("integer")},
                     {"seen", property("boolean", "true: mark read, false: mark unread.")},
                     {"flagged", property("boolean")}},
                    {"uid"})),
        tool("email_send", "Send an email", ToolAccess::Send,
             "Send a plain-text email from the user's address. Always asks the user to confirm, showing the "
             "whole message.",
             schema({{"to", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"cc", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"bcc", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                     {"subject", property("string")},
                     {"body", property("string")},
                     {"in_reply_to", property("string", "Message-ID of the message being answered.")}},
                    {"to", "subject", "body"})),
    };
}

std::optional<std::string> EmailConnector::check(const ConnectorValues& values) const {
    std::string address = mail::setting_text(values, "address");
    // A coarse test: "a@b" passes, while an empty address fails because it has no "@".
    if (address.find('@') == std::string::npos || has_white_space(address))
        return "Email address doesn't look right.";
    // IMAP is checked before SMTP, and the first problem found is the one reported.
    for (auto [host_key, security_key, label] :
         {std::tuple{"imap_host", "imap_security", "IMAP"}, std::tuple{"smtp_host", "smtp_security", "SMTP"}}) {
        std::string host = mail::setting_text(values, host_key);
        // An empty host is not reported by this rule. The slash catches a pasted URL and the colon
        // a port, as in "imap.example.org:993"; a bare IPv6 address is refused too, because of its
        // colons.
        if (!host.empty() && (has_white_space(host) || host.find_first_of("/:") != std::string::npos))
            return fmt::format("{} server must be a host name only, without a port.", label);
        // Without encryption the login would cross the network in clear text, so "none" is tied to
        // a local host.
        if (mail::setting_text(values, security_key) == "none" && !mail::is_local_host(host))
            return fmt::format("{} without encryption is only allowed for servers on this computer.", label);
    }
    return std::nullopt;
}

TextTask EmailConnector::test(ConnectorValues values) const {
    // Named before the co_await: GCC 12 copies a capturing lambda written inside a co_await expression byte
    // for byte and destroys both copies, so the values would be freed twice.
    auto work = [values = std::move(values)](std::shared_ptr<mail::MailCancel> cancel) {
        return mail::email_connection_test(values, std::move(cancel));
    };
    co_return co_await run_mail_work<std::expected<std::string, std::string>>(std::move(work));
}

JsonTask EmailConnector::call(std::string tool, ConnectorValues values, Json arguments) const {
    // Parsed before any thread starts, so unusable settings come back as an error at once.
    auto settings = mail::parse_mail_settings(values);
    if (!settings) co_return std::unexpected(settings.error());
    // The closure owns the settings, tool name and arguments because the thread can outlive this
    // coroutine. It is named before the co_await for the same reason as in `test`.
    auto work = [settings = std::move(*settings), tool = std::move(tool),
                 arguments = std::move(arguments)](std::shared_ptr<mail::MailCancel> cancel) {
        // Both branches must return the same type, as the lambda's return type is deduced from
        // them. Any name other than email_send goes to `run_mail_tool`, including one that `tools`
        // does not list.
        if (tool == "email_send") return mail::send_mail(settings, arguments, std::move(cancel));
        return mail::run_mail_tool(settings, tool, arguments, std::move(cancel));
    };
    co_return co_await run_mail_work<std::expected<Json, std::string>>(std::move(work));
}

// Works on unchecked arguments, so each lookup tests the type first and has a fallback. For
// email_search, {"folder": "Sent"} gives "Search Sent" and {} gives "Search INBOX".
std::optional<std::string> EmailConnector::describe_call(std::string_view tool, const Json& arguments) const {
    std::string folder = "INBOX";
    if (arguments.is_object())
        if (auto found = arguments.find("folder"); found != arguments.end() && found->is_string())
            folder = found->get<std::string>();
    if (tool == "email_list_messages") return fmt::format("List messages in {}", folder);
    if (tool == "email_search") return fmt::format("Search {}", folder);
    if (tool == "email_read_message" || tool == "email_mark") {
        // The uid is shown as its JSON text whatever its type: 42 appears as 42, the string "42"
        // keeps its quotes, and a missing uid reads "null".
        std::string uid = "null";
        if (arguments.is_object())
            if (auto found = arguments.find("uid"); found != arguments.end()) uid = found->dump();
        return fmt::format("Message {} in {}", uid, folder);
    }
    if (tool == "email_send") {
        // The To line is written even when it has no recipients. Cc and Bcc lines appear only when
        // they have some, so blind copies are visible to the person approving.
        std::string text = fmt::format("To: {}\n", string_items(arguments, "to"));
        for (auto [key, label] : {std::pair{"cc", "Cc"}, std::pair{"bcc", "Bcc"}}) {
            std::string items = string_items(arguments, key);
            if (!items.empty()) text += fmt::format("{}: {}\n", label, items);
        }
        // A missing or non-string value gives an empty text here, so the request can still be
        // shown.
        auto text_of = [&arguments](const char* key) {
            if (!arguments.is_object()) return std::string();
            auto found = arguments.find(key);
            return found != arguments.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        // The whole body: the person approves exactly what is sent.
        text += fmt::format("Subject: {}\n\n{}", text_of("subject"), text_of("body"));
        return text;
    }
    // The answer for email_list_folders, and also for any tool name not handled above.
    return std::string("List folders");
}

}  // namespace brelin
