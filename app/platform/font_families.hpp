#pragma once
// Which font families this system can give the web engine. Thread-safe.

#include <string_view>

namespace brelin {

// Whether WebKitGTK may find `family` among this system's fonts when a page names it. It asks fontconfig for
// the name and takes the face only when its family is the one asked for, or one the configuration binds to it
// firmly; `ui-monospace` and the like are looked up as plain names. False only when no installed face has
// that name and no configuration rule puts another family in its place; true in every doubtful case.
bool font_family_installed(std::string_view family);

}  // namespace brelin
