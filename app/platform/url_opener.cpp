/*
 * Turns a request to open an address into one GTK call on the main thread, made directly when
 * already there, otherwise posted while the caller blocks on a future. The outcome comes back as
 * an empty success or an error text.
 */
#include "app/platform/url_opener.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/platform/main_loop.hpp"

namespace brelin {
namespace {

std::expected<void, std::string> show_uri(GtkWindow* parent, const std::string& address) {
    GError* error = nullptr;
    if (gtk_show_uri_on_window(parent, address.c_str(), GDK_CURRENT_TIME, &error)) return {};
    // The message belongs to `error`, so it is copied before the error is freed.
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(text));
}

}  // namespace

UrlOpener make_gtk_url_opener(std::function<GtkWindow*()> parent) {
    return [parent = std::move(parent)](const std::string& address) -> std::expected<void, std::string> {
        // Waiting here on the main thread would block the very loop that has to run the posted
        // work.
        if (on_main_thread()) return show_uri(parent ? parent() : nullptr, address);
        // Shared with the posted work, so the promise is still there if that work runs after the
        // caller has given up waiting.
        auto done = std::make_shared<std::promise<std::expected<void, std::string>>>();
        std::future<std::expected<void, std::string>> answer = done->get_future();
        post_to_main([done, parent, address] {
            try {
                done->set_value(show_uri(parent ? parent() : nullptr, address));
            } catch (...) {
                // Passes a failure on as an answer, so the caller need not wait out the limit.
                done->set_value(std::unexpected(std::string("the desktop could not be asked")));
            }
        });
        // A main loop that has ended drops the work (a broken promise) or never runs it.
        if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            return std::unexpected(std::string("the desktop did not answer"));
        try {
            return answer.get();
        } catch (const std::future_error&) {
            return std::unexpected(std::string("the program is closing"));
        }
    };
}

}  // namespace brelin
