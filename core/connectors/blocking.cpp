/*
 * Keeps one process-wide runtime pointer, null until installed, in an atomic so threads can set
 * and read it unlocked.
 */
#include "core/connectors/blocking.hpp"

#include <atomic>

namespace brelin {

namespace {

std::atomic<Runtime*>& installed() {
    static std::atomic<Runtime*> runtime{nullptr};
    return runtime;
}

}  // namespace

void install_connector_runtime(Runtime* runtime) {
    installed().store(runtime);
}

Runtime* connector_runtime() {
    return installed().load();
}

}  // namespace brelin
