#pragma once
// The agent's exporter: the app on screen asked of the host page (pending snapshots), printed or photographed
// in the desktop shell's hidden window, named and kept among the stored files.
//
// Thread-safe; the waits run on the asynchronous runtime, the rendering on the pool for blocking work (the
// desktop shell carries it to the main thread).

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/state/agent_services.hpp"
#include "core/json.hpp"

namespace brelin {

class Store;
struct AppServices;

// The name, with folders, of a file the model made: the input's `name` (backslashes as "/", no "/" at either
// end), else the title made a file name ("Brelin app" when nothing is left); ".<ext>" added unless it ends so
// (any case). "`name` must be a file name, optionally with folders, without `..`." for an empty part or "..".
std::expected<std::string, std::string> pdf_export_name(const Json& input, std::string_view title,
                                                        std::string_view ext);

// Stores the bytes under `name` (its folders made as needed) as made by the assistant, with the input's
// `tags` (a text or a list, split at commas, lower-cased, repeats dropped) and `description`; the stored
// file's record for the model with a "note". Blocking (Store calls).
std::expected<OrderedJson, std::string> save_generated_vfile(Store& store, std::uint64_t limit,
                                                             const Json& input, std::string_view name,
                                                             const std::string& bytes);

// The exporter the program's agent uses; `services` outlives it.
std::shared_ptr<Exporter> make_page_exporter(AppServices& services);

}  // namespace brelin
