#pragma once
// What the two speech-engine caches share: the clock and limits of idle unloading, the thread that unloads
// an engine nobody used for a while, and the number of threads an engine runs on.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brelin::speech {

using EngineClock = std::function<std::chrono::steady_clock::time_point()>;

struct IdleOptions {
    EngineClock now = [] { return std::chrono::steady_clock::now(); };
    // An engine unused this long is unloaded...
    std::chrono::seconds idle_limit{300};
    // ...by a check this often.
    std::chrono::milliseconds period{20000};
};

// A named thread that runs `check` every period until it is destroyed (which wakes and joins it).
class IdleUnloader {
  public:
    IdleUnloader(std::string name, std::chrono::milliseconds period, std::function<void()> check);
    ~IdleUnloader();
    IdleUnloader(const IdleUnloader&) = delete;
    IdleUnloader& operator=(const IdleUnloader&) = delete;

    // Checks run so far.
    std::uint64_t passes() const;

  private:
    void run(std::string name);

    std::chrono::milliseconds period_;
    std::function<void()> check_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::uint64_t passes_ = 0;
    std::thread thread_;
};

// The processors this program may run on (its affinity, not the machine's count), at most 8.
int engine_threads();

}  // namespace brelin::speech
