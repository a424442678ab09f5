#pragma once
// A recorder in place of the desktop's URL opener of a set of services: it keeps every address it is asked to
// open and can be made to fail. The opener in force before comes back when it goes.

#include <mutex>
#include <string>
#include <vector>

#include "app/desktop/external_url.hpp"
#include "app/state/services.hpp"

namespace brelin::testing {

class UrlRecorder {
  public:
    explicit UrlRecorder(AppServices& services)
        : services_(services), previous_(std::move(services.open_url)) {
        services.open_url = [this](const std::string& address) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex_);
            if (!failure_.empty()) return std::unexpected(failure_);
            opened_.push_back(address);
            return {};
        };
    }
    ~UrlRecorder() { services_.open_url = std::move(previous_); }
    UrlRecorder(const UrlRecorder&) = delete;
    UrlRecorder& operator=(const UrlRecorder&) = delete;

    std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    // From now on every address fails with `reason` (empty: succeeds again).
    void fail_with(std::string reason) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(reason);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
    std::string failure_;
    AppServices& services_;
    UrlOpener previous_;
};

}  // namespace brelin::testing
