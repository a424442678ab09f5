#pragma once
// The page folder (ui/) compiled into the program: every file brotli-compressed under the key "/" + its path,
// served to the web views from our own origin with the content security policy completed per page.
// Nothing is read from the disk at run time. Immutable; thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brelin {

// One stored file: its key and where its compressed bytes sit in the blob.
struct EmbeddedAsset {
    std::string_view key;
    std::size_t offset;
    std::size_t stored_size;
    std::size_t plain_size;
};

// The hash sources of one page's inline scripts.
struct PageScriptHashes {
    std::string_view key;
    std::span<const std::string_view> hashes;
};

// What the build step produced.
struct AssetTable {
    const unsigned char* blob;
    std::span<const EmbeddedAsset> assets;
    std::span<const std::string_view> script_hashes;  // every .js file, sorted
    std::span<const PageScriptHashes> page_hashes;
};

// The table built from ui/ (generated at build time).
const AssetTable& embedded_assets();

// The placeholders that the build writes into pages and that each response replaces by a fresh nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__BRELIN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__BRELIN_SCRIPT_NONCE__";

class AssetStore {
  public:
    explicit AssetStore(const AssetTable& table);

    // The decompressed bytes of `key` ("/index.html"), or none. Exact match: no case folding.
    std::optional<std::string> lookup(std::string_view key) const;
    // Every key, in table order.
    std::vector<std::string_view> keys() const;
    // The script hash list followed by the page's inline-script hashes.
    std::vector<std::string_view> hash_sources(std::string_view key) const;

    struct Response {
        std::string body;
        std::string media_type;
        std::optional<std::string> csp;  // HTML pages only
        std::string key;                 // the asset that answered
    };
    // Serves a request path of our own origin ("/", "/debug", "/js/core/api.js/"): falls back to
    // path + ".html", path + "/index.html" and finally "/index.html". A whole language ("/locales/de.js",
    // see `language_folder`) is its folder's files joined. Fails with "asset not found: " + path only when
    // even the host page is missing.
    std::expected<Response, std::string> serve(std::string_view request_path, std::string_view policy) const;

  private:
    const AssetTable& table_;
    std::vector<std::size_t> order_;  // indices sorted by key, for binary search
    std::optional<std::size_t> find(std::string_view key) const;
    std::optional<std::string> decompress(std::size_t index) const;
    std::expected<std::optional<std::string>, std::string> joined_folder(std::string_view folder) const;
};

// A language's area files are asked for at once as "locales/<code>.js" (path without its leading slash): the
// folder whose .js files, joined in name order each with a line end after it, answer that path
// ("locales/<code>/"); none for any other path.
std::optional<std::string> language_folder(std::string_view path);

// The standard media type of a key's extension.
std::string media_type_for(std::string_view key);

// Decodes percent escapes; bytes that are not UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// Completes `policy` for one page: in script-src and style-src, a nonce for each placeholder present in
// `page` (which is rewritten), then the hash sources for script-src.
std::string complete_policy(std::string_view policy, std::string& page,
                            std::span<const std::string_view> hashes);

}  // namespace brelin
