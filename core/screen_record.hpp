#pragma once
// The page's description of what a task shows on its stage, which the commands that save, export, cache,
// lay out or discuss it take under the argument key "screen": an app page in the task's frame, an answer
// text, or a web page in the in-app browser. Plain values.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

namespace brelin {

struct ScreenWidget {
    std::string id;     // the id the app's page is registered under for the frame
    std::string title;  // as the page shows it; may be empty
    bool operator==(const ScreenWidget&) const = default;
};

struct ScreenText {
    std::string text;  // plain text, as shown
    bool operator==(const ScreenText&) const = default;
};

struct ScreenUrl {
    std::string url;  // as the browser reports it
    bool operator==(const ScreenUrl&) const = default;
};

using Screen = std::variant<ScreenWidget, ScreenText, ScreenUrl>;

// Reads a record tagged by "kind" ("widget", "text" or "url", exactly); entries that are not fields of the
// kind are ignored, every field is a required string. Nothing is trimmed or checked beyond that. The error is
// the reason an argument reader puts after the argument's name ("missing field `kind`", "unknown variant …").
std::expected<Screen, std::string> screen_from_json(const nlohmann::json& value);

}  // namespace brelin
