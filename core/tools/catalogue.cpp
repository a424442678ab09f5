// The public builders, and the tools that show and shape the app: the page, extra windows, themes, design
// systems, OpenUI and citations.

#include "core/tools/catalogue.hpp"

#include "core/tools/catalogue_parts.hpp"
#include "core/tools/schema_builder.hpp"

namespace brelin::tools {

std::vector<llm::ToolDef> tool_definitions() {
    using namespace detail;
    std::vector<llm::ToolDef> defs;
    defs.reserve(30);
    defs.push_back(render_ui_tool());
    defs.push_back(split_ui_tool());
    defs.push_back(read_window_tool());
    defs.push_back(read_file_tool());
    defs.push_back(write_file_tool());
    defs.push_back(list_dir_tool());
    defs.push_back(http_request_tool());
    defs.push_back(open_url_tool());
    defs.push_back(list_folders_tool());
    defs.push_back(folder_list_tool());
    defs.push_back(folder_search_tool());
    defs.push_back(folder_read_tool());
    defs.push_back(folder_write_tool());
    defs.push_back(folder_delete_tool());
    defs.push_back(database_exists_tool());
    defs.push_back(convert_datafile_to_db_tool());
    defs.push_back(vfile_save_tool());
    defs.push_back(create_presentation_tool());
    defs.push_back(export_pdf_tool());
    defs.push_back(export_png_tool());
    defs.push_back(vfile_list_tool());
    defs.push_back(vfile_info_tool());
    defs.push_back(vfile_read_tool());
    defs.push_back(vfile_open_tool());
    defs.push_back(vfile_export_tool());
    defs.push_back(vfile_delete_tool());
    defs.push_back(create_theme_tool());
    defs.push_back(create_design_system_tool());
    defs.push_back(get_design_system_tool());
    defs.push_back(run_command_tool());
    return defs;
}

llm::ToolDef render_openui_tool() {
    return detail::render_openui_tool();
}

std::vector<llm::ToolDef> citation_tool_definitions() {
    std::vector<llm::ToolDef> defs;
    defs.push_back(detail::set_citations_tool());
    return defs;
}

std::vector<llm::ToolDef> invite_tool_definitions() {
    using namespace detail;
    std::vector<llm::ToolDef> defs;
    defs.reserve(5);
    defs.push_back(invites_list_tool());
    defs.push_back(invites_show_tool());
    defs.push_back(invites_create_tool());
    defs.push_back(invites_revoke_tool());
    defs.push_back(invites_revoke_code_tool());
    return defs;
}

}  // namespace brelin::tools

namespace brelin::tools::detail {

ToolDef render_ui_tool() {
    return make_tool("render_ui",
                     "Show an interface to the user. Replaces whatever is currently on screen. The html must "
                     "be a complete, self-contained HTML document (inline CSS and JS). See the system prompt "
                     "for the sandbox rules and the window.brelin bridge.",
                     kEager,
                     object_schema(required("title", text("Short name for what is being shown, 2-5 words.")),
                                   required("html", text("The complete HTML document."))));
}

ToolDef split_ui_tool() {
    return make_tool(
        "split_ui",
        paragraphs(17,
                   {"Open, replace, move, resize or close the extra windows beside the app from `render_ui`. "
                    "Window 0 is the app from `render_ui`; windows 1, 2, 3 … follow it. The screen is tiled "
                    "like a split view: any window can be split to its right, left, below or above, to any "
                    "depth, so a column can hold rows and a row can hold columns. Every split's parts share "
                    "it in percent, and the user can drag the dividers.",
                    "`html` is the complete HTML document for window `window` (default 1): it replaces that "
                    "window if it is open, or opens it when `window` is the next free number (windows are "
                    "numbered one after another, so 3 can only be opened after 2).",
                    "`beside` (a window number) and `side` (right, left, below or above) say where a new "
                    "window goes: it takes half of that window's space, or `share` percent of it. Without "
                    "them a new window fills a grid (4 windows to a row unless the user changed that "
                    "setting, then a new row) until the arrangement is no longer a plain grid; after that it "
                    "splits the largest window. With an open `window` and no `html`, `beside` + `side` move "
                    "that window.",
                    "`share` with `window` and nothing else sets that window's share of the split it is in "
                    "(the others there share the rest).",
                    "Call it with `close: true` and `window` to close that window (the ones after it move up "
                    "one number), or with `close: true` alone to close every extra window. Every result "
                    "describes the tiling, for example down[60% right[50% 0, 50% 1], 40% 2].",
                    "The windows talk to each other with `brelin.peer` (see the system prompt). Re-rendering "
                    "with `render_ui` replaces only window 0. Only window 0 is kept in the app's history; "
                    "the extra windows are saved with the app as they stand."}),
        kEager,
        object_schema(
            arg("title", text("Short name for the window, 2-5 words.")),
            arg("html", text("The complete HTML document for the window.")),
            arg("window", integer("Which window: 1 (default), 2, 3 … Window 0 is render_ui's.").minimum(1)),
            arg("beside", integer("The window to place it next to (0 is the app).").minimum(0)),
            arg("side", text("Which side of `beside`.").one_of({"right", "left", "below", "above"})),
            arg("share", number("Percent of the space it takes (default 50).").minimum(5).maximum(95)),
            arg("close", flag("Close `window`, or every extra window when `window` is left out."))));
}

ToolDef read_window_tool() {
    return make_tool(
        "read_window",
        "Read the complete HTML document a window shows now, with its title. Use it before "
        "changing, connecting or merging a window whose page you did not write in this "
        "conversation (an app reopened from the library, or put in a window with apps_open or by "
        "the user), so you build on what is there instead of guessing. Window 0 is the app from "
        "`render_ui`; 1, 2, 3 … are the extra windows from `split_ui`.",
        kNotEager,
        object_schema(required("window", integer("Which window: 0 (the app), 1, 2, 3 …").minimum(0))));
}

ToolDef create_theme_tool() {
    return make_tool(
        "create_theme",
        "Create a custom look (theme) for the whole Brelin window and switch to it. Use it when "
        "the user asks for a theme based on a brand, company, website or mood: research the "
        "brand first (for example `http_request` on its site and stylesheets, or what you know "
        "of it), then call this once with the palette. Colors are hex only (#rgb or #rrggbb). "
        "`light` is required; `dark` is the dark appearance (derive it from the brand, do not "
        "just invert). Keep text readable: `fg` on `bg`/`surface`, and `accent_fg` on `accent`, "
        "need strong contrast. Fonts are limited to what is installed (no web fonts): give a CSS "
        "font-family list ending in a generic family. The theme is saved, appears in `/theme`, "
        "and is applied immediately.",
        kNotEager,
        object_schema(
            required("name", text("Short theme name, e.g. \"Coca-Cola\".")),
            arg("about", text("One line describing the look.")),
            required(
                "light",
                string_map(
                    "Light appearance palette. Keys: bg (page), surface (cards, composer), surface_2 "
                    "(secondary fills), fg (text), muted (secondary text), border, accent (brand color for "
                    "buttons and links), accent_fg (text on accent), danger (optional).")),
            arg("dark", string_map("Dark appearance palette, same keys as light. Defaults to light.")),
            arg("font", text("CSS font-family for text, e.g. Helvetica Neue, Arial, sans-serif.")),
            arg("display_font", text("CSS font-family for titles and headings. Defaults to font.")),
            arg("mono_font", text("CSS font-family for code. Optional.")),
            arg("radius",
                integer(
                    "Corner radius in px for panels and buttons (0 = square, 32 = pill-like). Default 12.")
                    .minimum(0)
                    .maximum(32)),
            arg("shadow", text("Panel shadow. Default soft.").one_of({"none", "soft", "strong"})),
            arg("logo_svg",
                text("Optional. A complete, self-contained <svg> (with a viewBox, no scripts, no external "
                     "references, under 20 KB) drawn in the bottom-right corner behind the app: the brand's "
                     "logo or wordmark, or a simple motif in its colors. Prefer the brand's real logo if you "
                     "can fetch its SVG with http_request; otherwise draw a simple wordmark or shape with "
                     "<text>/<path> using the theme colors.")),
            arg("logo_url",
                text("Optional alternative to logo_svg: an https URL of a PNG, JPEG, WebP, GIF or SVG image "
                     "(under 500 KB) of the brand's logo. Brelin downloads it itself (the user is asked to "
                     "approve the host). Find the real URL in the site's HTML (header logo, og:image, "
                     "apple-touch-icon) first. Prefer a transparent PNG or SVG; a JPEG is shown as a "
                     "rectangle.")),
            arg("logo_opacity",
                number("Opacity of the logo, default 0.9. Use a lower value (0.15-0.3) for a big watermark.")
                    .minimum(0.1)
                    .maximum(1))));
}

ToolDef create_design_system_tool() {
    return make_tool(
        "create_design_system",
        "Write down a design system and keep it in the user's library, where they can review, "
        "edit and delete it (Tools > Design systems). Use it when the user asks for a design "
        "system, style guide or design tokens based on a website, brand or picture: research the "
        "site first (`http_request` on its home page and main stylesheets: CSS custom "
        "properties, colors, font-family declarations, spacing, radii, shadows, button and form "
        "styles), or study the attached picture closely. Call it once with everything; a design "
        "system of the same name is replaced. It does not change the look of Brelin (that is "
        "`create_theme`).",
        kNotEager,
        object_schema(
            required("name", text("Short name, e.g. \"Acme web\" or \"Sunset poster\".")),
            arg("about", text("One or two sentences on the overall look and feel.")),
            arg("source", text("What it is based on: the website address, or a few words on the picture.")),
            required(
                "colors",
                object_list(
                    "The palette, most important first: brand colors, neutrals (backgrounds, surfaces, "
                    "borders, text), and status colors (success, warning, error) when the source has them.",
                    object_schema(
                        required("name",
                                 text("Token-like name, e.g. Primary, Primary hover, Surface, Text muted.")),
                        required("value", text("Hex only: #rgb, #rrggbb or #rrggbbaa.")),
                        arg("use", text("Where it is used."))))),
            arg("fonts",
                object_list(
                    "The typefaces by role (headings, body, code). Give the brand's font first, then "
                    "installed fallbacks, ending in a generic family.",
                    object_schema(
                        required("role", text("e.g. Headings, Body, Code.")),
                        required(
                            "family",
                            text("CSS font-family list, e.g. Inter, Helvetica Neue, Arial, sans-serif.")),
                        arg("use", text("Weights, sizes or where it is used."))))),
            arg("guide",
                text("The rest of the design system in Markdown, with ## headings: type scale (sizes, "
                     "weights, line heights), spacing scale, corner radii, borders and shadows, layout and "
                     "grid, components (buttons, inputs, cards, navigation, tables) with their states, "
                     "iconography and imagery, motion, and voice and tone. Be concrete (px, hex, weights) so "
                     "an app can be built from it."))));
}

ToolDef get_design_system_tool() {
    return make_tool(
        "get_design_system",
        "Read one of the design systems kept in the user's library (colors, fonts and the "
        "written guide), to build an app that follows it. Without `name` it lists them (name and "
        "one line each).",
        kNotEager, object_schema(arg("name", text("The design system's name (as listed)."))));
}

ToolDef render_openui_tool() {
    return make_tool(
        "render_openui",
        "Show an interface written in openui-lang, built from the component library in the "
        "system prompt (see OpenUI apps). Replaces whatever is currently on screen. With `patch: "
        "true`, `code` holds only the statements that change or are new, merged by name into the "
        "OpenUI app on screen.",
        kEager,
        object_schema(
            required("title", text("Short name for what is being shown, 2-5 words.")),
            required(
                "code",
                text("The openui-lang program, starting with `root = Stack(...)`; with `patch`, only the "
                     "changed and new statements.")),
            arg("patch",
                flag("true to merge `code` into the OpenUI app on screen instead of replacing it."))));
}

ToolDef set_citations_tool() {
    return make_tool(
        "set_citations",
        paragraphs(13,
                   {"Save the sources that the interface on screen cites, with the app in the library.",
                    "Call it after `render_ui`, in the same turn, with the complete list: it replaces the "
                    "previous one.",
                    "Each citation's `id` is the number the interface shows for it."}),
        kNotEager,
        closed_object_schema(required(
            "citations",
            object_list(
                closed_object_schema(
                    required("id", integer("The source's number in the interface ([1], [2], …).").minimum(1)),
                    required("title", text("Title of the work, page or dataset.")),
                    arg("url", text("Address of the source, when it has one.")),
                    arg("authors", string_list("Authors, as written in the source.")),
                    arg("publisher", text("Publisher, site or organisation.")),
                    arg("published", text("Publication date: YYYY, YYYY-MM or YYYY-MM-DD.")),
                    arg("accessed", text("When you read it (YYYY-MM-DD), for web pages.")),
                    arg("locator", text("Page, section, table or timestamp cited.")),
                    arg("quote",
                        text("A short verbatim excerpt that supports the claim (under 300 characters).")),
                    required("claim", text("What in the interface this source supports."))))
                .min_items(1))));
}

}  // namespace brelin::tools::detail
