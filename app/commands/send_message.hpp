#pragma once
// send_message, which starts a turn of a task, and the parts that shape the request before the turn starts:
// the checks of the attached pictures and the notes the model reads besides the request (the statistics
// report, the interface's errors, the attached documents). The parts are pure functions, thread-safe.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/registry.hpp"
#include "core/json.hpp"

namespace brelin {

struct AppServices;

// A picture as the page sent it, read in place: the views point into the call's arguments.
struct PictureView {
    std::string_view media_type;
    std::string_view data;  // Base64
};

struct DocumentAttachment {
    std::string name;
    std::string text;
};

inline constexpr std::size_t kMaxPictures = 8;
inline constexpr std::size_t kMaxPictureBytes = 6'000'000;
inline constexpr std::size_t kMaxDocumentChars = 200'000;
inline constexpr std::size_t kMaxThemeChars = 4'000;
inline constexpr std::size_t kMaxLikeApps = 5;

// At most 8 pictures, each of an accepted type with 1 to 6,000,000 bytes of data; the first failure's text.
std::expected<void, std::string> check_pictures(std::span<const PictureView> pictures);

// Two line feeds, the statistics report's instructions, a line feed and the statistics pretty-printed.
std::string stats_note(const Json& statistics);
// "\n\n(The current interface reported these errors: " + the errors joined with " | " + ")"; empty for none.
std::string interface_errors_note(std::span<const std::string> errors);
// The attached documents, each in a <document name="..."> block cut to 200,000 characters; empty for none.
std::string documents_note(std::span<const DocumentAttachment> documents);
// The names trimmed, empty ones dropped, at most the first 5.
std::vector<std::string> kept_like_apps(std::span<const std::string> names);

// The handler: reads every argument in the page's order, the guard, the busy check, the notes and pictures,
// then reserves the task's turn slot and starts the turn; null once it started, kStillWorking when the task
// is busy.
CommandResult send_message(AppServices& services, const CommandCall& call);

}  // namespace brelin
