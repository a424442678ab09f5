/*
 * Writes the streaming page as one literal around the escaped title. brelin::openui_stream_page
 * builds the same text from openui_page, so the two shells must change together to stay equal.
 */
#include "core/openui/stream_page.hpp"

namespace brelin::openui {

std::string openui_stream_page(std::string_view title) {
    std::string escaped;
    escaped.reserve(title.size());
    for (char c : title) {
        if (c == '&') escaped += "&amp;";
        else if (c == '<') escaped += "&lt;";
        else if (c == '>') escaped += "&gt;";
        else escaped += c;
    }
    return "<!doctype html>\n<html><head><meta name=\"openui-stream\"><title>" + escaped +
           "</title></head>\n<body>\n<script type=\"text/openui\" id=\"openui-src\">\n\n</script>\n</body></html>\n";
}

}  // namespace brelin::openui
