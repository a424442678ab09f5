#pragma once
// Reading a render_openui call's input while it streams: a flat JSON object that may stop anywhere, even
// inside a string. What has arrived of "code" and "title" is enough to draw a live preview.
//
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace brelin::agent {

struct PreviewInput {
    std::string code;   // empty when missing or not a string
    std::string title;  // empty when missing or not a string
    bool patch = false;  // only the bare word true
};

PreviewInput read_preview_input(std::string_view input);

}  // namespace brelin::agent
