#pragma once
// The media grant record: when media_access last allowed the microphone and the camera. The main window's
// permission hook lets a web-view request for one through while its instant is at most 10 s old, and the
// request uses the instant up. Thread-safe: one short lock, held for one read or write.

#include <chrono>
#include <mutex>
#include <optional>

namespace brelin {

enum class MediaDevice { Microphone, Camera };

class MediaGrants {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto kValidFor = std::chrono::seconds(10);

    // Writes `now` for what was asked and leaves the other instant as it was.
    void record(bool audio, bool video, Clock::time_point now = Clock::now());
    // True when the device's instant is at most 10 s old; the instant is used up either way.
    bool take(MediaDevice device, Clock::time_point now = Clock::now());
    // The device's instant, for inspection.
    std::optional<Clock::time_point> granted_at(MediaDevice device) const;

  private:
    mutable std::mutex mutex_;
    std::optional<Clock::time_point> microphone_;
    std::optional<Clock::time_point> camera_;
};

}  // namespace brelin
