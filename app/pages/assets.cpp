#include "app/pages/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "base/ids.hpp"
#include "base/try.hpp"
#include "base/unicode.hpp"
#include "core/web/url.hpp"

namespace brelin {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Replaces every `placeholder` in `page` by one fresh nonce; gives the nonce, or none when absent.
std::optional<std::string> replace_placeholder(std::string& page, std::string_view placeholder) {
    std::size_t at = page.find(placeholder);
    if (at == std::string::npos) return std::nullopt;
    std::string nonce = random_hex(16);
    while (at != std::string::npos) {
        page.replace(at, placeholder.size(), nonce);
        at = page.find(placeholder, at + nonce.size());
    }
    return nonce;
}

}  // namespace

std::string media_type_for(std::string_view key) {
    struct Type {
        std::string_view ext, type;
    };
    static constexpr Type types[] = {
        {".html", "text/html"},        {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".css", "text/css"},
        {".svg", "image/svg+xml"},     {".json", "application/json"},
        {".ttf", "font/ttf"},          {".otf", "font/otf"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},
        {".webp", "image/webp"},       {".png", "image/png"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".ico", "image/x-icon"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".md", "text/plain"},         {".sf2", "application/octet-stream"},
    };
    for (const auto& t : types)
        if (key.ends_with(t.ext)) return std::string(t.type);
    std::string_view name = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
    if (name.find('.') == std::string_view::npos) return "text/plain";
    return "application/octet-stream";
}

std::optional<std::string> language_folder(std::string_view path) {
    constexpr std::string_view prefix = "locales/", suffix = ".js";
    if (!path.starts_with(prefix) || !path.ends_with(suffix)) return std::nullopt;
    std::string_view code = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
    if (code.empty() || !std::ranges::all_of(code, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; }))
        return std::nullopt;
    return std::string(prefix) + std::string(code) + "/";
}

std::string percent_decode(std::string_view text) {
    return utf8_lossy(web::percent_decode(text));
}

std::string complete_policy(std::string_view policy, std::string& page,
                            std::span<const std::string_view> hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = trim(policy.substr(start, end - start));
        start = end + 1;
        if (directive.empty()) continue;
        std::string text(directive);
        std::string_view name = directive.substr(0, directive.find(' '));
        if (name == "script-src") {
            if (auto nonce = replace_placeholder(page, kScriptNoncePlaceholder))
                text += " 'nonce-" + *nonce + "'";
            for (auto h : hashes) text.append(" ").append(h);
        } else if (name == "style-src") {
            if (auto nonce = replace_placeholder(page, kStyleNoncePlaceholder))
                text += " 'nonce-" + *nonce + "'";
        }
        if (!out.empty()) out += "; ";
        out += text;
    }
    return out;
}

AssetStore::AssetStore(const AssetTable& table) : table_(table) {
    order_.resize(table.assets.size());
    for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
    std::sort(order_.begin(), order_.end(),
              [&](std::size_t a, std::size_t b) { return table.assets[a].key < table.assets[b].key; });
}

std::optional<std::size_t> AssetStore::find(std::string_view key) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), key,
                               [&](std::size_t i, std::string_view k) { return table_.assets[i].key < k; });
    if (it == order_.end() || table_.assets[*it].key != key || key.empty()) return std::nullopt;
    return *it;
}

std::optional<std::string> AssetStore::decompress(std::size_t index) const {
    const EmbeddedAsset& asset = table_.assets[index];
    std::string plain(asset.plain_size, '\0');
    std::size_t size = plain.size();
    auto result = BrotliDecoderDecompress(asset.stored_size, table_.blob + asset.offset, &size,
                                          reinterpret_cast<std::uint8_t*>(plain.data()));
    if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
    plain.resize(size);
    return plain;
}

std::optional<std::string> AssetStore::lookup(std::string_view key) const {
    auto index = find(key);
    if (!index) return std::nullopt;
    return decompress(*index);
}

// The .js files directly in `folder` ("/locales/de/"), joined; none when it holds none.
std::expected<std::optional<std::string>, std::string> AssetStore::joined_folder(
    std::string_view folder) const {
    auto it = std::lower_bound(order_.begin(), order_.end(), folder,
                               [&](std::size_t i, std::string_view k) { return table_.assets[i].key < k; });
    std::optional<std::string> joined;
    for (; it != order_.end() && table_.assets[*it].key.starts_with(folder); ++it) {
        std::string_view key = table_.assets[*it].key;
        if (!key.ends_with(".js") || key.find('/', folder.size()) != std::string_view::npos) continue;
        auto body = decompress(*it);
        if (!body) return std::unexpected("asset does not decompress: " + std::string(key));
        if (!joined) joined.emplace();
        joined->append(*body).push_back('\n');
    }
    return joined;
}

std::vector<std::string_view> AssetStore::keys() const {
    std::vector<std::string_view> out;
    for (const auto& a : table_.assets)
        if (!a.key.empty()) out.push_back(a.key);
    return out;
}

std::vector<std::string_view> AssetStore::hash_sources(std::string_view key) const {
    std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
    std::erase(out, std::string_view());
    for (const auto& page : table_.page_hashes)
        if (page.key == key && !key.empty()) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
    return out;
}

std::expected<AssetStore::Response, std::string> AssetStore::serve(std::string_view request_path,
                                                                   std::string_view policy) const {
    std::string_view raw = request_path;
    if (raw.ends_with('/')) raw.remove_suffix(1);
    std::string path = percent_decode(raw);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    if (auto folder = language_folder(path); folder && !find("/" + path)) {
        auto joined = TRY(joined_folder("/" + *folder));
        if (joined) return Response{std::move(*joined), media_type_for(path), std::nullopt, "/" + path};
    }
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                      "/index.html"};
    for (const auto& key : candidates) {
        auto index = find(key);
        if (!index) continue;
        auto body = decompress(*index);
        if (!body) return std::unexpected("asset does not decompress: " + key);
        Response response;
        response.body = std::move(*body);
        response.key = key;
        response.media_type = media_type_for(key);
        if (key.ends_with(".html") && !policy.empty()) {
            auto hashes = hash_sources(key);
            response.csp = complete_policy(policy, response.body, hashes);
            // The launch-ceremony page carries its fonts and soundtrack as data URLs; no other page may load
            // either from data.
            if (key == "/brand/launch-ceremony.html")
                response.csp->append("; font-src 'self' data:; media-src 'self' data:");
        }
        return response;
    }
    return std::unexpected("asset not found: " + std::string(request_path));
}

}  // namespace brelin
