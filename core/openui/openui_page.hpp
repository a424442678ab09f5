#pragma once
// The app page of an OpenUI program: a small HTML shell that carries the program in a script element, which
// the widget scheme serves with the OpenUI renderer. The page is stored, versioned and exported like any
// other app page. Pure functions; thread-safe.

#include <string>
#include <string_view>

namespace brelin {

// The 43-character opening tag of the element that carries the program.
inline constexpr std::string_view kOpenUiSourceTag = R"(<script type="text/openui" id="openui-src">)";

// The page that shows `program` under `title`: the title with "&", "<" and ">" escaped, the program trimmed
// of white space with every "</script" (in any letter case) written as "<\/script", so no program can end
// its element early.
std::string openui_page(std::string_view title, std::string_view program);

}  // namespace brelin
