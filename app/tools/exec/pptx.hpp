#pragma once
// The presentation tool: runs the model's PptxGenJS script in a fresh QuickJS engine of its own (no browser,
// no files, no network, no operating system; a memory limit and a deadline) and keeps the .pptx it makes as a
// stored file of the library.
//
// run_presentation_script blocks its thread; thread-safe (each call makes, uses and frees its own engine on
// the calling thread). create_presentation must run on the asynchronous runtime; the caller may drop it at
// any wait, which stops its engine.

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppState;

inline constexpr std::size_t kPresentationScriptLimit = 524'288;
// Engines that may run at once; a further call waits its turn.
inline constexpr std::size_t kPresentationEngines = 2;

struct PresentationLimits {
    // Covers loading the library, running the script and its pending jobs.
    std::chrono::milliseconds time = std::chrono::seconds(30);
    std::size_t memory = 268'435'456;
    // Set by the caller's side to stop the engine early (a stopped turn, a closed task).
    const std::atomic<bool>* cancelled = nullptr;
    // The library's text in place of the embedded PptxGenJS (tests).
    std::optional<std::string_view> library;
};

// The .pptx bytes, or "The script is too large.", "Presentation engine failed to load: …", "Script error: …",
// "The script took longer than 30 seconds.", "The script did not finish (a promise never settled)." or the
// Base64 decoder's message.
std::expected<std::string, std::string> run_presentation_script(std::string_view script,
                                                                const PresentationLimits& limits = {});

// create_presentation: runs the script on the pool for blocking work (at most kPresentationEngines at once)
// and stores the deck through the stored-file save; answers the save's object with "note".
asio::awaitable<std::expected<Json, std::string>> create_presentation(AppState& state,
                                                                      const sysop::CreatePresentation& op,
                                                                      PresentationLimits limits = {});

// How many engines run now (for tests and the benchmarks).
std::size_t presentation_engines_running();

}  // namespace brelin
