/*
 * Turns a failure into a debug record and, where permitted, a JSON post to a server. The reporter
 * writes the debug record first, then builds the report, which may yield nothing, and hands it to
 * the configured runner or a detached thread that does the blocking post. Most free functions
 * forward to one process-wide reporter. The set-up and the keys of earlier reports have a mutex
 * each, and neither is held while a callback runs or the network is used.
 */
#include "app/diagnostics/error_reports.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/diagnostics/debug_log.hpp"
#include "app/diagnostics/error_reports_switch.hpp"
#include "base/version.hpp"
#include "core/http/blocking.hpp"
#include "core/json.hpp"
#include "store/client_info.hpp"

namespace brelin {

namespace {

constexpr std::chrono::seconds kReportTimeLimit{10};

http::Request report_request(const ErrorReport& report, bool with_token) {
    http::Request request = http::Request::post_json(report.destination, report.body);
    if (with_token && report.token) request.add_header("Authorization", http::bearer(*report.token));
    return request;
}

}  // namespace

void ErrorReporter::set_up(Setup setup) {
    std::call_once(set_up_once_, [&] {
        // call_once only orders callers of set_up; build and send_in_background read `setup_`
        // without it, so the write needs the mutex too.
        std::lock_guard lock(setup_mutex_);
        setup_ = std::move(setup);
    });
}

void ErrorReporter::emit_local_error_event(std::string_view kind, std::string_view message,
                                           std::string_view stack, std::string_view context) {
    if (!log_.active()) return;
    Json data = Json::object();
    data["kind"] = kind;
    data["message"] = message;
    data["stack"] = stack;
    data["context"] = context;
    log_.emit("local_error", std::move(data));
}

std::optional<ErrorReport> ErrorReporter::build(std::string_view kind, std::string_view message,
                                                std::string_view stack, std::string_view context) {
    std::string destination;
    std::function<std::string()> session_token;
    {
        // Copied out so that the token callback runs after the lock is gone; a callback that
        // itself reported an error would otherwise lock this mutex twice.
        std::lock_guard lock(setup_mutex_);
        if (!setup_) return std::nullopt;
        destination = setup_->destination;
        session_token = setup_->session_token;
    }
    // Tested before the key is stored, so a report refused here uses up no place and can still go
    // once the setting is on.
    if (!error_reports_on()) return std::nullopt;
    {
        std::lock_guard lock(sent_mutex_);
        // Count and insertion share one lock, so threads cannot pass the limit together: with 19
        // keys one more enters, and the next call gets none. The place is taken at building, and a
        // failed post does not give it back.
        if (sent_.size() >= kMaxErrorReports) return std::nullopt;
        // Stack and context are not in the key: the same kind and message with another stack is a
        // repeat.
        if (!sent_.insert(fmt::format("{}\n{}", kind, message)).second) return std::nullopt;
    }

    OrderedJson body = OrderedJson::object();
    body["kind"] = kind;
    body["message"] = message;
    body["stack"] = stack;
    body["context"] = context;
    body["app_version"] = kAppVersion;
    body["os"] = platform_text();

    ErrorReport report{std::move(destination), std::nullopt, to_json_text(body)};
    if (session_token) {
        std::string token = session_token();
        // An empty token stays unset, so the post has no Authorization header and a 401 is not
        // retried.
        if (!token.empty()) report.token = std::move(token);
    }
    return report;
}

void ErrorReporter::report(std::string_view kind, std::string_view message, std::string_view stack,
                           std::string_view context) {
    emit_local_error_event(kind, message, stack, context);
    std::optional<ErrorReport> built = build(kind, message, stack, context);
    if (built) send_in_background(std::move(*built));
}

void ErrorReporter::send_in_background(ErrorReport report) {
    std::function<void(std::function<void()>)> run_in_background;
    {
        std::lock_guard lock(setup_mutex_);
        if (setup_) run_in_background = setup_->run_in_background;
    }
    // The closure owns the report, because the caller returns before it is sent.
    auto send = [report = std::move(report)] { post_error_report_blocking(report); };
    if (run_in_background)
        run_in_background(std::move(send));
    else
        std::thread(std::move(send)).detach();
}

ErrorReporter& error_reporter() {
    // Calling debug_log() here completes the log first, so at exit the reporter is destroyed
    // before the log it refers to.
    static ErrorReporter reporter(debug_log());
    return reporter;
}

void report_local_error(std::string_view kind, std::string_view message, std::string_view stack,
                        std::string_view context) {
    error_reporter().report(kind, message, stack, context);
}

void emit_local_error_event(std::string_view kind, std::string_view message, std::string_view stack,
                            std::string_view context) {
    error_reporter().emit_local_error_event(kind, message, stack, context);
}

std::optional<ErrorReport> build_error_report(std::string_view kind, std::string_view message,
                                              std::string_view stack, std::string_view context) {
    return error_reporter().build(kind, message, stack, context);
}

void post_error_report_in_background(ErrorReport report) {
    error_reporter().send_in_background(std::move(report));
}

void post_error_report_blocking(const ErrorReport& report) {
    http::ClientOptions options;
    options.user_agent = fmt::format("MoxAlt/{}", kAppVersion);
    options.connect_timeout = kReportTimeLimit;
    options.timeout = kReportTimeLimit;
    auto client = http::Client::open(std::move(options));
    if (!client) return;
    auto answer = http::send_blocking(**client, report_request(report, true), 0);
    if (answer && answer->status == 401 && report.token)
        (void)http::send_blocking(**client, report_request(report, false), 0);
}

std::string error_report_destination(std::string_view server) {
    while (!server.empty() && server.back() == '/') server.remove_suffix(1);
    return fmt::format("{}/v1/errors", server);
}

// For example "boom", "main.cpp" and 12 give "boom (main.cpp:12)".
std::string crash_message(std::optional<std::string_view> text, std::string_view file, unsigned line) {
    if (!text) return "panic";
    return fmt::format("{} ({}:{})", *text, file, line);
}

}  // namespace brelin
