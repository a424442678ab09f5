#pragma once
// Text put into HTML that this program writes itself (titles, answers, addresses).

#include <string>
#include <string_view>

namespace brelin {

// "&", "<", ">" and the double quote as "&amp;", "&lt;", "&gt;" and "&quot;"; the ampersand first, so nothing
// is escaped twice. Safe in element text and in double-quoted attribute values.
std::string escape_html(std::string_view text);

}  // namespace brelin
