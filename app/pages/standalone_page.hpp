#pragma once
// The copy of an app page that works as a file of its own, with no bridge and no scheme behind it: what an
// export of an answer or an app writes, what a PDF is made from when the page sent no snapshot, and the page
// a prompt test reports. Thread-safe.

#include <string>
#include <string_view>

namespace brelin {

// The page with the theme tokens, the building blocks and the page kit put into its head; the built-in
// soundfont too when the page plays the kit's synthesizer ("vq.synth"), and the whole OpenUI renderer when it
// is an OpenUI page. Without the bridge runtime the kit keeps its state in the browser's local storage and
// loads the synthesizer from a public CDN.
std::string standalone_page(std::string_view page);

// The page of an app file: the same parts put in between kKitStart and kKitEnd (core/appfile) and nothing
// else changed, so a browser opens the file alone and reading it back as an app gives the page unchanged.
std::string app_file_page(std::string_view page);

}  // namespace brelin
