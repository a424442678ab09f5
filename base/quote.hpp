#pragma once
// A text quoted the way debug forms and reader messages show it. Thread-safe.

#include <string>
#include <string_view>

namespace brelin {

// In double quotes, with \" \\ \n \r \t \0 and \u{..} escapes for the other control characters.
std::string debug_quote(std::string_view text);

}  // namespace brelin
