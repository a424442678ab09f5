/*
 * Counts the processors in the scheduler's affinity mask, and falls back to the standard library's
 * count when that gives none.
 */
#include "base/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace brelin {

unsigned usable_processors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        const int count = CPU_COUNT(&allowed);
        if (count > 0) return static_cast<unsigned>(count);
    }
    // hardware_concurrency may answer 0 when it can't tell, hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace brelin
