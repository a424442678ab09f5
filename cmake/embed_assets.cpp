// Build step: turns the page folder into the asset store compiled into the program.
//
//   embed_assets <function> <page folder> <out.cpp> <out.bin> [--first=KEY_PREFIX...] <listed files...>
//
// Every listed file (paths relative to the page folder) becomes one brotli-compressed value under the key
// "/" + path. "key=path" names a file made at build time, which takes the place of a page-folder file of the
// same key; "folder/=path" every file under the folder `path`, by its path below it (the host page's bundle
// names its pieces by their content). HTML pages get the style-nonce placeholder on every <style> element,
// and the SHA-256 hash source of each inline script is recorded per page; every JavaScript file's hash source
// joins the list that every page's policy admits. The values go into <out.bin>, which <out.cpp> pulls in with
// .incbin so the compiler never parses megabytes of array literals. The values whose keys start with a
// --first prefix lead <out.bin>, in the prefixes' order: what the program reads at start then lies together,
// and the program maps only those stretches of its file rather than pages spread over all of it.

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kStyleNonce = "__BRELIN_STYLE_NONCE__";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "embed_assets: cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return std::move(s).str();
}

std::string hash_source(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

bool starts_with_ci(const std::string& s, std::size_t at, std::string_view word) {
    if (at + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[at + i])) != word[i]) return false;
    return true;
}

std::size_t find_ci(const std::string& s, std::size_t from, std::string_view word) {
    for (std::size_t i = from; i + word.size() <= s.size(); ++i)
        if (starts_with_ci(s, i, word)) return i;
    return std::string::npos;
}

// The end of a start tag beginning at `lt` ("<name ..."), skipping quoted attribute values; and whether the
// tag has an attribute called `attr`.
std::size_t tag_end(const std::string& s, std::size_t lt, std::string_view attr, bool& has_attr) {
    has_attr = false;
    std::size_t i = lt + 1;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '>' && s[i] != '/') ++i;
    while (i < s.size()) {
        char c = s[i];
        if (c == '>') return i;
        if (c == '"' || c == '\'') {
            std::size_t close = s.find(c, i + 1);
            if (close == std::string::npos) return std::string::npos;
            i = close + 1;
            continue;
        }
        if (std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t start = i;
            while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '=' &&
                   s[i] != '>' && s[i] != '/')
                ++i;
            std::string name = s.substr(start, i - start);
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
            if (name == attr) has_attr = true;
            continue;
        }
        ++i;
    }
    return std::string::npos;
}

bool is_tag(const std::string& s, std::size_t lt, std::string_view name) {
    if (!starts_with_ci(s, lt + 1, name)) return false;
    std::size_t after = lt + 1 + name.size();
    return after < s.size() &&
           (std::isspace(static_cast<unsigned char>(s[after])) || s[after] == '>' || s[after] == '/');
}

// Adds the style nonce placeholder to <style> elements and collects the hash sources of inline scripts.
std::string rewrite_html(const std::string& page, std::vector<std::string>& inline_hashes) {
    std::string out;
    std::size_t i = 0;
    while (i < page.size()) {
        std::size_t lt = page.find('<', i);
        if (lt == std::string::npos) {
            out.append(page, i);
            break;
        }
        out.append(page, i, lt - i);
        if (page.compare(lt, 4, "<!--") == 0) {
            std::size_t end = page.find("-->", lt + 4);
            end = end == std::string::npos ? page.size() : end + 3;
            out.append(page, lt, end - lt);
            i = end;
            continue;
        }
        bool script = is_tag(page, lt, "script");
        bool style = is_tag(page, lt, "style");
        if (!script && !style) {
            out.push_back('<');
            i = lt + 1;
            continue;
        }
        bool has_attr = false;
        std::size_t gt = tag_end(page, lt, script ? "src" : "nonce", has_attr);
        if (gt == std::string::npos) {
            out.append(page, lt);
            break;
        }
        std::string_view close_tag = script ? "</script" : "</style";
        std::size_t close = find_ci(page, gt + 1, close_tag);
        if (close == std::string::npos) close = page.size();
        if (style && !has_attr) {
            out.append(page, lt, gt - lt);
            out.append(" nonce=\"").append(kStyleNonce).append("\">");
        } else {
            out.append(page, lt, gt + 1 - lt);
        }
        if (script && !has_attr) inline_hashes.push_back(hash_source(page.substr(gt + 1, close - gt - 1)));
        out.append(page, gt + 1, close - gt - 1);
        i = close;
        if (close < page.size()) {
            out.append(page, close, close_tag.size());
            i = close + close_tag.size();
        }
    }
    return out;
}

std::string compress(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    if (size == 0) size = plain.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                               reinterpret_cast<const uint8_t*>(plain.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        std::cerr << "embed_assets: brotli failed\n";
        std::exit(1);
    }
    out.resize(size);
    return out;
}

std::string c_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::cerr
            << "usage: embed_assets <function> <page folder> <out.cpp> <out.bin> [--first=key prefix...] "
               "<file or key=path...>\n";
        return 2;
    }
    std::string function = argv[1];
    std::string root = argv[2];
    std::string out_cpp = argv[3];
    std::string out_bin = argv[4];
    // Key (without the leading "/") → where its bytes are; a built file replaces a page-folder file.
    std::map<std::string, std::string> sources;
    std::vector<std::string> first;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--first=")) {
            first.push_back(arg.substr(8));
        } else if (arg.find('=') == std::string::npos) {
            sources.emplace(arg, root + "/" + arg);
        }
    }
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--first=")) continue;
        const auto eq = arg.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = arg.substr(0, eq), path = arg.substr(eq + 1);
        if (!key.ends_with('/')) {
            sources[key] = path;
            continue;
        }
        std::error_code error;
        for (const auto& item : std::filesystem::recursive_directory_iterator(path, error))
            if (item.is_regular_file())
                sources[key + item.path().lexically_relative(path).generic_string()] = item.path().string();
        if (error) {
            std::cerr << "embed_assets: cannot read the folder " << path << ": " << error.message() << "\n";
            return 1;
        }
    }

    struct Entry {
        std::string key;
        std::size_t offset, stored, plain;
    };
    std::vector<Entry> entries;
    std::set<std::string> script_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::vector<std::string> values;  // compressed, by entry
    std::string blob;

    for (const auto& [rel, source] : sources) {
        std::string bytes = read_file(source);
        std::string key = "/" + rel;
        if (ends_with(rel, ".html")) {
            std::vector<std::string> inline_hashes;
            bytes = rewrite_html(bytes, inline_hashes);
            if (!inline_hashes.empty()) page_hashes[key] = std::move(inline_hashes);
        }
        if (ends_with(rel, ".js") || ends_with(rel, ".mjs")) script_hashes.insert(hash_source(bytes));
        values.push_back(compress(bytes));
        entries.push_back({key, 0, values.back().size(), bytes.size()});
    }
    // The table stays in key order; only where the values lie changes.
    auto rank = [&](const Entry& e) {
        const auto at =
            std::find_if(first.begin(), first.end(), [&](const auto& p) { return e.key.starts_with(p); });
        return static_cast<std::size_t>(at - first.begin());
    };
    std::vector<std::size_t> layout(entries.size());
    for (std::size_t i = 0; i < layout.size(); ++i) layout[i] = i;
    std::stable_sort(layout.begin(), layout.end(),
                     [&](std::size_t a, std::size_t b) { return rank(entries[a]) < rank(entries[b]); });
    for (std::size_t i : layout) {
        entries[i].offset = blob.size();
        blob += values[i];
    }

    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin << blob;
    // .incbin of an empty file gives no symbol size trouble, but keep one byte so the section exists.
    if (blob.empty()) bin << '\0';
    bin.close();

    std::ostringstream cpp;
    cpp << "// Generated by embed_assets from the page folder. Do not edit.\n"
        << "#include \"app/pages/assets.hpp\"\n\n"
        << "__asm__(\".section .rodata\\n.balign 16\\n.global " << function << "_blob\\n"
        << function << "_blob:\\n"
        << ".incbin \\\"" << out_bin << "\\\"\\n.previous\\n\");\n"
        << "extern \"C\" const unsigned char " << function << "_blob[];\n\n"
        << "namespace brelin {\nnamespace {\n\n";
    cpp << "const EmbeddedAsset kAssets[] = {\n";
    for (const auto& e : entries)
        cpp << "    {" << c_string(e.key) << ", " << e.offset << ", " << e.stored << ", " << e.plain
            << "},\n";
    if (entries.empty()) cpp << "    {\"\", 0, 0, 0},\n";
    cpp << "};\n\nconst std::string_view kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) cpp << "    " << c_string(h) << ",\n";
    if (script_hashes.empty()) cpp << "    \"\",\n";
    cpp << "};\n\n";
    std::size_t page_no = 0;
    for (const auto& [key, hashes] : page_hashes) {
        cpp << "const std::string_view kPage" << page_no++ << "[] = {\n";
        for (const auto& h : hashes) cpp << "    " << c_string(h) << ",\n";
        cpp << "};\n";
    }
    cpp << "const PageScriptHashes kPageHashes[] = {\n";
    page_no = 0;
    for (const auto& [key, hashes] : page_hashes)
        cpp << "    {" << c_string(key) << ", kPage" << page_no++ << "},\n";
    if (page_hashes.empty()) cpp << "    {\"\", {}},\n";
    cpp << "};\n\n}  // namespace\n\n"
        << "const AssetTable& " << function << "() {\n"
        << "    static const AssetTable table{" << function << "_blob, std::span(kAssets, " << entries.size()
        << "), std::span(kScriptHashes, " << script_hashes.size() << "), std::span(kPageHashes, "
        << page_hashes.size() << ")};\n"
        << "    return table;\n}\n\n}  // namespace brelin\n";

    std::ofstream(out_cpp, std::ios::binary | std::ios::trunc) << cpp.str();
    return 0;
}
