// The export tools of the agent: export_pdf and export_png print or picture the app on screen through the
// exporter's hidden window and keep the result among the stored files. One export runs at a time: each
// closes any export window there is before it opens its own.

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/agent/agent_tool.hpp"
#include "app/agent/turn_ops.hpp"
#include "app/state/agent_services.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "core/async/async_mutex.hpp"
#include "core/tools/offer.hpp"

namespace brelin {
namespace {

namespace fs = std::filesystem;

// Equals 268,435,456 bytes; `print_pdf` passes it as the limit when it reads the printed file back
// into memory.
constexpr std::size_t kMaxPdfBytes = 256u << 20;

// The lock is a function-local static, made on the first call and shared by all later ones, so PDF
// and PNG exports wait for each other even when they belong to different tasks.
AsyncMutex& export_window_lock() {
    static AsyncMutex lock;
    return lock;
}

// A temporary file made here, removed on every way out.
class TempFile {
  public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    ~TempFile() {
        // The `error_code` overload keeps the destructor from throwing; a file that is already
        // gone is no error either.
        std::error_code ignored;
        fs::remove(path_, ignored);
    }
    // A copy would own the same path, and the first of the two to be destroyed would remove the
    // file under the other.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// A new empty file only this user can read, made exclusively so nothing else stands at its path.
std::expected<std::unique_ptr<TempFile>, std::string> make_private_file(const fs::path& path) {
    // With O_EXCL the open fails if the name is already taken, even by a symbolic link, so an
    // existing file is never reused or emptied. Mode 0600 applies from the moment of creation,
    // before any content is written.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return std::unexpected(errno_text(errno));
    return std::make_unique<TempFile>(path);
}

// Prints through a file: an empty private one is made, the exporter is given its path, and the
// bytes are read back. The `TempFile` lives in the coroutine's frame, so it outlasts the wait for
// the printing and is removed on success and on each error return after it was made.
asio::awaitable<std::expected<std::string, std::string>> print_pdf(Exporter& exporter, std::string page,
                                                                   bool landscape) {
    std::error_code failed;
    fs::path folder = fs::temp_directory_path(failed);
    if (failed) co_return std::unexpected("Could not prepare the PDF: " + failed.message());
    auto file = make_private_file(folder / ("brelin-pdf-" + new_uuid() + ".pdf"));
    if (!file) co_return std::unexpected("Could not prepare the PDF: " + file.error());
    auto printed = co_await exporter.make_pdf(std::move(page), (*file)->path().string(), landscape);
    if (!printed) co_return std::unexpected(printed.error());
    auto bytes = read_regular_file((*file)->path(), kMaxPdfBytes, FollowLinks::no);
    if (!bytes) co_return std::unexpected("The PDF could not be read back: " + bytes.error().text());
    co_return std::move(*bytes);
}

OrderedJson rounded_or_null(double value) {
    if (!std::isfinite(value)) return OrderedJson(nullptr);
    return OrderedJson(static_cast<std::int64_t>(std::llround(value)));
}

}  // namespace

PictureSize png_picture_size(double snapshot_width, double snapshot_height, const Json& input) {
    PictureSize size{1280, 900, 2};
    // Both sides must pass, or both defaults stay: 1000 by 30 gives 1280 by 900, not 1000 by 900.
    // The upper bound keeps the rounded values within 32 bits.
    if (snapshot_width >= 50 && snapshot_height >= 50 && std::isfinite(snapshot_width) &&
        std::isfinite(snapshot_height) && snapshot_width < 1e9 && snapshot_height < 1e9) {
        size.width = static_cast<std::uint32_t>(std::llround(snapshot_width));
        size.height = static_cast<std::uint32_t>(std::llround(snapshot_height));
    }
    auto scale = input.is_object() ? input.find("scale") : input.end();
    if (scale != input.end() && scale->is_number() && std::isfinite(scale->get<double>()))
        size.scale = scale->get<double>();
    size.scale = std::clamp(size.scale, 1.0, 3.0);
    const double longer = std::max(size.width, size.height);
    // This comes after the clamp, so it may push the scale below 1. A 4000 by 1000 page at scale 3
    // would be 12000 pixels wide and gets scale 2; a page 10000 wide gets 0.8.
    if (longer * size.scale > 8000) size.scale = 8000 / longer;
    return size;
}

asio::awaitable<ToolAnswer> export_tool(TurnContext& context, const std::string& name, const Json& input) {
    AppState& state = context.state;
    // This copy of the shared pointer keeps the services, and with them the `exporter` reference,
    // alive across the waits below.
    const std::shared_ptr<AgentServices> agent = state.services.agent;
    // A run without windows (tests, a library server) has no exporter.
    if (!agent || !agent->exporter) co_return not_available_yet(name);
    Exporter& exporter = *agent->exporter;
    const bool pdf = name == "export_pdf";
    emit_activity(state, context.task, tools::tool_status_text(name));
    auto snapshot = co_await exporter.request_app_snapshot(state, context.task, name);
    if (!snapshot) co_return ToolAnswer::error(snapshot.error());
    // The file name is settled before the rendering, so a bad one ends the call without opening a
    // window.
    auto file_name = exporter.pdf_export_name(input, snapshot->title, pdf ? "pdf" : "png");
    if (!file_name) co_return ToolAnswer::error(file_name.error());
    std::string page = exporter.print_ready_page(std::move(snapshot->html));

    std::expected<std::string, std::string> bytes;
    PictureSize size;
    {
        // The lock is held for the rendering alone: the snapshot is taken before it, and the block
        // ends before the save, so a slow save does not hold up the next export.
        AsyncMutex::Lock one_window = co_await export_window_lock().lock();
        if (pdf) {
            // Landscape is the default; just the exact text "portrait" changes it, and other
            // values are passed over without an error.
            const bool landscape =
                !(input.is_object() && input.contains("orientation") && input["orientation"] == "portrait");
            bytes = co_await print_pdf(exporter, std::move(page), landscape);
        } else {
            size = png_picture_size(snapshot->width, snapshot->height, input);
            bytes = co_await exporter.capture_png(std::move(page), size.width, size.height, size.scale);
        }
    }
    if (!bytes) co_return ToolAnswer::error(bytes.error());
    auto saved =
        co_await exporter.save_generated_vfile(state, input, std::move(*file_name), std::move(*bytes));
    if (!saved) co_return ToolAnswer::error(saved.error());
    // The answer reports real pixels, page size times scale: the default 1280 by 900 at scale 2 is
    // reported as 2560 by 1800.
    if (!pdf) {
        (*saved)["width"] = rounded_or_null(size.width * size.scale);
        (*saved)["height"] = rounded_or_null(size.height * size.scale);
    }
    co_return ToolAnswer::ok(to_json_text(*saved));
}

}  // namespace brelin
