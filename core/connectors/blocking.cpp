#include "core/connectors/blocking.hpp"

#include <mutex>

namespace brelin {

namespace {

struct Installed {
    std::mutex mutex;
    BlockingPoster poster;
};

Installed& installed() {
    static Installed value;
    return value;
}

}  // namespace

void install_connector_blocking(BlockingPoster poster) {
    std::lock_guard lock(installed().mutex);
    installed().poster = std::move(poster);
}

BlockingPoster connector_blocking() {
    std::lock_guard lock(installed().mutex);
    return installed().poster;
}

}  // namespace brelin
