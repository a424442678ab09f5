#include "app/pages/widget_pages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "app/pages/assets.hpp"
#include "app/pages/widget_reveal.hpp"
#include "app/state/state.hpp"
#include "base/file.hpp"
#include "base/ids.hpp"
#include "core/privacy/detectors.hpp"
#include "core/privacy/privacy.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/soundfonts/folder.hpp"

namespace brelin {
namespace {

// The script and style hosts apps may load from; the prompt that tells the model which ones it may use
// names the same four CDNs and the web-font service.
#define BRELIN_CDN_1 "https://cdn.jsdelivr.net"
#define BRELIN_CDN_2 "https://unpkg.com"
#define BRELIN_CDN_3 "https://cdnjs.cloudflare.com"
#define BRELIN_CDN_4 "https://esm.sh"
#define BRELIN_FONT_CSS "https://fonts.googleapis.com"
#define BRELIN_FONT_FILES "https://fonts.gstatic.com"

constexpr std::string_view kHostSuffix = ".localhost";

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first place of `needle` (lower case) in `text` with ASCII case ignored, at or after `from`.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from = 0) {
    if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
    const char first = needle.front();
    const char first_upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
    for (std::size_t at = from; at + needle.size() <= text.size();) {
        // memchr for both cases of the first letter keeps long pages fast.
        const char* lo = static_cast<const char*>(std::memchr(text.data() + at, first, text.size() - at));
        const char* up =
            first_upper == first
                ? nullptr
                : static_cast<const char*>(std::memchr(text.data() + at, first_upper, text.size() - at));
        const char* hit = lo && up ? std::min(lo, up) : (lo ? lo : up);
        if (!hit) return std::string_view::npos;
        at = static_cast<std::size_t>(hit - text.data());
        if (at + needle.size() > text.size()) return std::string_view::npos;
        bool same = true;
        for (std::size_t i = 1; i < needle.size() && same; ++i) same = lower(text[at + i]) == needle[i];
        if (same) return at;
        ++at;
    }
    return std::string_view::npos;
}

bool begins_with_doctype(std::string_view page) {
    std::size_t at = page.find_first_not_of(" \t\r\n\f\v");
    if (at == std::string_view::npos) return false;
    return find_ci(page.substr(at, 9), "<!doctype") == 0;
}

// The runtime's script element; each page served gets in it where the insert's lines are (see page_response).
constexpr std::string_view kRuntimeTag = "<script data-insert-lines>";

// What goes into the head of every page served, all embedded in the program (ui/frame/): the theme tokens
// and the building blocks, then the pure helpers, the page runtime, the web's media interfaces and the page
// kit, each in a script element of its own so that one failing leaves the others working. Built once per run.
const std::string& runtime_insert() {
    static const std::string insert = [] {
        AssetStore assets(embedded_assets());
        auto file = [&](std::string_view name) {
            return assets.lookup(fmt::format("/frame/{}", name)).value_or("");
        };
        std::string out =
            R"(<meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">)";
        out += R"(<style id="vq-tokens">)" + file("tokens.css") + "</style>";
        out += R"(<style id="vq-blocks">)" + file("blocks.css") + "</style>";
        for (std::string_view script : {"pure.js", "runtime.js", "media.js", "kit.js"}) {
            out += script == "runtime.js" ? kRuntimeTag : std::string_view("<script>");
            out += file(script) + "</script>";
        }
        return out;
    }();
    return insert;
}

// The script that swaps privacy placeholders on screen for the values handed to it.
const std::string& reveal_script() {
    static const std::string script = AssetStore(embedded_assets()).lookup("/frame/reveal.js").value_or("");
    return script;
}

// A tag that changes when the embedded file changes, for "?v=" in the addresses of the bundles.
const std::string& bundle_tag(std::string_view name) {
    static const auto tags = [] {
        AssetStore assets(embedded_assets());
        std::map<std::string, std::string, std::less<>> out;
        for (std::string_view bundle : {"_openui.js", "_synth.js", "_synth_worklet.js"}) {
            const std::string bytes = assets.lookup(fmt::format("/frame/{}", bundle)).value_or("");
            out[std::string(bundle)] = fmt::format("{:x}", std::hash<std::string>{}(bytes)&0xffffffffffu);
        }
        return out;
    }();
    static const std::string none;
    auto found = tags.find(name);
    return found == tags.end() ? none : found->second;
}

}  // namespace

// ---- page text ----

namespace {

// Where an insert goes: just after the end of the first "<head…>" tag, else in a new head just after the
// first "<html…>" tag, else in a new document before the whole page (at 0).
struct HeadPlace {
    std::size_t at = 0;
    bool new_head = false;
    bool new_document = true;
};

// The lines `text` ends, as the web engine counts a page's lines for its errors: by line feeds alone.
std::size_t line_breaks(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

HeadPlace head_place(std::string_view page) {
    for (std::string_view tag : {"<head", "<html"}) {
        std::size_t open = find_ci(page, tag);
        std::size_t close = open == std::string_view::npos ? open : page.find('>', open);
        if (close != std::string_view::npos) return {close + 1, tag == "<html", false};
    }
    return {};
}

std::string inject_at(std::string_view page, HeadPlace place, std::string_view insert) {
    std::string_view doctype = begins_with_doctype(page) ? "" : "<!doctype html>";
    std::string out;
    if (!place.new_document) {
        out.reserve(doctype.size() + page.size() + insert.size() + 13);
        out.append(doctype).append(page.substr(0, place.at));
        if (place.new_head)
            out.append("<head>").append(insert).append("</head>");
        else
            out.append(insert);
        out.append(page.substr(place.at));
        return out;
    }
    out.reserve(page.size() + insert.size() + 60);
    out.append("<!doctype html><html><head>").append(insert).append("</head><body>").append(page);
    out.append("</body></html>");
    return out;
}

}  // namespace

std::string inject_into_head(std::string_view page, std::string_view insert) {
    return inject_at(page, head_place(page), insert);
}

bool is_openui_page(std::string_view page) {
    return page.find(R"(<script type="text/openui" id="openui-src">)") != std::string_view::npos;
}

const std::string_view kPrintPolicy =
    "default-src 'none'; script-src 'none'; style-src 'unsafe-inline' " BRELIN_CDN_1 " " BRELIN_CDN_2
    " " BRELIN_CDN_3 " " BRELIN_FONT_CSS "; font-src data: " BRELIN_FONT_FILES " " BRELIN_CDN_1
    " " BRELIN_CDN_2
    "; img-src data:; media-src data:; connect-src 'none'; form-action 'none'; base-uri 'none'";

std::string print_ready_page(std::string_view page) {
    std::string insert = R"(<meta http-equiv="Content-Security-Policy" content=")";
    insert += kPrintPolicy;
    insert +=
        R"("><style>@page{margin:10mm}html{-webkit-print-color-adjust:exact;print-color-adjust:exact})"
        R"(@media print{html,body{height:auto!important;min-height:0!important;overflow:visible!important}})"
        "</style>";
    return inject_into_head(page, insert);
}

bool allows_render_navigation(std::string_view address) {
    std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view scheme = address.substr(0, colon);
    for (std::string_view allowed : {"file", "http", "https", "data", "about"})
        if (scheme == allowed) return true;
    return false;
}

const std::string_view kWidgetPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' blob: 'self' widget: " BRELIN_CDN_1
    " " BRELIN_CDN_2 " " BRELIN_CDN_3 " " BRELIN_CDN_4 "; style-src 'unsafe-inline' " BRELIN_CDN_1
    " " BRELIN_CDN_2 " " BRELIN_CDN_3 " " BRELIN_FONT_CSS "; font-src data: " BRELIN_FONT_FILES
    " " BRELIN_CDN_1 " " BRELIN_CDN_2
    "; img-src data: blob:; media-src data: blob:; worker-src blob:; "
    "connect-src widget://{HOST}/_soundfont/ http://widget.{HOST}/_soundfont/ "
    "https://widget.{HOST}/_soundfont/; form-action 'none'; base-uri 'none'";

// ---- the theme ----

namespace {

bool theme_token_name(std::string_view name) {
    if (!name.starts_with("--vq-") || name.size() == 5) return false;
    return std::ranges::all_of(
        name.substr(5), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// The length of UTF-8 text in UTF-16 units: one per character, two for those beyond the basic plane.
std::size_t utf16_length(std::string_view text) {
    std::size_t units = 0;
    for (unsigned char c : text) units += (c & 0xC0) != 0x80 ? 1 + (c >= 0xF0) : 0;
    return units;
}

bool theme_token_value(std::string_view value) {
    return !value.empty() && utf16_length(value) <= 300 &&
           value.find_first_of(";{}<>\\@") == std::string_view::npos;
}

}  // namespace

std::string theme_style(const Json& theme) {
    if (!theme.is_object()) return "";
    auto tokens = theme.find("tokens");
    if (tokens == theme.end() || !tokens->is_object()) return "";
    auto dark_field = theme.find("dark");
    const bool dark = dark_field != theme.end() && dark_field->is_boolean() && dark_field->get<bool>();
    const std::string_view mode = dark ? "dark" : "light";
    // The runtime writes the tokens in the order of their names, which is the order they are kept in here.
    std::string style =
        fmt::format(R"(<style id="vq-theme" data-vq-mode="{}">:root{{color-scheme:{};)", mode, mode);
    for (const auto& [name, value] : tokens->items()) {
        if (!theme_token_name(name) || !value.is_string()) continue;
        const auto& text = value.get_ref<const std::string&>();
        if (!theme_token_value(text)) continue;
        style.append(name).append(":").append(text).append(";");
    }
    style += "}</style>";
    return style;
}

// ---- the scheme ----

WidgetResponse not_found_response() {
    return WidgetResponse{};
}

std::optional<std::string> soundfont_request(std::string_view path) {
    path = path.substr(0, path.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    constexpr std::string_view kPrefix = "_soundfont/";
    if (!path.starts_with(kPrefix)) return std::nullopt;
    return std::string(path.substr(kPrefix.size()));
}

WidgetResponse serve_soundfont(std::string_view name) {
    // The name is an id checked before it becomes a path; the built-in font is served from memory.
    if (!soundfonts::valid_soundfont_id(name)) return not_found_response();
    std::string body;
    if (name == soundfonts::kBuiltinId) {
        body = std::string(soundfonts::builtin_soundfont_data());
    } else {
        auto bytes = read_regular_file(soundfonts::soundfont_path(soundfonts::soundfonts_dir(), name),
                                       soundfonts::soundfont_size_limit());
        if (!bytes) return not_found_response();
        body = std::move(*bytes);
    }
    WidgetResponse r;
    r.status = 200;
    r.content_type = "application/octet-stream";
    // The address carries the file's version tag, so it can be kept for a year.
    r.headers = {{"Cache-Control", "public, max-age=31536000, immutable"},
                 {"Access-Control-Allow-Origin", "*"},
                 {"X-Content-Type-Options", "nosniff"}};
    r.body = std::move(body);
    return r;
}

namespace {

// The registered page a request on `host` names, when the host is the page's own.
std::optional<std::string> requested_page(const AppState* state, std::string_view host,
                                          const std::string& name) {
    if (host.empty() || host.size() != name.size() + kHostSuffix.size() || !host.starts_with(name) ||
        !host.ends_with(kHostSuffix))
        return std::nullopt;
    if (!state) return std::nullopt;
    return state->widget_pages.find_widget_page(name);
}

std::string request_name(std::string_view path) {
    path = path.substr(0, path.find('?'));
    while (path.starts_with('/')) path.remove_prefix(1);
    return percent_decode(path);
}

// The page as it is served: its policy on its own host, and in its head `first` before the runtime insert,
// then the theme's style element (`theme`, may be empty).
WidgetResponse page_response(std::string_view host, const std::string& page, std::string_view first,
                             std::string_view theme) {
    WidgetResponse r;
    r.status = 200;
    r.content_type = "text/html; charset=utf-8";
    std::string policy(kWidgetPagePolicy);
    for (std::size_t at = policy.find("{HOST}"); at != std::string::npos; at = policy.find("{HOST}", at)) {
        policy.replace(at, 6, host);
        at += host.size();
    }
    r.headers = {{"Content-Security-Policy", std::move(policy)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    // The insert stands on lines of its own, and the runtime is told which lines of the served page they
    // are, so that an error in the app's code names the line of the app's own text.
    std::string insert = "\n" + std::string(first) + runtime_insert();
    insert += theme;
    if (is_openui_page(page))
        insert += fmt::format(R"(<script src="/_openui.js?v={}"></script>)", bundle_tag("_openui.js"));
    insert += '\n';
    const HeadPlace place = head_place(page);
    const std::size_t from = 1 + line_breaks(std::string_view(page).substr(0, place.at));
    const std::size_t added = line_breaks(insert);
    const std::size_t tag = insert.find(kRuntimeTag, 1 + first.size());
    if (tag != std::string::npos)
        insert.replace(tag, kRuntimeTag.size(),
                       fmt::format(R"(<script data-insert-lines="{} {}">)", from, added));
    r.body = inject_at(page, place, insert);
    return r;
}

}  // namespace

WidgetResponse serve_widget_request(const AppState* state, std::string_view host, std::string_view path) {
    std::string name = request_name(path);
    if (name == "_synth.js" || name == "_synth_worklet.js" || name == "_openui.js") {
        // The bundles carry a version tag in their address, so they can be kept for a year.
        auto bytes = AssetStore(embedded_assets()).lookup("/frame/" + name);
        if (!bytes || bytes->empty()) return not_found_response();
        WidgetResponse r;
        r.status = 200;
        r.content_type = "text/javascript; charset=utf-8";
        r.headers = {{"Cache-Control", "public, max-age=31536000, immutable"},
                     {"Access-Control-Allow-Origin", "*"},
                     {"X-Content-Type-Options", "nosniff"}};
        r.body = std::move(*bytes);
        return r;
    }
    auto page = requested_page(state, host, name);
    if (!page) return not_found_response();
    return page_response(host, *page, "", state->widget_pages.theme_style());
}

std::function<WidgetResponse()> widget_request_off_main(const AppState* state, std::string_view host,
                                                        std::string_view path) {
    std::shared_ptr<PrivacyService> privacy = state ? state->services.privacy : nullptr;
    if (!privacy) return {};
    auto page = requested_page(state, host, request_name(path));
    if (!page || find_placeholders(*page).empty()) return {};
    // Placeholders the page shows get their real values on screen: the values first, then the script that
    // reads them once, before any script of the app runs.
    return [privacy = std::move(privacy), host = std::string(host), page = std::move(*page),
            theme = state->widget_pages.theme_style()] {
        std::string first;
        if (std::optional<std::string> values = privacy->reveal_values_script(page))
            first = *values + "<script>" + reveal_script() + "</script>";
        return page_response(host, page, first, theme);
    };
}

// ---- camera and microphone ----

std::optional<bool> media_permission(std::string_view window_label, MediaDevice device, MediaGrants& grants,
                                     MediaGrants::Clock::time_point now) {
    // Desktop widgets and app windows ask for consent through the main window and then use the stamp as it
    // does; WebKit would otherwise deny their every request.
    if (window_label != "main" && !window_label.starts_with("deskwidget-")) return std::nullopt;
    return grants.take(device, now);
}

}  // namespace brelin
