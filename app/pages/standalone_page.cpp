#include "app/pages/standalone_page.hpp"

#include <nlohmann/json.hpp>

#include "app/pages/assets.hpp"
#include "app/pages/widget_pages.hpp"
#include "base/sealed.hpp"
#include "core/appfile.hpp"
#include "core/json.hpp"
#include "core/soundfonts/catalog.hpp"
#include "core/text/ascii_case.hpp"

namespace brelin {
namespace {

// The parts of the head, built once per run from the files embedded in the program (ui/frame/): the
// stylesheets, the page kit with the pure helpers it stands on (the bridge runtime stays out: nothing would
// answer it outside a frame), and the OpenUI renderer.
struct Parts {
    std::string styles;
    std::string kit;
    std::string openui;
};

const Parts& parts() {
    static const Parts made = [] {
        AssetStore assets(embedded_assets());
        auto file = [&](std::string_view name) {
            return assets.lookup("/frame/" + std::string(name)).value_or("");
        };
        Parts out;
        out.styles =
            R"(<meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">)"
            "<style>" +
            file("tokens.css") + file("blocks.css") + "\nhtml{background:var(--vq-bg)}</style>";
        out.kit = "<script>" + file("pure.js") + "\n;" + file("kit.js") + "</script>";
        out.openui = "<script>" + file("_openui.js") + "</script>";
        return out;
    }();
    return made;
}

OrderedJson text_or_null(const std::optional<std::string>& text) {
    return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

// The built-in soundfont handed to the kit, the font itself as a data address.
const std::string& soundfont_script() {
    static const std::string script = [] {
        const soundfonts::Entry font = soundfonts::builtin_soundfont();
        const std::string_view data = soundfonts::builtin_soundfont_data();
        OrderedJson description;
        description["url"] = "data:application/octet-stream;base64," +
                             base64_encode({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
        description["name"] = font.name;
        description["author"] = font.author;
        description["license"] = font.license;
        description["license_url"] = text_or_null(font.license_url);
        description["homepage"] = text_or_null(font.homepage);
        std::string json = description.dump();
        // No text of the description may end the script element early.
        for (std::size_t at = json.find("</"); at != std::string::npos; at = json.find("</", at + 3))
            json.replace(at, 2, "<\\/");
        return "<script>window.__vqSoundfont=" + json + "</script>";
    }();
    return script;
}

// What a page needs around it to work on its own, for the head.
std::string standalone_parts(std::string_view page) {
    const Parts& head = parts();
    std::string insert = head.styles;
    if (page.find("vq.synth") != std::string_view::npos) insert += soundfont_script();
    insert += head.kit;
    if (is_openui_page(page)) insert += head.openui;
    return insert;
}

}  // namespace

std::string standalone_page(std::string_view page) {
    return inject_into_head(page, standalone_parts(page));
}

std::string app_file_page(std::string_view page) {
    // Right after the head's (else the html element's, else the doctype's) opening tag, at the very start of
    // a fragment; nothing else of the page changes, so taking the marked part out gives it back whole.
    const std::string lower = to_ascii_lower(page);
    std::size_t at = 0;
    for (std::string_view tag : {"<head", "<html", "<!doctype"}) {
        const std::size_t open = lower.find(tag);
        if (open == std::string_view::npos) continue;
        const std::size_t close = page.find('>', open);
        if (close == std::string_view::npos) continue;
        at = close + 1;
        break;
    }
    std::string out(page.substr(0, at));
    out.append(kKitStart).append(standalone_parts(page)).append(kKitEnd).append(page.substr(at));
    return out;
}

}  // namespace brelin
