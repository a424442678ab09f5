#pragma once
// Error reports: when the library lives on the maker's server, the program tells that server about its
// failures (crashes, a failed start, errors the page or the core report) by posting a small JSON record to
// "/v1/errors". Every reported error also shows in the debug window as a "local_error" record, sent or not.
//
// A run sends at most 20 reports and never the same kind and message twice. Nothing is sent unless the
// set-up step set the reporter up (a server library without MOXALT_NO_ERROR_REPORTS) and the person's
// `error_reports` setting is on. Reports never fail visibly: a refused or lost report is dropped.
//
// Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace brelin {

class DebugLog;

inline constexpr std::size_t kMaxErrorReports = 20;

// A report ready to send. `token` is a secret: never logged.
struct ErrorReport {
    std::string destination;
    std::optional<std::string> token;
    std::string body;  // the JSON text: kind, message, stack, context, app_version, os
};

class ErrorReporter {
  public:
    struct Setup {
        // Where reports go: the server's address followed by "/v1/errors" (error_report_destination).
        std::string destination;
        // The session token of the server client reports carry; empty for none.
        std::function<std::string()> session_token;
        // Runs a report's sending in the background (the blocking pool); a thread of its own when not set.
        std::function<void(std::function<void()>)> run_in_background;
    };

    explicit ErrorReporter(DebugLog& log) : log_(log) {}
    ErrorReporter(const ErrorReporter&) = delete;
    ErrorReporter& operator=(const ErrorReporter&) = delete;

    // Records where reports go; the first call wins. Without it reports are never sent.
    void set_up(Setup setup);

    // The "local_error" debug record {"kind", "message", "stack", "context"}.
    void emit_local_error_event(std::string_view kind, std::string_view message, std::string_view stack,
                                std::string_view context);
    // The report to send, or none: not set up, switched off, 20 sent already, or this kind and message sent
    // before in this run.
    std::optional<ErrorReport> build(std::string_view kind, std::string_view message, std::string_view stack,
                                     std::string_view context);
    // The debug record, then the report sent in the background without waiting for it.
    void report(std::string_view kind, std::string_view message, std::string_view stack,
                std::string_view context);
    // A built report sent in the background without waiting for it.
    void send_in_background(ErrorReport report);

  private:
    DebugLog& log_;
    std::once_flag set_up_once_;
    std::mutex setup_mutex_;
    std::optional<Setup> setup_;
    std::mutex sent_mutex_;
    std::set<std::string, std::less<>> sent_;
};

// The process's reporter, over the process's debug log.
ErrorReporter& error_reporter();

// The process reporter's operations.
void report_local_error(std::string_view kind, std::string_view message, std::string_view stack,
                        std::string_view context);
void emit_local_error_event(std::string_view kind, std::string_view message, std::string_view stack,
                            std::string_view context);
std::optional<ErrorReport> build_error_report(std::string_view kind, std::string_view message,
                                              std::string_view stack, std::string_view context);

// Posts the report (10-second limit), and once more without the token when the server answers 401 to it.
// The outcome is dropped. Blocks the calling thread: used in the background, and by the set-up step for the
// "startup" report before the program stops.
void post_error_report_blocking(const ErrorReport& report);
// post_error_report_blocking in the background, as the process reporter's set-up says (a thread of its own
// when it says nothing).
void post_error_report_in_background(ErrorReport report);

// The server's address without its trailing "/" characters, followed by "/v1/errors".
std::string error_report_destination(std::string_view server);

// A crash's message: its text, " (", file, ":", line, ")"; "panic" when the crash carries no text.
std::string crash_message(std::optional<std::string_view> text, std::string_view file, unsigned line);

}  // namespace brelin
