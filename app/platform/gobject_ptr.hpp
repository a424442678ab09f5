#pragma once
// The owner of one reference to a GObject: released when the owner goes, taken again when it is copied.
// Main thread only for objects of GTK and WebKit, like the objects themselves.

#include <glib-object.h>

#include <utility>

namespace brelin {

template <typename T>
class GObjectPtr {
  public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (from a `_new` function).
    static GObjectPtr adopt(T* object) { return GObjectPtr(object); }
    // Takes a reference of its own to an object someone else owns.
    static GObjectPtr ref(T* object) {
        if (object) g_object_ref(object);
        return GObjectPtr(object);
    }

    GObjectPtr(const GObjectPtr& other) : object_(other.object_) {
        if (object_) g_object_ref(object_);
    }
    GObjectPtr(GObjectPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }
    ~GObjectPtr() {
        if (object_) g_object_unref(object_);
    }

    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }
    // Gives the reference back to the caller.
    T* release() { return std::exchange(object_, nullptr); }

  private:
    explicit GObjectPtr(T* object) : object_(object) {}
    T* object_ = nullptr;
};

}  // namespace brelin
