#include "core/publishing/page_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>

#include "base/sealed.hpp"
#include "core/json.hpp"

namespace brelin::publish {
namespace {

// nlohmann::json keeps object keys sorted by their bytes, which is the order the element's readers expect.
Json stored_file_json(const PageFile& f) {
    return Json{{"created_at", f.created_at}, {"id", f.id},    {"mime", f.mime}, {"name", f.name},
                {"sha256", f.sha256},         {"size", f.size}};
}

Json folder_file_json(const PageFolderFile& f) {
    return Json{{"folder", f.folder}, {"mime", f.mime},     {"modified", f.modified},
                {"path", f.path},     {"sha256", f.sha256}, {"size", f.size}};
}

Json fetched_json(const PageFetched& f) {
    return Json{{"mime", f.mime}, {"sha256", f.sha256}, {"size", f.size}, {"url", f.url}};
}

template <typename T, typename Write>
Json array_of(const std::vector<T>& items, Write write) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(write(item));
    return out;
}

// The document as the element holds it: no "<", ">" or "&" is left to end the element or start markup.
std::string escaped_document(const Json& document) {
    const std::string text = to_json_text(document);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        switch (c) {
            case '<':
                out += "\\u003c";
                break;
            case '>':
                out += "\\u003e";
                break;
            case '&':
                out += "\\u0026";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::expected<std::string, std::string> with_element(std::string_view page, const Json& document) {
    std::string out;
    const std::string body = escaped_document(document);
    out.reserve(page.size() + body.size() + 64);
    out.append(page);
    out += "\n<script type=\"application/json\" id=\"brelin-files\">";
    out += body;
    out += "</script>\n";
    if (out.size() > kMaxPageBytes) {
        return std::unexpected(fmt::format(
            "The page would be too large ({}; the limit is {}). Choose fewer or smaller pictures.",
            megabytes_text(out.size()), megabytes_text(kMaxPageBytes)));
    }
    return out;
}

std::string too_large_together(std::uint64_t total, std::uint64_t limit) {
    return fmt::format("The pictures are too large together ({}; the limit is {}).", megabytes_text(total),
                       megabytes_text(limit));
}

// Adds without wrapping: a total past the largest count is past every limit anyway.
std::uint64_t add_size(std::uint64_t total, std::uint64_t size) {
    return size > UINT64_MAX - total ? UINT64_MAX : total + size;
}

}  // namespace

std::vector<std::pair<std::string, std::uint64_t>> merge_named_items(const PageFiles& files) {
    std::vector<std::pair<std::string, std::uint64_t>> out;
    std::unordered_set<std::string_view> seen;
    auto take = [&](const std::string& digest, std::uint64_t size) {
        if (seen.insert(digest).second) out.emplace_back(digest, size);
    };
    for (const PageFile& f : files.files) take(f.sha256, f.size);
    for (const PageFolderFile& f : files.folders) take(f.sha256, f.size);
    for (const PageFetched& f : files.fetched) take(f.sha256, f.size);
    return out;
}

std::expected<std::string, std::string> embed_page_files(std::string_view page, const PageFiles& files) {
    if (files.files.empty() && files.folders.empty() && files.fetched.empty()) return std::string(page);
    const auto contents = merge_named_items(files);
    if (contents.size() > kMaxPageContents)
        return std::unexpected(std::string("A page can show up to 200 pictures."));
    std::uint64_t total = 0;
    for (const auto& [digest, size] : contents) total = add_size(total, size);
    if (total > kMaxPageContentBytes) return std::unexpected(too_large_together(total, kMaxPageContentBytes));

    Json document = Json::object();
    if (!files.fetched.empty()) document["fetched"] = array_of(files.fetched, fetched_json);
    if (!files.files.empty()) document["files"] = array_of(files.files, stored_file_json);
    if (!files.folders.empty()) document["folders"] = array_of(files.folders, folder_file_json);
    return with_element(page, document);
}

std::expected<std::string, std::string> check_page_pictures(std::string_view page,
                                                            const std::vector<PageInlineFile>& files) {
    if (files.empty()) return std::string(page);
    if (files.size() > kMaxInlineFiles)
        return std::unexpected(std::string("A page can carry up to 40 pictures."));
    std::uint64_t total = 0;
    for (const PageInlineFile& f : files) total = add_size(total, f.bytes.size());
    if (total > kMaxInlineBytes) return std::unexpected(too_large_together(total, kMaxInlineBytes));

    Json list = Json::array();
    for (const PageInlineFile& f : files) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(f.bytes.data());
        list.push_back(Json{{"created_at", f.created_at},
                            {"data", base64_encode(std::span(data, f.bytes.size()))},
                            {"id", f.id},
                            {"mime", f.mime},
                            {"name", f.name},
                            {"size", static_cast<std::uint64_t>(f.bytes.size())}});
    }
    return with_element(page, Json{{"files", std::move(list)}});
}

std::string megabytes_text(std::uint64_t bytes) {
    // Tenths, rounded to the nearest with ties to even (the default rounding mode).
    const double tenths = std::nearbyint(static_cast<double>(bytes) / 1048576.0 * 10.0);
    const auto t = static_cast<std::uint64_t>(tenths);
    if (t % 10 == 0) return fmt::format("{} MB", t / 10);
    return fmt::format("{}.{} MB", t / 10, t % 10);
}

std::vector<std::int64_t> first_mentions(std::vector<std::pair<std::size_t, std::int64_t>> found) {
    std::stable_sort(found.begin(), found.end());
    std::vector<std::int64_t> ids;
    std::unordered_set<std::int64_t> kept;
    for (const auto& [place, id] : found)
        if (kept.insert(id).second) ids.push_back(id);
    return ids;
}

}  // namespace brelin::publish
