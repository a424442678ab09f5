#include "store/files.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/unicode.hpp"
#include "store/optional_json.hpp"

namespace brelin {
namespace {

template <typename J>
void fill_vfile(J& j, const VFile& f) {
    j["id"] = f.id;
    j["name"] = f.name;
    j["folder_id"] = optional_json<J>(f.folder_id);
    j["mime"] = f.mime;
    j["kind"] = f.kind;
    j["size"] = f.size;
    j["sha256"] = f.sha256;
    j["description"] = f.description;
    j["tags"] = f.tags;
    j["source"] = f.source;
    j["source_path"] = optional_json<J>(f.source_path);
    j["original_modified_at"] = optional_json<J>(f.original_modified_at);
    j["created_at"] = f.created_at;
    j["updated_at"] = f.updated_at;
    j["last_opened_at"] = optional_json<J>(f.last_opened_at);
    j["open_count"] = f.open_count;
}

using MimeRow = std::pair<std::string_view, std::string_view>;

constexpr std::array<MimeRow, 20> kPathMimes{{
    {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"gif", "image/gif"},
    {"webp", "image/webp"},     {"avif", "image/avif"}, {"bmp", "image/bmp"},  {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"}, {"txt", "text/plain"},  {"log", "text/plain"}, {"md", "text/plain"},
    {"csv", "text/csv"},        {"htm", "text/html"},   {"html", "text/html"}, {"json", "application/json"},
    {"mp3", "audio/mpeg"},      {"wav", "audio/wav"},   {"mp4", "video/mp4"},  {"webm", "video/webm"},
}};

constexpr std::array<MimeRow, 19> kNameMimes{{
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"flac", "audio/flac"},
    {"tiff", "image/tiff"},
    {"yaml", "application/yaml"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"rtf", "application/rtf"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mov", "video/quicktime"},
    {"tif", "image/tiff"},
    {"ico", "image/x-icon"},
    {"yml", "application/yaml"},
}};

constexpr std::array<std::string_view, 19> kUploadExtensions{
    "png",  "jpg",  "jpeg", "gif", "webp", "bmp", "svg", "tif",  "tiff", "ico",
    "heic", "heif", "avif", "txt", "md",   "csv", "xls", "xlsx", "xlsm"};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<MimeRow, N>& table, std::string_view ext) {
    if (ext.empty()) return std::nullopt;
    for (const auto& [e, mime] : table) {
        if (e == ext) return mime;
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> split_tags(std::string_view tags) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= tags.size()) {
        std::size_t comma = tags.find(',', start);
        if (comma == std::string_view::npos) comma = tags.size();
        if (comma > start) out.emplace_back(tags.substr(start, comma - start));
        start = comma + 1;
    }
    return out;
}

std::string file_kind(std::string_view mime, std::string_view name) {
    std::string_view major = mime.substr(0, mime.find('/'));
    if (major == "text" || major == "image" || major == "audio" || major == "video")
        return std::string(major);
    std::string ext = extension_lower(name);
    for (std::string_view e : {"7z", "gz", "zip", "rar", "tar"}) {
        if (ext == e) return "archive";
    }
    for (std::string_view e :
         {"pdf", "doc", "xls", "ppt", "odt", "ods", "odp", "rtf", "docx", "xlsx", "pptx", "epub"}) {
        if (ext == e) return "document";
    }
    for (std::string_view e : {"xml", "yml", "json", "yaml", "toml"}) {
        if (ext == e) return "text";
    }
    return "other";
}

std::optional<std::string> check_vname(std::string_view name) {
    std::string_view trimmed = trim_white(name);
    if (trimmed.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos) {
        return std::string(kBadVNameText);
    }
    return std::nullopt;
}

std::string extension_lower(std::string_view name) {
    std::size_t slash = name.find_last_of("/\\");
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (last == "..") return {};
    std::size_t dot = last.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};  // no dot, or a name like .profile
    std::string_view ext = last.substr(dot + 1);
    return unicode_lower(ext).value_or(utf8_lossy(ext));
}

nlohmann::json vfile_to_json(const VFile& file) {
    nlohmann::json j = nlohmann::json::object();
    fill_vfile(j, file);
    return j;
}

nlohmann::ordered_json vfile_to_ordered_json(const VFile& file) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    fill_vfile(j, file);
    return j;
}

nlohmann::ordered_json vfolder_to_json(const VFolder& folder) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = folder.id;
    j["parent_id"] = optional_json<nlohmann::ordered_json>(folder.parent_id);
    j["name"] = folder.name;
    j["created_at"] = folder.created_at;
    j["updated_at"] = folder.updated_at;
    return j;
}

nlohmann::ordered_json vfile_page_to_json(const VFilePage& page) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    auto files = nlohmann::ordered_json::array();
    for (const auto& f : page.files) files.push_back(vfile_to_ordered_json(f));
    j["files"] = std::move(files);
    j["next"] = optional_json<nlohmann::ordered_json>(page.next);
    j["total"] = page.total;
    return j;
}

std::string mime_for_path(std::string_view path) {
    return std::string(lookup(kPathMimes, extension_lower(path)).value_or("application/octet-stream"));
}

std::string mime_for_name(std::string_view name) {
    if (auto mime = lookup(kNameMimes, extension_lower(name))) return std::string(*mime);
    return mime_for_path(name);
}

std::optional<std::string> check_upload_kind(std::string_view name) {
    const std::string ext = extension_lower(name);
    for (std::string_view allowed : kUploadExtensions) {
        if (ext == allowed) return std::nullopt;
    }
    return std::string(kUploadKindText);
}

std::string megabytes_text(std::uint64_t bytes) {
    std::string text = fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text + " MB";
}

std::optional<std::string> size_limit_error(std::uint64_t size, std::uint64_t limit) {
    if (size <= limit) return std::nullopt;
    return fmt::format("File is too large ({}); the limit is {}.", megabytes_text(size),
                       megabytes_text(limit));
}

nlohmann::json vfile_tool_json(const VFile& file, const std::map<std::int64_t, std::string>& folder_paths) {
    nlohmann::json j = vfile_to_json(file);
    std::string folder;
    if (file.folder_id) {
        if (auto it = folder_paths.find(*file.folder_id); it != folder_paths.end()) folder = it->second;
    }
    j.erase("folder_id");
    j["folder"] = std::move(folder);
    return j;
}

}  // namespace brelin
