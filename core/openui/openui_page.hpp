#pragma once
// The HTML page of an app written in openui-lang: the program sits in a script element of its own type, which
// the page runtime reads and renders. Pure function; any thread.

#include <string>
#include <string_view>

namespace brelin {

// The 43-character opening tag of the element that carries the program.
inline constexpr std::string_view kOpenUiSourceTag = R"(<script type="text/openui" id="openui-src">)";

// "<!doctype html>" with the escaped title and the trimmed program, every "</script" in it (any case)
// written as "<\/script".
std::string openui_page(std::string_view title, std::string_view program);

}  // namespace brelin
