/*
 * Runs a check on its own thread after each period of waiting until the object is destroyed, and
 * chooses how many threads an engine uses.
 */
#include "core/speech/engine_cache.hpp"

#include "base/processors.hpp"

#include <pthread.h>

#include <algorithm>

namespace brelin::speech {

IdleUnloader::IdleUnloader(std::string name, std::chrono::milliseconds period, std::function<void()> check)
    : period_(period), check_(std::move(check)), thread_([this, name = std::move(name)] { run(name); }) {}

IdleUnloader::~IdleUnloader() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

std::uint64_t IdleUnloader::passes() const {
    std::lock_guard lock(mutex_);
    return passes_;
}

void IdleUnloader::run(std::string name) {
    // Linux refuses thread names longer than 15 characters, so the name is cut.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    // False means the period ran out and a pass is due; true means stop_ was set.
    while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
        // Unlocked so that passes() need not wait for a slow check; the destructor's join still
        // does.
        lock.unlock();
        check_();
        lock.lock();
        ++passes_;
    }
}

int engine_threads() {
    // At most eight: 16 processors give 8, 4 give 4.
    return static_cast<int>(std::min(usable_processors(), 8u));
}

}  // namespace brelin::speech
