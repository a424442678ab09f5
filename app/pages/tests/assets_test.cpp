/*
 * Checks the asset store against the source files it was built from. Most tests serve a small
 * fixture folder and compare keys, bodies and security policies with values worked out again from
 * disk; the others run on the program's own embedded assets and check the launch page, the
 * languages, the joined style sheets and the storage order. Script hashes are computed here
 * independently, so a policy is compared with the script text itself and not with the store's own
 * answer. The tests share no changing state and can run in any order.
 */
#include "app/pages/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "app/ipc/app_context.hpp"
#include "base/tests/build_paths.hpp"

namespace brelin {

// Declared outside the unnamed namespace so that it links to the embedded table; inside, it would
// name a different function local to this file.
const AssetTable& test_page_assets();  // app/tests/pages, embedded by the same build step as ui/

namespace {

namespace fs = std::filesystem;
const fs::path kPages = build_paths::source_dir() / "app/tests/pages";
constexpr std::string_view kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Binary mode keeps line endings as they are, since the results are compared byte for byte and
// hashed. A file that can't be opened reads as empty text.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the source expression a policy uses for a script: the SHA-256 of its exact bytes in
// base64, within single quotes. One changed space gives another hash.
std::string hash_source(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // The 32 digest bytes become 44 base64 characters and EVP_EncodeBlock adds a terminating zero,
    // 45 bytes in all. The returned length leaves the zero out.
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, digest, sizeof digest);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST(Assets, EveryFileIsStoredAndDecompressesToItsBytes) {
    AssetStore store(test_page_assets());
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(kPages)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string key = "/" + fs::relative(entry.path(), kPages).generic_string();
        auto stored = store.lookup(key);
        ASSERT_TRUE(stored.has_value()) << key;
        // Pages are checked for presence only, because the build may rewrite them, as it does when
        // it puts nonce placeholders on style elements.
        if (!key.ends_with(".html")) {
            EXPECT_EQ(*stored, read_file(entry.path())) << key;
        }
    }
    // The loop shows that each file has a key; equal counts then show that no key is stored
    // without a file.
    EXPECT_EQ(store.keys().size(), files);
    // Lookup is exact: neither another letter case nor a missing leading slash finds the page.
    // Fallbacks belong to serve.
    EXPECT_FALSE(store.lookup("/INDEX.html").has_value());
    EXPECT_FALSE(store.lookup("index.html").has_value());
}

TEST(Assets, RequestPathsFindTheirAsset) {
    AssetStore store(test_page_assets());
    struct Case {
        std::string_view path, key;
    };
    // What the cases pin down: a path without an extension may find its ".html" page, a trailing
    // slash is dropped, and percent escapes are decoded before the search. A language script
    // answers only to its lower-case code. Whatever matches nothing, a folder such as "/js/data"
    // included, gets the host page instead of an error.
    const Case cases[] = {
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/debug", "/debug.html"},
        {"/js/data", "/index.html"},
        {"/js/core/api.js/", "/js/core/api.js"},
        {"/locales/pt-br/core.js", "/locales/pt-br/core.js"},
        {"/locales/PT-BR/core.js", "/index.html"},
        {"/locales/pt-br.js", "/locales/pt-br.js"},
        {"/locales/PT-BR.js", "/index.html"},
        {"/locales/xx.js", "/index.html"},
        {"/locales/pt-br/.js", "/index.html"},
        {"/with%20space.txt", "/with space.txt"},
        {"/no/such/file.js", "/index.html"},
        {"/%ff%fe", "/index.html"},
        {"/VERSION", "/VERSION"},
    };
    for (const auto& c : cases) {
        auto response = store.serve(c.path, kPolicy);
        ASSERT_TRUE(response.has_value()) << c.path;
        EXPECT_EQ(response->key, c.key) << c.path;
    }
}

// A whole language in one answer: its folder's scripts as they are, in name order, each ending its line (the
// last line of a file may be a comment), and nothing else of the folder.
TEST(Assets, LanguageIsItsFolderScriptsJoined) {
    AssetStore store(test_page_assets());
    auto response = store.serve("/locales/pt-br.js", kPolicy);
    ASSERT_TRUE(response.has_value());
    // "core.js" comes before "help.js", and each is followed by a newline even if it already ends
    // with one.
    EXPECT_EQ(response->body, read_file(kPages / "locales/pt-br/core.js") + "\n" +
                                  read_file(kPages / "locales/pt-br/help.js") + "\n");
    EXPECT_EQ(response->media_type, "text/javascript");
    EXPECT_FALSE(response->csp.has_value());

    // language_folder judges the text of the path alone and takes it without a leading slash. It
    // refuses upper case, an empty code, a nested path, another extension and another folder.
    const std::pair<std::string_view, std::optional<std::string>> folders[] = {
        {"locales/pt-br.js", "locales/pt-br/"},
        {"locales/fr-ca.js", "locales/fr-ca/"},
        {"locales/PT.js", std::nullopt},
        {"locales/.js", std::nullopt},
        {"locales/a/b.js", std::nullopt},
        {"locales/pt.json", std::nullopt},
        {"js/pt.js", std::nullopt},
        {"/locales/pt.js", std::nullopt},
    };
    for (const auto& [path, folder] : folders) EXPECT_EQ(language_folder(path), folder) << path;
}

TEST(Assets, MediaTypes) {
    // An unknown extension falls back to a byte stream, while "/VERSION", which has no extension,
    // counts as text.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
        {"/a.svg", "image/svg+xml"},  {"/a.html", "text/html"},
        {"/a.ttf", "font/ttf"},       {"/a.webp", "image/webp"},
        {"/VERSION", "text/plain"},   {"/a.md", "text/plain"},
        {"/a.txt", "text/plain"},     {"/a.bin", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(media_type_for(key), type) << key;
}

TEST(Assets, HostPagePolicyGainsOnlyTheScriptHashes) {
    AssetStore store(test_page_assets());
    auto response = store.serve("/", kPolicy);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->media_type, "text/html");
    // The language's two files are hashed one by one, although the store can also serve them
    // joined under a single path.
    std::string api = hash_source(read_file(kPages / "js/core/api.js"));
    std::string host = hash_source(read_file(kPages / "js/data/host.js"));
    std::string pt = hash_source(read_file(kPages / "locales/pt-br/core.js"));
    std::string pt_help = hash_source(read_file(kPages / "locales/pt-br/help.js"));
    // The policy lists hashes in sorted order, not in the page's order, so the expected text must
    // be sorted too. They go after 'self' within script-src, and the other directives stay as they
    // were.
    std::vector<std::string> sorted = {api, host, pt, pt_help};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(*response->csp, "default-src 'self'; script-src 'self' " + sorted[0] + " " + sorted[1] + " " +
                                  sorted[2] + " " + sorted[3] + "; style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(response->body, read_file(kPages / "index.html"));
    auto script = store.serve("/js/core/api.js", kPolicy);
    // A script answer carries no policy of its own; the policy comes with the page.
    EXPECT_FALSE(script->csp.has_value());
    EXPECT_EQ(script->media_type, "text/javascript");
}

TEST(Assets, PageWithStyleGetsFreshNonceAndInlineScriptHash) {
    AssetStore store(test_page_assets());
    // Both paths lead to the same page, so any difference between the two answers comes from
    // serving it twice.
    auto first = store.serve("/widget.html", kPolicy);
    auto second = store.serve("/widget", kPolicy);
    ASSERT_TRUE(first && second);
    // The build put the placeholder on both real style elements, not on the commented-out one, and left
    // a given nonce alone.
    EXPECT_NE(first->body.find("<!-- <style>not a style</style> -->"), std::string::npos);
    EXPECT_NE(first->body.find("<style nonce=\"kept\">"), std::string::npos);
    // A placeholder left in the body would match no nonce in the policy, and the browser would
    // refuse that style.
    EXPECT_EQ(first->body.find(kStyleNoncePlaceholder), std::string::npos);
    auto nonce_of = [](const AssetStore::Response& r) {
        auto at = r.csp->find("'nonce-");
        EXPECT_NE(at, std::string::npos);
        // "'nonce-" is 7 characters long, so the value starts at + 7 and runs up to the next
        // single quote.
        return r.csp->substr(at + 7, r.csp->find('\'', at + 7) - at - 7);
    };
    std::string n1 = nonce_of(*first), n2 = nonce_of(*second);
    // A nonce must differ with each answer; a repeated one could be known before the page is
    // served.
    EXPECT_NE(n1, n2);
    // The tag keeps its upper case and its other attribute, so the build finds style elements in
    // any case and adds just the nonce.
    EXPECT_NE(first->body.find("<STYLE media=\"screen\" nonce=\"" + n1 + "\">"), std::string::npos)
        << first->body;
    EXPECT_NE(second->body.find("nonce=\"" + n2 + "\""), std::string::npos);
    // The nonce sits in style-src only; script-src holds the inline script's hash.
    std::string style_src = first->csp->substr(first->csp->find("style-src"));
    EXPECT_NE(style_src.find("'nonce-" + n1 + "'"), std::string::npos);
    // The hash covers exactly the text between the script tags, without the tags.
    std::string inline_hash = hash_source("document.title = \"inline\";");
    std::string script_src = first->csp->substr(first->csp->find("script-src"));
    script_src = script_src.substr(0, script_src.find(';'));
    EXPECT_NE(script_src.find(inline_hash), std::string::npos) << script_src;
    EXPECT_EQ(script_src.find("nonce"), std::string::npos);
    // Hashes are kept per page: the inline script of the widget page must not become allowed on
    // the host page.
    auto index_sources = store.hash_sources("/index.html");
    EXPECT_EQ(std::find(index_sources.begin(), index_sources.end(), inline_hash), index_sources.end());
}

// The launch-ceremony page in the program's own assets: whole (fonts and soundtrack inside it), its one
// inline script allowed by its hash, and data URLs allowed for fonts and media on this page alone.
TEST(Assets, TheLaunchCeremonyAloneMayLoadFontsAndMediaFromData) {
    AssetStore store(embedded_assets());
    auto page = store.serve("/brand/launch-ceremony.html", kContentSecurityPolicy);
    ASSERT_TRUE(page.has_value()) << page.error();
    // An unknown path would be answered with the host page, so the key shows that the page itself
    // was found.
    ASSERT_EQ(page->key, "/brand/launch-ceremony.html");
    EXPECT_NE(page->body.find("<title>Brelin OS — Launch Ceremony</title>"), std::string::npos);
    // Names the build replaces with data. The last has no closing "@", so it catches any name that
    // begins that way.
    for (std::string_view placeholder : {"@ANTON@", "@GEIST@", "@SOUNDTRACK@", "@STRAND"})
        EXPECT_EQ(page->body.find(placeholder), std::string::npos) << placeholder;
    for (std::string_view data :
         {"data:font/woff2;base64,d09GMg", "data:font/ttf;base64,AAEAAA", "data:audio/mpeg;base64,SUQz"})
        EXPECT_NE(page->body.find(data), std::string::npos) << data;
    EXPECT_GT(page->body.size(), 1'000'000u);
    // The extra directives must come last, after the policy the page shares with the others.
    EXPECT_TRUE(page->csp->ends_with("; font-src 'self' data:; media-src 'self' data:")) << *page->csp;
    const std::size_t open = page->body.find("<script>");
    const std::size_t close = page->body.find("</script>", open);
    ASSERT_NE(open, std::string::npos);
    // "<script>" is 8 characters long: the text starts at open + 8 and is close - open - 8 long,
    // which leaves both tags out of the hash.
    EXPECT_NE(page->csp->find(hash_source(page->body.substr(open + 8, close - open - 8))), std::string::npos);

    auto host = store.serve("/", kContentSecurityPolicy);
    ASSERT_TRUE(host.has_value());
    EXPECT_EQ(host->csp->find("font-src"), std::string::npos);
    EXPECT_EQ(host->csp->find("media-src"), std::string::npos);
    auto mark = store.serve("/brand/brelin-mark.svg", kContentSecurityPolicy);
    ASSERT_TRUE(mark.has_value());
    // The key is checked because a missing picture would also give a successful answer, the host
    // page.
    EXPECT_EQ(mark->key, "/brand/brelin-mark.svg");
    EXPECT_EQ(mark->media_type, "image/svg+xml");
}

// Every language of the program's own page comes whole from its area files.
TEST(Assets, EachLanguageOfThePageIsItsAreaFilesJoined) {
    AssetStore store(embedded_assets());
    const fs::path locales = build_paths::source_dir() / "ui/locales";
    std::size_t languages = 0;
    for (const auto& folder : fs::directory_iterator(locales)) {
        // Each entry of the folder counts as a language, so a stray file there would upset the
        // test too.
        ++languages;
        std::vector<fs::path> files;
        for (const auto& file : fs::directory_iterator(folder.path())) files.push_back(file.path());
        // directory_iterator gives files in no fixed order, while the joined script follows name
        // order.
        std::sort(files.begin(), files.end());
        std::string joined;
        for (const auto& file : files) joined += read_file(file) + "\n";
        const std::string code = folder.path().filename().string();
        auto response = store.serve("/locales/" + code + ".js", kContentSecurityPolicy);
        ASSERT_TRUE(response.has_value()) << code;
        EXPECT_EQ(response->body, joined) << code;
        EXPECT_EQ(response->media_type, "text/javascript") << code;
    }
    // Adding or removing a language means changing this number; it also keeps the test from
    // passing on an empty folder.
    EXPECT_EQ(languages, 12u);
}

// The program's host page links its sheets as one, where the first was: the sheets the page folder's document
// links, joined in its order (the cascade's), each beginning on a line of its own. Nothing else of the
// document changes.
TEST(Assets, TheHostPageLinksItsSheetsJoinedInCascadeOrder) {
    AssetStore store(embedded_assets());
    const fs::path ui = build_paths::source_dir() / "ui";
    const std::string source = read_file(ui / "index.html");
    // The pattern takes the line break along with the link, so a removed link leaves no blank line
    // behind.
    const std::regex link(R"re(<link rel="stylesheet" href="(css/[a-z-]+\.css)">\n)re");
    std::string expected, joined;
    std::size_t at = 0, sheets = 0;
    // Rebuilds the expected page piece by piece: the text between links is copied, the first link
    // becomes the joined one, and later links vanish. With links at 100 to 150 and 150 to 200, it
    // copies 0 to 100, writes the new link, copies nothing, and goes on from 200.
    for (std::sregex_iterator it(source.begin(), source.end(), link), end; it != end; ++it, ++sheets) {
        const auto position = static_cast<std::size_t>(it->position());
        expected += source.substr(at, position - at);
        if (sheets == 0) expected += "<link rel=\"stylesheet\" href=\"css/index.css\">\n";
        at = position + static_cast<std::size_t>(it->length());
        joined += read_file(ui / (*it)[1].str()) + "\n";
    }
    // The text after the last link, which the loop doesn't reach.
    expected += source.substr(at);
    // Guards the pattern itself: if the page's links were written another way, nothing would match
    // and the comparison would say little about joining.
    EXPECT_GT(sheets, 20u);
    EXPECT_EQ(store.lookup("/index.html"), expected);
    EXPECT_EQ(store.lookup("/css/index.css"), joined);
}

// The files the host page reads at start in the default look and English: the page, what it links, the
// module entry's static imports down through the bundle's pieces, the words, the look's sheet and picture,
// the page-side API. Keys; a link to a language's script ("locales/en.js") stands for its folder's files.
std::set<std::string> host_page_start(const AssetStore& store) {
    std::set<std::string> start{"/index.html", "/bridge/page-api.js", "/themes/brelin.css"};
    const std::string page = store.lookup("/index.html").value_or("");
    // A value with a colon doesn't match, which leaves out data URLs and addresses with a scheme.
    const std::regex link(R"re((?:src|href)="([^":]+)")re");
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it)
        start.insert("/" + (*it)[1].str());
    // erase returns how many keys it removed, so the folder's files are added only when the page
    // really links the English script.
    if (start.erase("/locales/en.js"))
        for (std::string_view key : store.keys())
            if (key.starts_with("/locales/en/")) start.insert(std::string(key));
    // Matches static imports and re-exports with a "./" path. A dynamic import("./x") has a
    // parenthesis after the word and is left out, since it need not load at start.
    const std::regex import(R"re((?:from|import)\s*"\./([^"]+)")re");
    std::vector<std::string> modules{"/app.js"};
    while (!modules.empty()) {
        const std::string key = modules.back();
        modules.pop_back();
        const std::string text = store.lookup(key).value_or("");
        // Import paths are relative to the importing file: "./b.js" in "/lib/a.js" becomes
        // "/lib/b.js".
        const std::string folder = key.substr(0, key.rfind('/') + 1);
        for (std::sregex_iterator it(text.begin(), text.end(), import), end; it != end; ++it)
            if (start.insert(folder + (*it)[1].str()).second) modules.push_back(folder + (*it)[1].str());
    }
    const std::string look = store.lookup("/themes/brelin.css").value_or("");
    const std::regex picture(R"re(url\("([^"]+)"\))re");
    // Pictures in the sheet are named relative to the sheet's own folder.
    for (std::sregex_iterator it(look.begin(), look.end(), picture), end; it != end; ++it)
        start.insert("/themes/" + (*it)[1].str());
    return start;
}

// The program's file stays mapped where it was read, a whole stretch around each read: the start's files
// lie together at the front of the stored values, so the start maps little more than what it reads.
TEST(Assets, WhatTheHostPageReadsAtStartLiesTogetherAtTheFront) {
    const AssetTable& table = embedded_assets();
    AssetStore store(table);
    const std::set<std::string> start = host_page_start(store);
    // Makes sure the patterns found something; with hardly any files the measure below would mean
    // little.
    ASSERT_GT(start.size(), 15u);
    std::size_t read = 0, front_end = 0;
    for (const std::string& key : start) {
        const auto asset = std::find_if(table.assets.begin(), table.assets.end(),
                                        [&](const EmbeddedAsset& a) { return a.key == key; });
        ASSERT_NE(asset, table.assets.end()) << key << " is linked but not stored";
        read += asset->stored_size;
        // The end of the start file that lies furthest back; everything stored before it counts as
        // the front.
        front_end = std::max(front_end, asset->offset + asset->stored_size);
    }
    std::size_t front = 0, all = 0;
    for (const EmbeddedAsset& a : table.assets) {
        all += a.stored_size;
        // Counts files the start doesn't read as well, when they begin before that end. They are
        // the waste being measured.
        if (a.offset < front_end) front += a.stored_size;
    }
    std::printf("the start reads %zu KiB of %zu KiB stored; its files lie within the first %zu KiB\n",
                read / 1024, all / 1024, front / 1024);
    // If the start reads 300 KiB, its files must lie within 600 KiB of stored values. One start
    // file placed far back breaks this at once.
    EXPECT_LE(front, 2 * read);
}

TEST(Assets, MissingHostPageFailsWithPath) {
    // C++ allows no array of length zero, so there is one dummy entry, and the span of length 0
    // hides it from the store.
    static const EmbeddedAsset none[] = {{"", 0, 0, 0}};
    static const unsigned char blob[] = {0};
    AssetTable empty{blob, std::span(none, 0), {}, {}};
    AssetStore store(empty);
    auto response = store.serve("/x", kPolicy);
    ASSERT_FALSE(response.has_value());
    // The host page is missing as well, so the fallback fails too, and the error names the path
    // that was asked for.
    EXPECT_EQ(response.error(), "asset not found: /x");
}

TEST(Assets, PercentDecodingIsLossy) {
    EXPECT_EQ(percent_decode("a%20b"), "a b");
    EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
    // A lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, the bytes EF BF BD. Escapes that are
    // cut short or not hexadecimal stay as written.
    EXPECT_EQ(percent_decode("%ff"), "\xEF\xBF\xBD");
    EXPECT_EQ(percent_decode("%2"), "%2");
    EXPECT_EQ(percent_decode("%zz"), "%zz");
}

}  // namespace
}  // namespace brelin
