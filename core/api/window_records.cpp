/*
 * Turns parsed JSON into window records: each function lists its members' names once, reads them
 * by index, and lets finish() return either the record or the error text.
 */
#include "core/api/window_records.hpp"

#include <nlohmann/json.hpp>

#include "core/api/record_reader.hpp"

namespace brelin::api {

std::expected<Window, std::string> window_from_json(const Json& value) {
    // The number in each read is a position in this list, so names and numbers have to change
    // together.
    RecordReader r(value, "Window", {"title", "html", "shell"});
    Window window;
    r.required(0, window.title, read_text);
    r.required(1, window.html, read_text);
    r.required(2, window.shell, read_bool);
    return r.finish(std::move(window));
}

std::expected<Windows, std::string> windows_from_json(const Json& value) {
    RecordReader r(value, "Windows", {"extra", "columns", "tree"});
    Windows windows;
    r.required(0, windows.extra, [](const Json& v) { return read_list(v, window_from_json); });
    r.required(1, windows.columns, read_u32);
    // This is the one member here that may be absent; the others are required.
    r.defaulted(2, windows.tree, node_from_json);
    return r.finish(std::move(windows));
}

std::expected<CachedApp, std::string> cached_app_from_json(const Json& value) {
    RecordReader r(value, "CachedApp", {"id", "title", "html", "windows"});
    CachedApp app;
    r.required(0, app.id, read_i64);
    r.required(1, app.title, read_text);
    r.required(2, app.html, read_text);
    r.required(3, app.windows, windows_from_json);
    return r.finish(std::move(app));
}

}  // namespace brelin::api
