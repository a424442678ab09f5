#pragma once
// Mail HTML made safe for a sandboxed frame: an allow-list of HTML elements and attributes, URL schemes
// judged as a browser reads them, pictures only from data:image/ sources (the web's are counted and
// held back), every link with rel="noopener noreferrer nofollow". Parsed by gumbo as a body fragment and
// written back without recursion.
//
// Thread-safe: plain functions.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brelin::mail {

struct CleanedHtml {
    std::string html;
    std::size_t remote_images_blocked = 0;
};

// None for more than 20,000 tags (too costly to parse safely).
std::optional<CleanedHtml> clean_html_fragment(std::string_view html);

// A linear plain-text rendering of HTML (for a message that has only an HTML body): tags dropped, block
// ends as line breaks, script and style content dropped, the common entities decoded.
std::string html_to_text(std::string_view html);

}  // namespace brelin::mail
