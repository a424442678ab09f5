#include "base/allocator.hpp"

#include <malloc.h>

namespace brelin {

void tune_allocator() {
    // Fixed values turn glibc's sliding thresholds off.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024);
}

void give_back_memory() {
    malloc_trim(0);
}

}  // namespace brelin
