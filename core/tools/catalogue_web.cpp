// The tools of the web, shell commands, databases, exports, presentations and invitation codes.

#include "core/tools/catalogue_parts.hpp"
#include "core/tools/schema_builder.hpp"

namespace brelin::tools::detail {

ToolDef http_request_tool() {
    return make_tool(
        "http_request",
        "Make an HTTP request from the user's machine (no CORS limits). Returns status, headers "
        "and body. Requires user approval per host.",
        kNotEager,
        object_schema(
            required("url", text()),
            arg("method", text().one_of({"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD"})),
            arg("headers", string_map()), arg("body", text()),
            arg("encoding",
                text(
                    "How to return the response body. Default utf8. Pictures always come back in base64, and "
                    "may be scaled down to a size limit the user sets.")
                    .one_of({"utf8", "base64"}))));
}

ToolDef open_url_tool() {
    return make_tool(
        "open_url",
        "Open a real web page in the app's built-in browser view (full pages with scripts, "
        "images and links; the user can browse from there). Use this whenever the user wants to "
        "visit, read or browse websites; never try to render fetched web pages inside render_ui. "
        "Bare domains and search terms are accepted. Requires user approval.",
        kNotEager,
        object_schema(required("url", text("Address (\"example.com\" is fine) or a search query."))));
}

ToolDef database_exists_tool() {
    return make_tool(
        "database_exists",
        "Check that an existing SQLite database can be found before you change it. Looks for "
        "`name` among the SQLite connector's database files (and checks the file is still on "
        "disk), then searches every shared folder and its subfolders for a SQLite file (.sqlite, "
        ".sqlite3, .db, .db3, .s3db) of that name. Returns `exists` (true when it was found "
        "anywhere) and where. When `exists` is false, do not look for the database on disk any "
        "other way; you may search the stored files (vfile_list) for a CSV or Excel file with a "
        "close enough name and offer the user to create the database from it "
        "(convert_datafile_to_db). Only call this when you want to edit an existing database; "
        "not to read one or to create a new one. No approval needed.",
        kNotEager,
        object_schema(required(
            "name",
            text("Database name, with or without its extension, e.g. \"sales\" or \"sales.sqlite\"."))));
}

ToolDef convert_datafile_to_db_tool() {
    return make_tool(
        "convert_datafile_to_db",
        "Turn a stored CSV or Excel file (a vfile, by `id`) into a new SQLite database: "
        "`<name>.sqlite` in the app's databases folder, added to the SQLite connector (every "
        "sheet, or the CSV, becomes a table). Only call it after the user agreed to create the "
        "database. When a database of that name already exists and `replace` is not true, "
        "nothing changes and you get `{exists: true, name, suggestion}`: ask the user whether to "
        "replace it or use the suggested name. Returns the database's `name`, `path` and "
        "`tables`; use it with the sqlite_* tools and `database: name` (if those tools are not "
        "available yet, they will be on the user's next request). Requires user approval.",
        kNotEager,
        object_schema(
            required("id", integer("The stored CSV or Excel file, from vfile_list.")),
            arg("name", text("The database's name. Default: the file's name without its extension.")),
            arg("replace",
                flag("Replace a database of that name. Only when the user asked for it. Default false."))));
}

ToolDef create_presentation_tool() {
    return make_tool(
        "create_presentation",
        paragraphs(17,
                   {"Only when the user explicitly asks for a PowerPoint or .pptx file; any other "
                    "presentation, deck or slides is an app built with render_ui. Create a PowerPoint "
                    "(.pptx) file and keep it as a stored file (returns its `id`; use vfile_open to show it, "
                    "vfile_export to copy it out). Write the deck as PptxGenJS code in `script`: it is the "
                    "body of an async function with a ready `pptx` object (do not create one, and do not "
                    "call write/writeFile).",
                    "Essentials: `pptx.layout = \"LAYOUT_WIDE\"` (13.33 x 7.5 in; the default 16x9 is 10 x "
                    "5.625 in); `pptx.title`, `pptx.author`; `pptx.defineSlideMaster({title, background: "
                    "{color}, objects: [...], slideNumber: {x, y}})`; `const s = "
                    "pptx.addSlide({masterName})` and `s.background = {color: \"FFFFFF\"}`; "
                    "`s.addNotes(\"speaker notes\")`.",
                    "On a slide (positions and sizes in inches, colors as hex without #): "
                    "`s.addText(\"text\" or [{text, options: {bold, breakLine, bullet: true}}], {x, y, w, h, "
                    "fontSize, fontFace, color, bold, italic, align, valign, fill: {color}, margin})`; "
                    "`s.addShape(pptx.ShapeType.rect, {x, y, w, h, fill: {color}, line: {color, width}})`; "
                    "`s.addTable(rows, {x, y, w, colW, border: {type: \"solid\", color, pt}, fill})` where "
                    "rows are arrays of strings or `{text, options}` cells; `s.addChart(pptx.charts.BAR | "
                    "LINE | PIE | DOUGHNUT | AREA | SCATTER, [{name, labels: [...], values: [...]}], {x, y, "
                    "w, h, showLegend, showTitle, title, chartColors: [...]})`; `s.addImage({data: "
                    "\"image/png;base64,...\", x, y, w, h})`.",
                    "Limits: the script runs in a sandbox with no files, network or DOM, so images must be "
                    "inline base64 `data` (a picture you need can be read with folder_read/vfile_read in "
                    "base64 first); `path` images do not work. A thrown error is returned so you can fix the "
                    "script and call again. It runs for at most 30 seconds. Keep slides uncluttered: at most "
                    "about 6 short bullets, no text smaller than 14 pt, consistent margins."}),
        kEager,
        object_schema(
            required("name",
                     text("File name; .pptx is added when missing. Folders (\"talks/q1.pptx\") are fine.")),
            required("script", text("PptxGenJS code that fills the ready `pptx` object.")),
            arg("description", text("What the presentation is, in a sentence.")),
            arg("tags", string_list())));
}

ToolDef export_pdf_tool() {
    return make_tool(
        "export_pdf",
        "Print the app on screen (window 0, from render_ui) to a PDF file, exactly as it looks "
        "now: what the user typed or picked, charts, the current theme. The file is kept as a "
        "stored file (returns its `id`; use vfile_open to show it, vfile_export to copy it out). "
        "Call it in a step after the render_ui that shows the app, never in the same step. Long "
        "content that scrolls is printed over several pages; scripts do not run in the PDF. No "
        "approval needed.",
        kNotEager,
        object_schema(
            arg("name",
                text("File name; .pdf is added when missing. Folders (\"reports/q1.pdf\") are fine. Default: "
                     "the app's title.")),
            arg("orientation",
                text("Default landscape, which suits most apps; portrait for documents, letters and reports.")
                    .one_of({"landscape", "portrait"})),
            arg("description", text("What the PDF is, in a sentence.")), arg("tags", string_list())));
}

ToolDef export_png_tool() {
    return make_tool(
        "export_png",
        "Take a picture (PNG) of the app on screen (window 0, from render_ui), exactly as it "
        "looks now and at the size of its window: what the user typed or picked, charts, the "
        "current theme. Only the part a window shows is in the picture; for long content that "
        "scrolls, use export_pdf. The file is kept as a stored file (returns its `id`, width and "
        "height; use vfile_open to show it, vfile_export to copy it out). Call it in a step "
        "after the render_ui that shows the app, never in the same step. No approval needed.",
        kNotEager,
        object_schema(
            arg("name",
                text("File name; .png is added when missing. Folders (\"charts/sales.png\") are fine. "
                     "Default: the app's title.")),
            arg("scale", number("Pixels per CSS pixel. Default 2 (sharp on any screen); 1 for a small file.")
                             .minimum(1)
                             .maximum(3)),
            arg("description", text("What the picture shows, in a sentence.")), arg("tags", string_list())));
}

ToolDef run_command_tool() {
    return make_tool("run_command",
                     "Run a shell command (PowerShell on Windows, bash elsewhere). Returns exit code, stdout "
                     "and stderr. Requires user approval.",
                     kNotEager, object_schema(required("command", text()), arg("cwd", text())));
}

ToolDef invites_list_tool() {
    return make_tool(
        "invites_list",
        "List the server's invite-code batches, newest first: id, name, owner (the account a "
        "batch is for, to pass on), codes, used, credit (dollars each code gives), created, "
        "expires, expired, revoked, created_by. Administrators only. No approval needed.",
        kNotEager, object_schema(arg("user", text("Only the batches for this account (an email address)."))));
}

ToolDef invites_show_tool() {
    return make_tool("invites_show",
                     "One invite batch and its codes, each by its last four characters (`ends`) only, with "
                     "who used it (`used_by`, an address), when (`used`) and whether it was withdrawn "
                     "(`revoked`). The codes themselves are never shown again after they are made. "
                     "Administrators only. No approval needed.",
                     kNotEager, object_schema(required("id", integer())));
}

ToolDef invites_create_tool() {
    return make_tool(
        "invites_create",
        "Make a batch of invite codes. Each code works once, to create an account: a power user "
        "with the batch's model credit, confirmed and admitted whatever the allow list says. "
        "Give a `name`, or the `user` the batch is for (an existing account that passes the "
        "codes on; the batch is then named after it unless named). The answer holds the codes as "
        "handed out (`codes`), this once only: show them to the user, never put them in an app's "
        "saved HTML. Requires user approval every time.",
        kNotEager,
        object_schema(
            arg("name", text("What the batch is for, up to 100 characters.")),
            arg("user", text("The email address of the account the codes are for.")),
            arg("count", integer("How many codes. Default 10.").minimum(1).maximum(1000)),
            arg("days", integer("How long the codes work. Default 30.").minimum(1).maximum(3650)),
            arg("credit_usd", number("Model credit each code gives, in dollars. Default 100.").minimum(0))));
}

ToolDef invites_revoke_tool() {
    return make_tool("invites_revoke",
                     "Withdraw a whole invite batch: its unused codes stop working; accounts made with it "
                     "keep what they got. Answers how many unused codes it had. Requires user approval every "
                     "time.",
                     kNotEager, object_schema(required("id", integer())));
}

ToolDef invites_revoke_code_tool() {
    return make_tool("invites_revoke_code",
                     "Withdraw one unused invite code, given whole as handed out (case and dashes do not "
                     "matter). Requires user approval every time.",
                     kNotEager, object_schema(required("code", text())));
}

}  // namespace brelin::tools::detail
