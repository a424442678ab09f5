/*
 * Names, renders and stores the files made from app pages. An object behind the Exporter interface
 * passes naming and print preparation straight to free functions, while rendering and saving are
 * packed into jobs and awaited through run_blocking_work, so the blocking part stays out of the
 * coroutine itself. Rendering needs the desktop shell and ends with an error text when there is
 * none. Export names may hold folders: the same split at slashes serves the check of a name and
 * the later save, where the leading parts become folders in the store.
 */
#include "app/pdf/exporter.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "app/desktop/desktop_shell.hpp"
#include "app/library/vfile_adding.hpp"
#include "app/pages/widget_pages.hpp"
#include "app/pdf/snapshots.hpp"
#include "app/state/blocking.hpp"
#include "app/state/state.hpp"
#include "app/tools/sysop/paths.hpp"
#include "base/unicode.hpp"
#include "core/appfile.hpp"
#include "store/files.hpp"
#include "store/store.hpp"

namespace brelin {
namespace {

constexpr std::string_view kBadExportName = "`name` must be a file name, optionally with folders, without `..`.";
constexpr std::string_view kNoWindows = "Could not prepare the PDF: there are no windows in this run";

// Empty parts are kept, so "a//b" gives "a", "", "b" and an empty name gives one empty part. The
// result therefore has at least one element, which the save relies on when it takes the last. The
// parts are views into `name`, whose text must outlive them.
std::vector<std::string_view> split_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string_view::npos ? slash : slash - start));
        if (slash == std::string_view::npos) return parts;
        start = slash + 1;
    }
}

bool ends_with_ascii_ci(std::string_view text, std::string_view end) {
    if (text.size() < end.size()) return false;
    text = text.substr(text.size() - end.size());
    // The casts matter: std::tolower is undefined for negative values, which bytes of UTF-8 text
    // can be where char is signed.
    for (std::size_t i = 0; i < end.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(end[i])))
            return false;
    return true;
}

// Tags may come as one string or as an array; both end in the same list before it is split at
// commas. Array elements that are not strings are dropped, and any other type counts as no tags.
std::vector<std::string> tag_texts(const Json& input) {
    std::vector<std::string> texts;
    auto tags = input.is_object() ? input.find("tags") : input.end();
    if (tags == input.end()) return texts;
    if (tags->is_string()) texts.push_back(tags->get<std::string>());
    if (tags->is_array())
        for (const Json& tag : *tags)
            if (tag.is_string()) texts.push_back(tag.get<std::string>());
    return split_comma_list(texts);
}

class PageExporter final : public Exporter {
  public:
    explicit PageExporter(AppServices& services) : services_(services) {}

    asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
        AppState& state, std::uint64_t task, std::string_view tool) override {
        // The namespace prefix is needed here and in the methods below: inside the class the bare
        // name finds the method itself, not the free function.
        co_return co_await brelin::request_app_snapshot(state, task, tool);
    }
    std::expected<std::string, std::string> pdf_export_name(const Json& input, std::string_view title,
                                                            std::string_view ext) override {
        return brelin::pdf_export_name(input, title, ext);
    }
    std::string print_ready_page(std::string page) override { return brelin::print_ready_page(page); }

    asio::awaitable<std::expected<void, std::string>> make_pdf(std::string page, std::string output,
                                                               bool landscape) override {
        // The copied pointer goes into the job too, so the shell stays alive until the job is done
        // even if the services let go of it.
        std::shared_ptr<DesktopShell> desktop = services_.desktop;
        if (!desktop) co_return std::unexpected(std::string(kNoWindows));
        PdfRequest request;
        request.source = std::move(page);
        request.output = std::move(output);
        request.landscape = landscape;
        request.title = "Brelin";
        // A named job: g++ 12 mishandles a lambda made inside the co_await's arguments.
        auto job = [desktop, request = std::move(request)] { return desktop->make_pdf(request); };
        co_return co_await run_blocking_work(services_, std::move(job));
    }

    asio::awaitable<std::expected<std::string, std::string>> capture_png(std::string page, std::uint32_t width,
                                                                         std::uint32_t height,
                                                                         double scale) override {
        std::shared_ptr<DesktopShell> desktop = services_.desktop;
        if (!desktop) co_return std::unexpected(std::string(kNoWindows));
        PictureRequest request{std::move(page), "Brelin", width, height, scale};
        auto job = [desktop, request = std::move(request)] { return desktop->take_picture(request); };
        co_return co_await run_blocking_work(services_, std::move(job));
    }

    asio::awaitable<std::expected<OrderedJson, std::string>> save_generated_vfile(
        AppState& state, const Json& input, std::string name, std::string bytes) override {
        std::shared_ptr<Store> store = state.store;
        const std::uint64_t limit = upload_limit(state);
        // The job owns a share of the store but only refers to the other values: `name` and
        // `bytes` live in this coroutine's frame and `input` with the caller, so all three must
        // last until the job ends.
        auto job = [store, limit, &input, &name, &bytes] {
            return brelin::save_generated_vfile(*store, limit, input, name, bytes);
        };
        co_return co_await run_blocking_work(services_, std::move(job));
    }

  private:
    // Not owned: the services must outlive the exporter.
    AppServices& services_;
};

}  // namespace

std::expected<std::string, std::string> pdf_export_name(const Json& input, std::string_view title,
                                                        std::string_view ext) {
    std::string name;
    auto given = input.is_object() ? input.find("name") : input.end();
    // A name that is blank or not a string counts as not given, and the title is used instead.
    if (given != input.end() && given->is_string() && !trim_white(given->get_ref<const std::string&>()).empty()) {
        name = std::string(trim_white(given->get_ref<const std::string&>()));
        std::replace(name.begin(), name.end(), '\\', '/');
        const std::size_t first = name.find_first_not_of('/');
        // With "pdf" as the extension, "\reports\May.PDF" has become "/reports/May.PDF" and is now
        // cut to "reports/May.PDF", which keeps its ending below. A name of slashes alone becomes
        // empty and is refused as an empty part.
        name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of('/') - first + 1);
    } else {
        name = file_name_stem(title, "Brelin app");
    }
    for (std::string_view part : split_parts(name))
        if (part.empty() || part == "..") return std::unexpected(std::string(kBadExportName));
    // The ending is compared without regard to case and added only when absent: "May.v2" becomes
    // "May.v2.pdf".
    if (!ends_with_ascii_ci(name, "." + std::string(ext))) name += "." + std::string(ext);
    return name;
}

std::expected<OrderedJson, std::string> save_generated_vfile(Store& store, std::uint64_t limit,
                                                             const Json& input, std::string_view name,
                                                             const std::string& bytes) {
    // The size and every part of the name are checked before the first folder is requested, so a
    // bad file name at the end of a path creates no folders.
    if (auto too_large = size_limit_error(bytes.size(), limit)) return std::unexpected(*too_large);
    std::vector<std::string_view> parts = split_parts(name);
    for (std::string_view part : parts)
        if (auto bad = check_vname(part)) return std::unexpected(*bad);
    NewVFile file;
    file.name = std::string(parts.back());
    std::string folder_path;
    // Each folder is made inside the one before, and the last part is left out as the file's name.
    // For "a/b/c.pdf", "a" is made with no parent, "b" under the id of "a", and the path ends as
    // "a/b". Without folders the id stays unset.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto folder = store.vfolder_create(file.folder_id, std::string(parts[i]));
        if (!folder) return std::unexpected(folder.error().text());
        file.folder_id = folder->record.id;
        folder_path += (folder_path.empty() ? "" : "/") + folder->record.name;
    }
    file.mime = mime_for_name(file.name);
    auto description = input.is_object() ? input.find("description") : input.end();
    if (description != input.end() && description->is_string())
        file.description = std::string(trim_white(description->get_ref<const std::string&>()));
    file.tags = tag_texts(input);
    file.source = "generated by the assistant";
    auto stored = store.vfile_add(file, bytes);
    if (!stored) return std::unexpected(stored.error().text());
    // The record needs the path of one folder at most, the file's own, so the map holds that
    // single entry or nothing.
    std::map<std::int64_t, std::string> folder_paths;
    if (file.folder_id) folder_paths[*file.folder_id] = folder_path;
    const Json record = vfile_tool_json(stored->record, folder_paths);
    OrderedJson answer = OrderedJson::object();
    for (const auto& [key, value] : record.items()) answer[key] = value;
    answer["note"] = "Open it with vfile_open or copy it out with vfile_export.";
    return answer;
}

std::shared_ptr<Exporter> make_page_exporter(AppServices& services) {
    return std::make_shared<PageExporter>(services);
}

}  // namespace brelin
