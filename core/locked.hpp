#pragma once
// A value beside the mutex that guards it. Every access goes through the lock, so a field of shared state
// cannot be read without it. Hold a Guard only for the few steps that read or replace the value: never across
// a network call, a disk wait or an await.

#include <mutex>
#include <utility>

namespace brelin {

template <typename T>
class Locked {
  public:
    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Holds the lock while it lives. Functions that need the lock held take a Guard& as proof.
    class Guard {
      public:
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

      private:
        friend class Locked;
        Guard(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
        std::unique_lock<std::mutex> lock_;
        T* value_;
    };

    Guard lock() { return Guard(mutex_, value_); }

    // A copy taken under the lock.
    T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    void set(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

    // Calls fn(value) under the lock and gives its result.
    template <typename Fn>
    decltype(auto) with(Fn&& fn) {
        std::lock_guard lock(mutex_);
        return std::forward<Fn>(fn)(value_);
    }

  private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace brelin
