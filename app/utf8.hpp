#pragma once
// UTF-8 checks for bytes that arrive from outside (sockets, request paths).

#include <string>
#include <string_view>

namespace brelin {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace brelin
