#pragma once
// What the agent-side tools use of areas that come into the build later: the OpenUI rules of the prompt
// composition, themes and design systems, the exporter of app pages, and the App library connector. Each is
// a small interface the program sets in `AgentServices` (AppServices::agent) once its area exists; until
// then the tools that need one answer "<tool> is not available in this build yet.". Tests put fakes in.
//
// Implementations are thread-safe. Calls may read the library: never call them holding a lock of AppState.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/llm/conversation.hpp"

namespace brelin {

struct AppState;

// The prompt composition's reading of OpenUI programs.
class OpenUiRules {
  public:
    virtual ~OpenUiRules() = default;
    // The program on screen after replaying the conversation's tool calls, or none.
    virtual std::optional<std::string> on_screen(std::span<const llm::ChatMessage> messages) = 0;
    // The program to show for `code` (a whole program, or with `patch` the statements added to the one on
    // screen), or the text for the model ("Missing `code`.", "There is no OpenUI app on screen to patch. …").
    virtual std::expected<std::string, std::string> patch_check(
        std::string_view code, bool patch, const std::optional<std::string>& program) = 0;
};

// Themes and design systems. Themes and design systems are JSON objects as the model writes them.
class Looks {
  public:
    virtual ~Looks() = default;
    virtual std::expected<Json, std::string> theme_from_json(const Json& input) = 0;
    // The logo in the form a theme keeps (at most 512,000 bytes; PNG, JPEG, WebP, GIF or SVG).
    virtual std::expected<Json, std::string> check_theme_logo(const std::string& bytes) = 0;
    virtual std::expected<void, std::string> custom_theme_from_json(AppState& state, const Json& theme) = 0;
    virtual std::expected<Json, std::string> parse_design_system(const Json& input) = 0;
    virtual bool design_system_by_id(std::string_view id) = 0;
    virtual std::expected<void, std::string> upsert_design_system(AppState& state, const Json& system) = 0;
    // The person's design systems, then the built-in ones.
    virtual std::expected<std::vector<Json>, std::string> all_design_systems(AppState& state) = 0;
    virtual std::expected<std::optional<Json>, std::string> design_system_for_model(
        AppState& state, std::string_view name) = 0;
    virtual std::string design_system_markdown(const Json& system) = 0;
    virtual std::string themes_text(const std::vector<Json>& systems) = 0;
    // The design system chosen for new apps, none when none is chosen.
    virtual std::expected<std::optional<Json>, std::string> chosen_design_system(AppState& state) = 0;
};

// The app on screen as the host page hands it over for an export.
struct AppSnapshot {
    std::string html;
    std::string title;
    double width = 0;
    double height = 0;
};

// Printing and picturing app pages through hidden windows, and keeping the result among the stored files.
// The hidden windows are the exporter's; the agent's export tools take their turns under one lock, so one
// export window exists at a time.
class Exporter {
  public:
    virtual ~Exporter() = default;
    // Asks the host page for the app on screen of the task ("agent://snapshot"); the text for the model on
    // failure.
    virtual asio::awaitable<std::expected<AppSnapshot, std::string>> request_app_snapshot(
        AppState& state, std::uint64_t task, std::string_view tool) = 0;
    // The stored file's name from the input's "name", else from the title, else "Brelin app", with `ext`.
    virtual std::expected<std::string, std::string> pdf_export_name(const Json& input, std::string_view title,
                                                                    std::string_view ext) = 0;
    // The page with a restrictive Content-Security-Policy and print styles.
    virtual std::string print_ready_page(std::string page) = 0;
    // Prints the page into the PDF file at `output` (created empty beforehand, mode 0600).
    virtual asio::awaitable<std::expected<void, std::string>> make_pdf(std::string page, std::string output,
                                                                       bool landscape) = 0;
    // The page's picture in a hidden window of `width` × `height` CSS pixels at `scale` (PNG bytes); the
    // texts of the PNG export on failure.
    virtual asio::awaitable<std::expected<std::string, std::string>> capture_png(std::string page,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height,
                                                                                 double scale) = 0;
    // Keeps the bytes as a stored file made by the assistant ("tags" and "description" of the input); the
    // file's record with a note.
    virtual asio::awaitable<std::expected<OrderedJson, std::string>> save_generated_vfile(
        AppState& state, const Json& input, std::string name, std::string bytes) = 0;
};

// The App library connector: whether the model may open library apps.
class AppsConnector {
  public:
    virtual ~AppsConnector() = default;
    virtual bool usable(AppState& state) = 0;
};

struct AgentServices {
    std::shared_ptr<OpenUiRules> openui;
    std::shared_ptr<Looks> looks;
    std::shared_ptr<Exporter> exporter;
    std::shared_ptr<AppsConnector> apps;
};

}  // namespace brelin
