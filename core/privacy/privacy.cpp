#include "core/privacy/privacy.hpp"

#include <mutex>

namespace brelin {
namespace {

std::mutex service_mutex;
std::shared_ptr<PrivacyService> installed;

std::shared_ptr<PrivacyService> service() {
    std::lock_guard lock(service_mutex);
    return installed;
}

}  // namespace

void install_privacy_service(std::shared_ptr<PrivacyService> service) {
    std::lock_guard lock(service_mutex);
    installed = std::move(service);
}

std::shared_ptr<PrivacyService> privacy_service() {
    return service();
}

bool model_privacy_applies(std::string_view endpoint_url) {
    auto current = service();
    return current && current->model_privacy_applies(endpoint_url);
}

std::expected<std::string, std::string> scrub_text(std::string_view text) {
    auto current = service();
    if (!current) return std::string(text);
    return current->scrub_text(text);
}

}  // namespace brelin
