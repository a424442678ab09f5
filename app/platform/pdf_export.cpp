#include "app/platform/pdf_export.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <future>
#include <memory>

#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "app/widget_pages.hpp"
#include "base/file.hpp"
#include "base/log.hpp"

namespace brelin {
namespace {

// One PDF being made: shared by the hidden window (its data), the timers and the print operation, so that
// whichever ends last frees it. The outcome is reported once.
struct PdfJob {
    WebViews* views = nullptr;
    PdfRequest request;
    PdfDone done;
    GtkWindow* window = nullptr;
    std::filesystem::path printing;  // the file printed to, put in place of the output once complete
    bool started = false;
    bool finished = false;
    guint limit_source = 0;
    guint settle_source = 0;
    std::string failure;

    ~PdfJob() {
        std::error_code ignored;
        if (!printing.empty()) std::filesystem::remove(printing, ignored);
    }
};

using JobRef = std::shared_ptr<PdfJob>;

JobRef* hold(const JobRef& job) {
    return new JobRef(job);
}
void release(gpointer data) {
    delete static_cast<JobRef*>(data);
}
PdfJob& job_of(gpointer data) {
    return **static_cast<JobRef*>(data);
}

void finish(PdfJob& job, std::expected<void, std::string> outcome) {
    if (job.finished) return;
    job.finished = true;
    if (job.limit_source) g_source_remove(std::exchange(job.limit_source, 0));
    if (job.settle_source) g_source_remove(std::exchange(job.settle_source, 0));
    if (outcome && !job.printing.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(job.printing, ec) ||
            std::filesystem::file_size(job.printing, ec) == 0) {
            outcome = std::unexpected(std::string(kPdfNotWritten));
        } else if (auto moved = move_into_place(job.printing, job.request.output, Durability::file); !moved) {
            outcome = std::unexpected(std::string(kPdfNotWritten));
        } else {
            job.printing.clear();
        }
    }
    // The window goes whatever the outcome (unless a newer PDF has taken the label).
    if (job.window && job.views->window(kPdfWindowLabel) == job.window) job.views->destroy(kPdfWindowLabel);
    job.window = nullptr;
    PdfDone done = std::move(job.done);
    if (done) done(std::move(outcome));
}

// After the print operation has ended: reported from an idle turn of the loop, not inside its signal.
void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    job_of(data).failure = error && error->message ? error->message : "printing failed";
}

void on_print_finished(WebKitPrintOperation*, gpointer data) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer idle) -> gboolean {
            PdfJob& job = job_of(idle);
            if (!job.failure.empty()) {
                finish(job, std::unexpected("The PDF could not be made: " + job.failure));
            } else {
                finish(job, {});
            }
            return G_SOURCE_REMOVE;
        },
        hold(*static_cast<JobRef*>(data)), release);
}

void print_page(const JobRef& ref) {
    PdfJob& job = *ref;
    WebKitWebView* view = job.views->view(kPdfWindowLabel);
    if (view == nullptr || job.views->window(kPdfWindowLabel) != job.window)
        return finish(job, std::unexpected(std::string(kPdfNotMade)));
    job.printing = temp_path_beside(job.request.output);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(job.printing.c_str(), nullptr, &error);
    if (uri == nullptr) {
        std::string text = error ? error->message : "bad output path";
        if (error) g_error_free(error);
        job.printing.clear();
        return finish(job, std::unexpected("The PDF could not be made: " + text));
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    const GtkPageOrientation orientation =
        job.request.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
    gtk_print_settings_set_orientation(settings, orientation);
    g_free(uri);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_orientation(setup, orientation);

    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, setup);
    g_object_unref(settings);
    g_object_unref(setup);
    g_signal_connect_data(
        operation, "failed", G_CALLBACK(on_print_failed), hold(ref),
        [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    g_signal_connect_data(
        operation, "finished", G_CALLBACK(on_print_finished), hold(ref),
        [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    webkit_print_operation_print(operation);
    // The operation keeps itself alive while it prints; our reference goes.
    g_object_unref(operation);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    PdfJob& job = job_of(data);
    // A page that navigates finishes loading again: it is printed once.
    if (std::exchange(job.started, true) || job.finished) return;
    job.settle_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(kPdfSettle.count()),
        [](gpointer settle) -> gboolean {
            job_of(settle).settle_source = 0;
            print_page(*static_cast<JobRef*>(settle));
            return G_SOURCE_REMOVE;
        },
        hold(*static_cast<JobRef*>(data)), release);
}

gboolean on_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || !allows_render_navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    PdfJob& job = job_of(data);
    job.window = nullptr;
    finish(job, std::unexpected(std::string(kPdfNotMade)));
}

}  // namespace

void start_pdf_export(WebViews& views, PdfRequest request, PdfDone done) {
    auto job = std::make_shared<PdfJob>();
    job->views = &views;
    job->request = std::move(request);
    job->done = std::move(done);

    views.destroy(kPdfWindowLabel);
    WindowSpec spec;
    spec.label = std::string(kPdfWindowLabel);
    spec.title = job->request.title;
    spec.width = kPdfWindowWidth;
    spec.height = kPdfWindowHeight;
    spec.visible = false;
    spec.own_page = false;
    GtkWindow* window = views.create(spec);
    WebKitWebView* view = views.view(kPdfWindowLabel);
    if (window == nullptr || view == nullptr)
        return finish(
            *job, std::unexpected(std::string("Could not prepare the PDF: the window could not be made")));
    job->window = window;
    webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect_data(
        view, "load-changed", G_CALLBACK(on_load_changed), hold(job),
        [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide), nullptr, nullptr, GConnectFlags(0));
    g_signal_connect_data(
        window, "destroy", G_CALLBACK(on_window_destroyed), hold(job),
        [](gpointer data, GClosure*) { release(data); }, GConnectFlags(0));
    job->limit_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::chrono::milliseconds(kPdfLimit).count()),
        [](gpointer data) -> gboolean {
            PdfJob& limited = job_of(data);
            limited.limit_source = 0;
            finish(limited, std::unexpected(std::string(kPdfTooLong)));
            return G_SOURCE_REMOVE;
        },
        hold(job), release);
    if (job->request.kind == PdfRequest::Source::address) {
        webkit_web_view_load_uri(view, job->request.source.c_str());
    } else {
        // The page goes in as text: no file of it is left anywhere, and it has no address to reach others by.
        webkit_web_view_load_html(view, job->request.source.c_str(), "about:blank");
    }
}

std::expected<void, std::string> make_pdf_blocking(std::function<WebViews*()> views, PdfRequest request) {
    auto promise = std::make_shared<std::promise<std::expected<void, std::string>>>();
    auto answer = promise->get_future();
    post_to_main([views = std::move(views), request = std::move(request), promise]() mutable {
        WebViews* live = views();
        if (live == nullptr) {
            promise->set_value(
                std::unexpected(std::string("Could not prepare the PDF: there are no windows")));
            return;
        }
        start_pdf_export(*live, std::move(request), [promise](std::expected<void, std::string> outcome) {
            promise->set_value(std::move(outcome));
        });
    });
    // The limit of the job itself ends it first; this only covers a main loop that has stopped.
    if (answer.wait_for(kPdfLimit + std::chrono::seconds(15)) != std::future_status::ready)
        return std::unexpected(std::string(kPdfTooLong));
    return answer.get();
}

}  // namespace brelin
