#include "base/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string>

namespace brelin {

namespace {

constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 512 * 1024;

// glibc reads these when a process starts; a setting the person gave comes after ours, so it wins.
void hand_tuning_to_children() {
    std::string tunables = "glibc.malloc.mmap_threshold=" + std::to_string(kMmapThreshold) +
                           ":glibc.malloc.trim_threshold=" + std::to_string(kTrimThreshold);
    const std::string given = std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "";
    if (given.starts_with(tunables)) return;
    if (!given.empty()) tunables += ":" + given;
    ::setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
}

}  // namespace

void tune_allocator() {
    // Fixed values turn glibc's sliding thresholds off.
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
    hand_tuning_to_children();
}

void give_back_memory() {
    malloc_trim(0);
}

}  // namespace brelin
