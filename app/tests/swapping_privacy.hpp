#pragma once
// A privacy service for tests: privacy applies everywhere, "Ada" is masked as "[NAME_1]" and put back, every
// log row is kept; scrubbing fails on demand.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/state/services.hpp"
#include "core/privacy/privacy.hpp"

namespace brelin::testing {

// Masks "Ada" as "[NAME_1]" and puts it back; keeps what it logged.
class SwappingPrivacy : public PrivacyService {
  public:
    struct Logged {
        std::uint64_t task = 0;
        std::string purpose, label, model, text;
    };
    bool model_privacy_applies(std::string_view) override { return true; }
    std::expected<std::string, std::string> scrub_text(std::string_view text) override {
        if (fail) return std::unexpected(std::string("The privacy store cannot be opened."));
        return replace_all(std::string(text), "Ada", "[NAME_1]");
    }
    std::string reveal_in_text(std::string_view text) override {
        return replace_all(std::string(text), "[NAME_1]", "Ada");
    }
    void log_model_call(std::uint64_t task, std::string_view purpose, std::string_view label,
                        std::string_view model, std::string_view text) override {
        std::lock_guard lock(mutex_);
        logged_.push_back(
            {task, std::string(purpose), std::string(label), std::string(model), std::string(text)});
    }
    std::vector<Logged> logged() {
        std::lock_guard lock(mutex_);
        return logged_;
    }
    std::atomic<bool> fail = false;

  private:
    static std::string replace_all(std::string text, std::string_view from, std::string_view to) {
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }
    std::mutex mutex_;
    std::vector<Logged> logged_;
};

// Puts the privacy service in the services for one test.
struct InstalledPrivacy {
    std::shared_ptr<SwappingPrivacy> service = std::make_shared<SwappingPrivacy>();
    AppServices& services;
    explicit InstalledPrivacy(AppServices& services) : services(services) { services.privacy = service; }
    ~InstalledPrivacy() { services.privacy = nullptr; }
};

}  // namespace brelin::testing
