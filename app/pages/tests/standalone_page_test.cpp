// The copy of an app page that works as a file of its own: the kit without the bridge, the built-in
// soundfont only for a page that plays, the whole OpenUI renderer only for an OpenUI page.
#include "app/pages/standalone_page.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "app/pages/assets.hpp"
#include "base/sealed.hpp"
#include "core/appfile.hpp"
#include "core/json.hpp"
#include "core/openui/openui_page.hpp"
#include "core/soundfonts/catalog.hpp"

namespace brelin {
namespace {

// How often `what` stands in `text`.
std::size_t count_of(std::string_view text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(StandalonePage, CarriesTheStylesAndKitButNoBridge) {
    const std::string page = standalone_page("<html><head><title>A</title></head><body>x</body></html>");
    const std::string start =
        "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
        "content=\"width=device-width,initial-scale=1\"><style>";
    EXPECT_TRUE(page.starts_with(start)) << page.substr(0, 200);
    EXPECT_TRUE(page.ends_with("<title>A</title></head><body>x</body></html>"));
    // One stylesheet (tokens, then blocks, then the page's background), then one script: the kit.
    EXPECT_EQ(count_of(page, "<style>"), 1u);
    EXPECT_NE(page.find("\nhtml{background:var(--vq-bg)}</style><script>"), std::string::npos);
    EXPECT_LT(page.find("--vq-accent-fg"), page.find("html{background:var(--vq-bg)}"));
    EXPECT_EQ(count_of(page, "<script>"), 1u);
    EXPECT_EQ(count_of(page, "</script"), 1u);
    EXPECT_LT(page.find("__brelinPure"), page.find("__brelinKit"));
    // Nothing of the bridge runtime, the soundfont or the OpenUI renderer.
    EXPECT_EQ(page.find("__moxalt"), std::string::npos);
    EXPECT_EQ(page.find("__vqSoundfont="), std::string::npos);
    EXPECT_EQ(page.find("openui"), std::string::npos);
}

TEST(StandalonePage, APageThatPlaysCarriesTheBuiltInSoundfont) {
    const std::string page = standalone_page("<body><script>vq.synth.ready()</script></body>");
    const std::string_view prefix = "<script>window.__vqSoundfont=";
    const std::size_t at = page.find(prefix);
    ASSERT_NE(at, std::string::npos);
    // Before the kit, which reads it when the synthesizer loads.
    EXPECT_LT(at, page.find("__brelinKit"));
    const std::size_t json_at = at + prefix.size();
    const std::size_t end = page.find("</script>", json_at);
    auto description = parse_json_ordered(std::string_view(page).substr(json_at, end - json_at));
    ASSERT_TRUE(description.has_value()) << description.error();
    std::vector<std::string> keys;
    for (const auto& [key, value] : description->items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"url", "name", "author", "license", "license_url", "homepage"}));

    const soundfonts::Entry builtin = soundfonts::builtin_soundfont();
    EXPECT_EQ((*description)["name"], builtin.name);
    EXPECT_EQ((*description)["author"], builtin.author);
    EXPECT_EQ((*description)["license"], builtin.license);
    const std::string url = (*description)["url"];
    const std::string_view data_prefix = "data:application/octet-stream;base64,";
    ASSERT_TRUE(url.starts_with(data_prefix));
    auto bytes = base64_decode(std::string_view(url).substr(data_prefix.size()));
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(bytes->size(), 15432u);
    EXPECT_EQ(*bytes, soundfonts::builtin_soundfont_data());
}

TEST(StandalonePage, AnOpenUiPageCarriesTheWholeRendererInline) {
    const std::string page = standalone_page(openui_page("T", "root = Stack([])"));
    const std::string bundle = AssetStore(embedded_assets()).lookup("/frame/_openui.js").value_or("");
    ASSERT_FALSE(bundle.empty());
    const std::size_t at = page.find("<script>" + bundle + "</script>");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, page.find("__brelinKit"));
    EXPECT_LT(at, page.find("<title>T</title>"));
    // No address of the scheme, which is not there outside a frame; the bundle cannot end its element early.
    EXPECT_EQ(page.find("/_openui.js"), std::string::npos);
    std::string lowered = bundle;
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lowered.find("</script"), std::string::npos);
}

// An app file opens alone in a browser: the kit goes in right after the head's tag (else the html element's,
// else the doctype's, else first), and reading the file back takes it out, giving the page byte for byte.
TEST(AppFilePage, CarriesTheKitMarkedAndReadsBackUnchanged) {
    struct Case {
        std::string page;
        std::size_t kit_at;
    };
    const Case cases[] = {
        {"<!DOCTYPE html><HTML lang=en><Head><title>A</title></Head><body>x</body></HTML>", 35},
        {"<!doctype html><html><body><p>no head</p></body></html>", 21},
        {"<!doctype html>\n<p>just a doctype</p>", 15},
        {"<p>one</p>", 0},
    };
    for (const Case& c : cases) {
        const std::string file = app_file_page(c.page);
        EXPECT_EQ(file.find(kKitStart), c.kit_at) << c.page;
        EXPECT_EQ(file.substr(0, c.kit_at), c.page.substr(0, c.kit_at));
        EXPECT_NE(file.find("__brelinKit"), std::string::npos);
        EXPECT_LT(file.find("__brelinKit"), file.find(kKitEnd));
        EXPECT_EQ(without_kit(file), c.page);
        EXPECT_EQ(parse_app_file(app_file_text(Meta{"T", "", ""}, file)).page, c.page);
    }
}

}  // namespace
}  // namespace brelin
