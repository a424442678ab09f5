/*
 * Turns a page or web address into a PDF file, or a page into PNG bytes, by loading it in a hidden
 * window. start_job builds the window, connects the signals, arms the time limit and loads; the
 * first finished load starts a settle timer, which leads to print_page or a snapshot. Success,
 * failure, time limit and a destroyed window meet in finish, which lets only the first outcome
 * through. A RenderJob carries the state, kept alive by a counted reference in each pending
 * callback. The blocking functions post the same work to the main thread and wait.
 */
#include "app/platform/pdf_export.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cmath>
#include <future>
#include <memory>

#include "app/pages/widget_pages.hpp"
#include "app/platform/gobject_ptr.hpp"
#include "app/platform/main_loop.hpp"
#include "app/platform/web_views.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"

namespace brelin {

namespace fs = std::filesystem;

namespace {

// A new empty file at `path` only this user can read: made exclusively, so that nothing placed there before
// (a file, a link) is used.
std::expected<UniqueFd, std::string> create_private(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    // A path that already exists fails here with EEXIST. errno is read at once, before another
    // call can overwrite it.
    if (!fd) return std::unexpected(errno_text(errno));
    return fd;
}

// Takes over `error` and frees it, so the caller must not touch it afterwards. A null error, or
// one without a message, gives the fallback.
std::string error_text(GError* error, std::string_view fallback) {
    std::string text = error && error->message ? error->message : std::string(fallback);
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// The error_code overload keeps a failed removal from throwing out of the destructor.
SourcePage::~SourcePage() {
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Makes the file, then its address, then writes the html. Whichever step fails, the error begins
// with kPdfPrepareFailed, for a picture's page too.
std::expected<std::unique_ptr<SourcePage>, std::string> write_pdf_source_page(std::string_view html) {
    const std::string prepare(kPdfPrepareFailed);
    std::error_code failed;
    const fs::path folder = fs::temp_directory_path(failed);
    if (failed) return std::unexpected(prepare + failed.message());
    const fs::path path = folder / ("brelin-pdf-" + new_uuid() + ".html");
    auto fd = create_private(path);
    if (!fd) return std::unexpected(prepare + fd.error());
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
    // From here the page is removed on every way out.
    std::unique_ptr<SourcePage> page(new SourcePage(path, uri ? uri : ""));
    g_free(uri);
    // A null result of g_filename_to_uri was stored as an empty string, so empty means that the
    // conversion failed and `error` may hold the reason.
    if (page->address().empty()) return std::unexpected(prepare + error_text(error, "no file address"));
    if (const int failed_write = write_all_fd(fd->get(), html); failed_write != 0)
        return std::unexpected(prepare + errno_text(failed_write));
    return page;
}

namespace {

using Outcome = std::expected<std::string, std::string>;

// One PDF or picture being made: shared by the hidden window's signals, the timers and the print operation,
// so that whichever ends last frees it. The outcome is reported once.
struct RenderJob {
    // Not owned; it must outlive the job, since start_work and finish call through it.
    WebViews* views = nullptr;
    // Tells which request is filled in, `shot` when true and `pdf` when false, and picks the
    // wording of the errors below.
    bool picture = false;
    PdfRequest pdf;
    PictureRequest shot;
    RenderTimings timings;
    std::function<void(Outcome)> done;
    GtkWindow* window = nullptr;
    GObjectPtr<WebKitWebContext> context;
    std::unique_ptr<SourcePage> page;
    fs::path printing;  // the file printed to, put in place of the output once complete
    // Set by the first finished load. From then on another load starts no second print, and a
    // reload of the same address is refused.
    bool started = false;
    // Set by finish; a callback that arrives later can report nothing more.
    bool finished = false;
    // Ids of the pending timers, 0 when there is none, so that finish can cancel them.
    guint limit_source = 0;
    guint settle_source = 0;
    // Reason kept from the print operation's "failed" signal; still empty at "finished", it means
    // that no error was reported.
    std::string failure;

    std::string too_long() const { return std::string(picture ? kPictureTooLong : kPdfTooLong); }
    std::string not_made() const { return std::string(picture ? kPictureNotTaken : kPdfNotMade); }
    std::string failed(std::string_view why) const {
        return std::string(picture ? kPictureFailed : kPdfFailed) + std::string(why);
    }

    // Runs when the last reference goes, which can be well after finish if a print was still going
    // at the time limit. A PDF moved into place has cleared `printing`, so only a file that was
    // not delivered is removed.
    ~RenderJob() {
        std::error_code ignored;
        if (!printing.empty()) fs::remove(printing, ignored);
    }
};

using JobRef = std::shared_ptr<RenderJob>;

// Makes a counted reference on the heap for callbacks that carry a bare pointer. It must be
// released exactly once: GLib does so through the destroy notify, and on_snapshot does it by hand.
JobRef* hold(const JobRef& job) {
    return new JobRef(job);
}
void release(gpointer data) {
    delete static_cast<JobRef*>(data);
}
void release_closure(gpointer data, GClosure*) {
    release(data);
}
// Borrows the job without adding a reference, so the result is good only while the callback's data
// is held.
RenderJob& job_of(gpointer data) {
    return **static_cast<JobRef*>(data);
}

// Ends a job. The caller must hold a reference, directly or through its callback data, because
// destroying the window drops those of its signal handlers. If the time limit strikes during a
// print, the limit is reported and the later end of the print changes nothing.
void finish(RenderJob& job, Outcome outcome) {
    if (job.finished) return;
    // Set before the window is destroyed below: its "destroy" signal leads back here through
    // on_window_destroyed, and that second call must return at once.
    job.finished = true;
    if (job.limit_source) g_source_remove(std::exchange(job.limit_source, 0));
    if (job.settle_source) g_source_remove(std::exchange(job.settle_source, 0));
    if (outcome && !job.picture) {
        std::error_code ec;
        // print_page made this file empty before printing, so its existence proves nothing; zero
        // bytes means that no PDF was written.
        if (job.printing.empty() || !fs::is_regular_file(job.printing, ec) ||
            fs::file_size(job.printing, ec) == 0) {
            outcome = std::unexpected(std::string(kPdfNotWritten));
        } else if (auto moved = move_into_place(job.printing, job.pdf.output, Durability::file); !moved) {
            outcome = std::unexpected(std::string(kPdfNotWritten));
        } else {
            // The file now stands at the output path, so the destructor has nothing left to
            // remove.
            job.printing.clear();
        }
    }
    // The window goes whatever the outcome (unless a newer job has taken the label), and the page with it.
    if (job.window && job.views->window(kPdfWindowLabel) == job.window) job.views->destroy(kPdfWindowLabel);
    job.window = nullptr;
    job.page.reset();
    // Moved out so that whatever the callback captured is freed on return, even while a pending
    // callback still holds the job.
    std::function<void(Outcome)> done = std::move(job.done);
    if (done) done(std::move(outcome));
}

// ---- printing ----

void on_print_failed(WebKitPrintOperation*, GError* error, gpointer data) {
    // Only notes the reason, because WebKit emits "finished" after "failed" and the job is ended
    // there. The error belongs to the signal and is not freed here.
    job_of(data).failure = error && error->message ? error->message : "printing failed";
}

// After the print operation has ended: reported from an idle turn of the loop, not inside its signal.
void on_print_finished(WebKitPrintOperation*, gpointer data) {
    // The idle source takes a reference of its own, since the operation may go, and its handlers'
    // references with it, before the loop turns.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer idle) -> gboolean {
            RenderJob& job = job_of(idle);
            if (!job.failure.empty()) {
                finish(job, std::unexpected(job.failed(job.failure)));
            } else {
                // A PDF has no bytes to hand back, so success is an empty string; finish still
                // checks the file before letting it pass.
                finish(job, std::string());
            }
            return G_SOURCE_REMOVE;
        },
        hold(*static_cast<JobRef*>(data)), release);
}

// Fills in the settings a dialog would have given, starts the print and returns; the result comes
// later through the two signal handlers. A failure before that goes through finish, so the caller
// still gets its answer.
void print_page(const JobRef& ref, WebKitWebView* view) {
    RenderJob& job = *ref;
    // Printed beside the output, into a file made here so that only this user can read it.
    fs::path printing = temp_path_beside(job.pdf.output);
    auto made = create_private(printing);
    if (!made) return finish(job, std::unexpected(std::string(kPdfNotWritten)));
    // Recorded before the next step can fail, so that the destructor removes the file if it does.
    job.printing = std::move(printing);
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(job.printing.c_str(), nullptr, &error);
    if (uri == nullptr) return finish(job, std::unexpected(job.failed(error_text(error, "bad output path"))));
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    // Used for both the print settings and the page setup, so that the two cannot disagree.
    const GtkPageOrientation orientation =
        job.pdf.landscape ? GTK_PAGE_ORIENTATION_LANDSCAPE : GTK_PAGE_ORIENTATION_PORTRAIT;
    gtk_print_settings_set_orientation(settings, orientation);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_orientation(setup, orientation);

    WebKitPrintOperation* operation = webkit_print_operation_new(view);
    webkit_print_operation_set_print_settings(operation, settings);
    webkit_print_operation_set_page_setup(operation, setup);
    g_object_unref(settings);
    g_object_unref(setup);
    // Both handlers are connected before the print starts, so that an early failure is not missed.
    g_signal_connect_data(operation, "failed", G_CALLBACK(on_print_failed), hold(ref), release_closure,
                          GConnectFlags(0));
    g_signal_connect_data(operation, "finished", G_CALLBACK(on_print_finished), hold(ref), release_closure,
                          GConnectFlags(0));
    webkit_print_operation_print(operation);
    // The operation keeps itself alive while it prints; our reference goes.
    g_object_unref(operation);
}

// ---- pictures ----

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
    // Cairo may call this several times with successive pieces of the PNG; `closure` is the string
    // in png_of that gathers them.
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The PNG of the surface at exactly `width` × `height` pixels (a screen with a scale of its own gives a
// surface of another size, which is scaled to the one asked for).
Outcome png_of(cairo_surface_t* surface, int width, int height) {
    // A second reference, so that the one destroy at the end fits both cases: the surface as it
    // came, or the scaled copy that takes its place.
    cairo_surface_t* sized = cairo_surface_reference(surface);
    const int have_w = cairo_image_surface_get_width(surface),
              have_h = cairo_image_surface_get_height(surface);
    if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE || have_w != width || have_h != height) {
        double sx = 1, sy = 1;
        cairo_surface_get_device_scale(surface, &sx, &sy);
        cairo_surface_destroy(sized);
        sized = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        cairo_t* cr = cairo_create(sized);
        double logical_w = 0, logical_h = 0;
        if (cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE) {
            // Cairo draws a source at its logical size, pixels divided by device scale, so the
            // factor is worked out from that. A surface of 1600 × 1200 pixels at device scale 2 is
            // 800 × 600 logical; asked for 800 × 600, the factor is 1. Worked out from the pixels
            // it would be 0.5, and the picture would fill only 400 × 300.
            logical_w = have_w / sx;
            logical_h = have_h / sy;
        }
        // A surface that is not an image has left both sizes at 0; it is painted unscaled, with no
        // division by zero.
        if (logical_w > 0 && logical_h > 0) cairo_scale(cr, width / logical_w, height / logical_h);
        cairo_set_source_surface(cr, surface, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
    }
    std::string bytes;
    const cairo_status_t status = cairo_surface_write_to_png_stream(sized, append_bytes, &bytes);
    cairo_surface_destroy(sized);
    if (status != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(status)));
    return bytes;
}

// Rounds to the nearest pixel and gives at least 1: 333 CSS pixels at scale 1.5 are 499.5, so 500,
// and 0 becomes 1. The window and the PNG both take their size from here, so they match.
int device_pixels(std::uint32_t css, double scale) {
    return std::max(1, static_cast<int>(std::lround(css * scale)));
}

// The snapshot call has no destroy notify, so `data` must be released here. The reference is
// copied first, which keeps the job alive until this returns, even when finish drops the others.
void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
    JobRef ref = *static_cast<JobRef*>(data);
    release(data);
    RenderJob& job = *ref;
    GError* error = nullptr;
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (surface == nullptr) return finish(job, std::unexpected(job.failed(error_text(error, "no picture"))));
    auto png = png_of(surface, device_pixels(job.shot.width, job.shot.scale),
                      device_pixels(job.shot.height, job.shot.scale));
    cairo_surface_destroy(surface);
    if (!png) return finish(job, std::unexpected(job.failed(png.error())));
    if (png->empty()) return finish(job, std::unexpected(std::string(kPictureEmpty)));
    finish(job, std::move(*png));
}

// ---- the hidden window ----

void start_work(const JobRef& ref) {
    RenderJob& job = *ref;
    WebKitWebView* view = job.views->view(kPdfWindowLabel);
    // A newer job may have put its own window under the same label while this one settled; that
    // page must not be taken for this job's.
    if (view == nullptr || job.views->window(kPdfWindowLabel) != job.window)
        return finish(job, std::unexpected(job.not_made()));
    if (!job.picture) return print_page(ref, view);
    // The visible region is the whole picture, since start_job gave the view the picture's size.
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot, hold(ref));
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    RenderJob& job = job_of(data);
    // A page that navigates finishes loading again: it is printed once.
    if (std::exchange(job.started, true) || job.finished) return;
    // The settle time counts from the first finished load. Its id is kept so that finish can
    // cancel the wait if the job ends meanwhile.
    job.settle_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(job.timings.settle.count()),
        [](gpointer settle) -> gboolean {
            // This source ends by its return value, so finish, which start_work may call at once,
            // must not remove it by id as well.
            job_of(settle).settle_source = 0;
            start_work(*static_cast<JobRef*>(settle));
            return G_SOURCE_REMOVE;
        },
        hold(*static_cast<JobRef*>(data)), release);
}

bool is_file_address(std::string_view uri) {
    return uri.size() >= 5 && g_ascii_strncasecmp(uri.data(), "file:", 5) == 0;
}

// TRUE means that the decision was made here; FALSE leaves it to WebKit, which lets the navigation
// go on. New windows are refused outright, and decisions on responses are left alone.
gboolean on_decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
    const std::string_view uri = raw ? raw : "";
    const RenderJob& job = job_of(data);
    // Once loaded, the page stays what is printed: a page that loads itself again (a refresh) would otherwise
    // be printed half loaded, or blank, on a slow machine.
    const char* current = webkit_web_view_get_uri(view);
    // Off until the first load has finished, so that the load itself is judged only by the rules
    // below.
    if (job.started && raw != nullptr && current != nullptr && uri == current) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // A file address only when it is the window's own page: a page that sends itself elsewhere
    // (a refresh, a frame) would otherwise get a file of the computer printed.
    const bool allowed = raw != nullptr && allows_render_navigation(uri) &&
                         (!is_file_address(uri) || (job.page && uri == job.page->address()));
    // A job for a web address has no page of its own, so every file address is refused to it.
    if (!allowed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
    RenderJob& job = job_of(data);
    // Cleared first, so that finish does not try to destroy a window that is already going.
    job.window = nullptr;
    finish(job, std::unexpected(job.not_made()));
}

// An ephemeral, sandboxed context of the job's own: no scheme of ours, no stored website data; the
// sandbox sees the job's page file and nothing else of the temporary folder.
GObjectPtr<WebKitWebContext> render_context(const SourcePage* page) {
    // Made fresh for the job because the sandbox has to be switched on before the context starts a
    // web process.
    auto context = GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral());
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
    // TRUE makes the path read-only. A job for a web address adds no path.
    if (page) webkit_web_context_add_path_to_sandbox(context.get(), page->path().c_str(), TRUE);
    webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// `source` is the address to load when `is_address` is set, otherwise the html, which goes into a
// temporary page first. Handlers and time limit must be in place before the load at the end, so
// that no signal is missed and a load that never ends is cut off.
void start_job(WebViews& views, const JobRef& job, const std::string& source, bool is_address) {
    if (!is_address) {
        auto page = write_pdf_source_page(source);
        if (!page) return finish(*job, std::unexpected(page.error()));
        job->page = std::move(*page);
    }
    job->context = render_context(job->page.get());

    // Frees the label for the new window. An earlier job still using it ends through its "destroy"
    // handler and reports that nothing was made.
    views.destroy(kPdfWindowLabel);
    WindowSpec spec;
    spec.label = std::string(kPdfWindowLabel);
    spec.title = job->picture ? job->shot.title : job->pdf.title;
    spec.own_page = false;
    spec.web_context = job->context.get();
    if (job->picture) {
        // Rendered off screen at the picture's size in device pixels.
        spec.width = device_pixels(job->shot.width, job->shot.scale);
        spec.height = device_pixels(job->shot.height, job->shot.scale);
        spec.offscreen = true;
        spec.visible = true;
    } else {
        spec.width = kPdfWindowWidth;
        spec.height = kPdfWindowHeight;
        spec.visible = false;
    }
    GtkWindow* window = views.create(spec);
    WebKitWebView* view = views.view(kPdfWindowLabel);
    if (window == nullptr || view == nullptr)
        return finish(*job, std::unexpected(std::string(kPdfPrepareFailed) + "the window could not be made"));
    job->window = window;
    if (job->picture) {
        // A picture of 400 × 300 at scale 2 gets a view of 800 × 600 at zoom 2, so the page still
        // lays out in 400 × 300.
        gtk_widget_set_size_request(GTK_WIDGET(view), spec.width, spec.height);
        // The page lays out in CSS pixels of the picture; each is `scale` device pixels.
        webkit_web_view_set_zoom_level(view, job->shot.scale);
    }
    webkit_settings_set_print_backgrounds(webkit_web_view_get_settings(view), TRUE);
    g_signal_connect_data(view, "load-changed", G_CALLBACK(on_load_changed), hold(job), release_closure,
                          GConnectFlags(0));
    g_signal_connect_data(view, "decide-policy", G_CALLBACK(on_decide), hold(job), release_closure,
                          GConnectFlags(0));
    g_signal_connect_data(window, "destroy", G_CALLBACK(on_window_destroyed), hold(job), release_closure,
                          GConnectFlags(0));
    // Covers loading, settling and printing together, since it runs until finish removes it.
    job->limit_source = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(job->timings.limit.count()),
        [](gpointer data) -> gboolean {
            RenderJob& limited = job_of(data);
            limited.limit_source = 0;
            finish(limited, std::unexpected(limited.too_long()));
            return G_SOURCE_REMOVE;
        },
        hold(job), release);
    webkit_web_view_load_uri(view, is_address ? source.c_str() : job->page->address().c_str());
}

// Runs a job on the main thread and waits for its outcome; the job's own limit ends it first, this only
// covers a main loop that has stopped.
template <typename T>
std::expected<T, std::string> wait_on_main(std::function<WebViews*()> views,
                                           std::function<void(WebViews&, std::function<void(Outcome)>)> start,
                                           std::string too_long) {
    // Shared with the posted work, because this function may give up first and a late answer still
    // needs a promise to land in. Setting a promise twice throws, so this relies on finish
    // reporting once.
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto answer = promise->get_future();
    post_to_main([views = std::move(views), start = std::move(start), promise] {
        // Asked for on the main thread when the work runs, not when it was posted, as the windows
        // may have gone in between.
        WebViews* live = views();
        if (live == nullptr) {
            promise->set_value(std::unexpected(std::string(kPdfPrepareFailed) + "there are no windows"));
            return;
        }
        start(*live, [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    });
    // Must not run on the main thread, where it would block the loop that the posted work needs.
    // It counts from the default limit, which holds because both callers leave the job's timings
    // at their default.
    if (answer.wait_for(RenderTimings{}.limit + std::chrono::seconds(15)) != std::future_status::ready)
        return std::unexpected(std::move(too_long));
    Outcome outcome = answer.get();
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // For a PDF the string only stood for success and is dropped.
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*outcome);
    }
}

}  // namespace

void start_pdf_export(WebViews& views, PdfRequest request, PdfDone done, RenderTimings timings) {
    auto job = std::make_shared<RenderJob>();
    job->views = &views;
    job->timings = timings;
    // The job reports a string or an error; a PDF's caller wants only the error, so the string is
    // dropped here.
    job->done = [done = std::move(done)](Outcome outcome) {
        if (!outcome) return done(std::unexpected(std::move(outcome.error())));
        done({});
    };
    // Kind and source are taken out before the rest of the request is moved into the job.
    const bool address = request.kind == PdfRequest::Source::address;
    std::string source = std::move(request.source);
    job->pdf = std::move(request);
    start_job(views, job, source, address);
}

// The request's page is html, not an address, hence the false passed to start_job. The outcome
// already has the caller's type and needs no wrapper.
void start_picture(WebViews& views, PictureRequest request, PictureDone done, RenderTimings timings) {
    auto job = std::make_shared<RenderJob>();
    job->views = &views;
    job->picture = true;
    job->timings = timings;
    job->done = std::move(done);
    std::string source = std::move(request.page);
    job->shot = std::move(request);
    start_job(views, job, source, false);
}

std::expected<void, std::string> make_pdf_blocking(std::function<WebViews*()> views, PdfRequest request) {
    // The lambda gives its request away, so it is good for one call, which is all that
    // wait_on_main makes.
    return wait_on_main<void>(
        std::move(views),
        [request = std::move(request)](WebViews& live, std::function<void(Outcome)> report) mutable {
            start_pdf_export(live, std::move(request), [report](std::expected<void, std::string> outcome) {
                report(outcome ? Outcome(std::string()) : Outcome(std::unexpected(outcome.error())));
            });
        },
        std::string(kPdfTooLong));
}

// For worker threads. A failure to find the windows, the job's own error and a wait that runs out
// come back alike, as error text.
std::expected<std::string, std::string> take_picture_blocking(std::function<WebViews*()> views,
                                                              PictureRequest request) {
    return wait_on_main<std::string>(
        std::move(views),
        [request = std::move(request)](WebViews& live, std::function<void(Outcome)> report) mutable {
            start_picture(live, std::move(request), std::move(report));
        },
        std::string(kPictureTooLong));
}

}  // namespace brelin
