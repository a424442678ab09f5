// What a task shows, saved as a document of its own: a PDF (export_pdf) or a standalone page
// (export_answer); and snapshot_taken, the page's answer when the back end asks it for a copy of the app on
// screen.
//
// The exports prepare the page before the dialog shows (an app no longer on screen needs no dialog), wait for
// the dialog without holding a thread, and write on the pool for blocking work.
#include <asio/awaitable.hpp>
#include <optional>
#include <string>

#include "app/commands/command_task.hpp"
#include "app/commands/guarded_args.hpp"
#include "app/commands/library_export.hpp"
#include "app/commands/registrars.hpp"
#include "app/commands/screen_arg.hpp"
#include "app/desktop/desktop_shell.hpp"
#include "app/desktop/dialog_service.hpp"
#include "app/pages/screen_page.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/pdf/snapshots.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/appfile.hpp"
#include "core/json.hpp"
#include "core/pdf_text.hpp"
#include "core/text/ascii_case.hpp"
#include "core/web/address.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

const FileFilter kPdfFilter{"PDF document", {"pdf"}};
constexpr std::string_view kBlankPdf =
    "The PDF came out blank, so it was not kept: wait until the app shows its content, then export again.";
constexpr std::uint64_t kMaxPrintedPdf = 256ull << 20;
const FileFilter kPageFilter{"HTML page", {"html"}};

// The title of a web page on screen: its host without any leading "www.", or "Web page" without a host.
std::string web_page_title(const web::Url& address) {
    if (address.host.empty()) return "Web page";
    std::string_view host = address.host;
    while (host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
}

std::string standalone(const AppServices& services, std::string page) {
    return services.standalone_page ? services.standalone_page(std::move(page)) : page;
}

std::string path_text(const fs::path& path) {
    return utf8_lossy(path.native());
}

// Whether a printed page shows nothing: its PDF holds no text and the page no picture. Unknown (the PDF's
// text cannot be read) counts as something, so a working export is never refused on a guess.
bool printed_blank(const fs::path& pdf, std::string_view page) {
    auto bytes = read_regular_file(pdf, kMaxPrintedPdf);
    if (!bytes) return false;
    auto text = extract_pdf_text(*bytes, pdf_text_helper());
    if (!text || !trim_white(*text).empty()) return false;
    const std::string lower = to_ascii_lower(page);
    for (std::string_view tag : {"<img", "<svg", "<canvas", "<video", "<picture", "<object", "<embed"})
        if (lower.find(tag) != std::string::npos) return false;
    return true;
}

// ---- export_pdf ----

asio::awaitable<CommandResult> export_pdf(AppServices& services, AppState& state, std::uint64_t task,
                                          Screen screen, std::optional<std::string> html) {
    PdfRequest request;
    if (const auto* url = std::get_if<ScreenUrl>(&screen)) {
        auto address = web::normalize_address(url->url);
        if (!address) co_return std::unexpected(address.error());
        request.kind = PdfRequest::Source::address;
        request.source = address->href;
        request.title = web_page_title(*address);
    } else {
        auto page_job = [&state, task, screen] { return current_screen_page(state, task, screen); };
        auto page = co_await run_blocking_work(services, std::move(page_job));
        if (!page) co_return std::unexpected(page.error());
        request.title = page->title;
        // The page's own copy of the app as it looks now, else the app's page made whole.
        std::string source = html ? std::move(*html) : standalone(services, std::move(page->page));
        request.source = print_ready_page(source);
    }
    DialogAnswer chosen = co_await save_file_dialog(
        state, "Export to PDF", file_name_stem(request.title, "Brelin app") + ".pdf", kPdfFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    request.output = **chosen;
    if (!services.desktop)
        co_return std::unexpected(std::string("Could not prepare the PDF: there are no windows"));
    auto pdf_job = [desktop = services.desktop, request] { return desktop->make_pdf(request); };
    auto made = co_await run_blocking_work(services, std::move(pdf_job));
    if (!made) co_return std::unexpected(made.error());
    std::error_code ec;
    if (!fs::exists(request.output, ec)) co_return OrderedJson(nullptr);
    // A blank document is no export: it is removed and the person told, never reported as saved.
    auto blank_job = [output = request.output, page = request.source] {
        if (!printed_blank(output, page)) return false;
        std::error_code removed;
        fs::remove(output, removed);
        return true;
    };
    if (co_await run_blocking_work(services, std::move(blank_job)))
        co_return std::unexpected(std::string(kBlankPdf));
    co_return OrderedJson(path_text(request.output));
}

// ---- export_answer ----

asio::awaitable<CommandResult> export_answer(AppServices& services, AppState& state, std::uint64_t task,
                                             Screen screen) {
    std::string title, page;
    if (const auto* url = std::get_if<ScreenUrl>(&screen)) {
        auto address = web::normalize_address(url->url);
        if (!address) co_return std::unexpected(address.error());
        title = web_page_title(*address);
        page = link_page_html(title, address->href);
    } else {
        auto page_job = [&state, task, screen] { return current_screen_page(state, task, screen); };
        auto shown = co_await run_blocking_work(services, std::move(page_job));
        if (!shown) co_return std::unexpected(shown.error());
        title = std::move(shown->title);
        page = std::move(shown->page);
    }
    page = standalone(services, std::move(page));
    DialogAnswer chosen =
        co_await save_file_dialog(state, "Export app", app_html_file_name(title), kPageFilter);
    if (!chosen) co_return std::unexpected(chosen.error());
    if (!*chosen) co_return OrderedJson(nullptr);
    const fs::path path = **chosen;
    auto write_job = [path, page = std::move(page)] { return write_exported_file(path, page); };
    auto written = co_await run_blocking_work(services, std::move(write_job));
    if (!written) co_return std::unexpected(written.error());
    co_return OrderedJson(path_text(path));
}

// ---- snapshot_taken ----

// A number that may be missing or null.
std::expected<std::optional<double>, std::string> optional_number(const CommandCall& call,
                                                                  std::string_view key) {
    const Json& value = call.raw(key);
    if (value.is_null()) return std::nullopt;
    if (!value.is_number()) return std::unexpected(call.invalid_arg(key, "expected a number"));
    return value.get<double>();
}

CommandResult snapshot_taken(const CommandCall& call) {
    auto args =
        TRY(read_authorized(call, call.u64("id"), call.optional_text("html"), call.optional_text("title"),
                            optional_number(call, "width"), optional_number(call, "height")));
    auto& [id, html, title, width, height] = args;
    std::optional<AppSnapshot> snapshot;
    if (html)
        snapshot = AppSnapshot{std::move(*html), title.value_or(""), width.value_or(0), height.value_or(0)};
    call.app().snapshots.deliver(id, std::move(snapshot));
    return nullptr;
}

}  // namespace

void register_page_export_commands(CommandRegistry& registry, AppServices& services) {
    registry.add_deferred("export_pdf", [&services](CommandCall call, CommandReply reply) {
        auto args =
            read_authorized(call, call.u64("task"), screen_arg(call, "screen"), call.optional_text("html"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task, screen, html] = *args;
        run_command_task(services, call.name,
                         export_pdf(services, call.app(), task, std::move(screen), std::move(html)),
                         std::move(reply));
    });
    registry.add_deferred("export_answer", [&services](CommandCall call, CommandReply reply) {
        auto args = read_authorized(call, call.u64("task"), screen_arg(call, "screen"));
        if (!args) return reply(std::unexpected(args.error()));
        auto& [task, screen] = *args;
        run_command_task(services, call.name, export_answer(services, call.app(), task, std::move(screen)),
                         std::move(reply));
    });
    registry.add("snapshot_taken", snapshot_taken);
}

}  // namespace brelin
