#pragma once
// The page's code font list as this system can draw it. The sheets name the code faces of other systems first
// (`--mono`: ui-monospace, "SF Mono", Menlo, Consolas, then the generic monospace); where none of them is
// installed, the web engine asks the system's font matching for each name in turn, the first time each
// element with that list is styled and laid out, which on the start-up path cost about as much as the rest of
// the boot. A family the system lacks is never drawn, so leaving it out of the list changes no glyph.
// Pure text; thread-safe.

#include <functional>
#include <string>
#include <string_view>

namespace brelin {

// `css` with the family list of every `--mono` declaration left without the families `installed` says this
// system lacks. Generic families (monospace, serif, …) always stay; a list that would keep no family, a value
// that is not a plain list (var(), !important) and everything else in the sheet stay as they are.
std::string without_missing_mono_fonts(std::string_view css,
                                       const std::function<bool(std::string_view family)>& installed);

}  // namespace brelin
