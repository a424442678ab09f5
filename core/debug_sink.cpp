#include "core/debug_sink.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace brelin {
namespace {

std::atomic<DebugSink*> installed{nullptr};

void keep_alive(std::shared_ptr<DebugSink> sink) {
    static std::mutex mutex;
    static std::vector<std::shared_ptr<DebugSink>> kept;
    std::lock_guard lock(mutex);
    kept.push_back(std::move(sink));
}

}  // namespace

void install_debug_sink(std::shared_ptr<DebugSink> sink) {
    DebugSink* raw = sink.get();
    if (sink) keep_alive(std::move(sink));
    installed.store(raw, std::memory_order_release);
}

DebugSink* debug_sink() {
    return installed.load(std::memory_order_acquire);
}

void debug_sink_send(std::string_view name, const nlohmann::json& value) {
    if (DebugSink* sink = debug_sink()) sink->event(name, value);
}

void debug_sink_send(DebugSink* sink, std::string_view name, const nlohmann::json& value) {
    if (sink != nullptr) sink->event(name, value);
}

}  // namespace brelin
