/*
 * Keeps one instant per device; record writes it and take clears it under one mutex, so a grant
 * serves one request.
 */
#include "app/state/media_grants.hpp"

#include <utility>

namespace brelin {

void MediaGrants::record(bool audio, bool video, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (audio) microphone_ = now;
    if (video) camera_ = now;
}

bool MediaGrants::take(MediaDevice device, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto granted = std::exchange(device == MediaDevice::Microphone ? microphone_ : camera_, std::nullopt);
    // An instant later than `now` is refused; an age of exactly 10 s still passes.
    return granted && now >= *granted && now - *granted <= kValidFor;
}

std::optional<MediaGrants::Clock::time_point> MediaGrants::granted_at(MediaDevice device) const {
    std::lock_guard lock(mutex_);
    return device == MediaDevice::Microphone ? microphone_ : camera_;
}

}  // namespace brelin
