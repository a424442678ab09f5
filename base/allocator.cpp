#include "base/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace brelin {

namespace {

constexpr int kMmapThreshold = 256 * 1024;
constexpr int kTrimThreshold = 512 * 1024;
// glibc gives each new thread an arena of its own up to eight per processor, and each keeps a few hundred
// KiB of its own even when idle: with the runtime's two dozen threads that was about 4 MiB of the program's
// memory from its start. Four keep that small; a thread whose arena is busy takes a free one of the four.
constexpr int kArenas = 4;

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
    // A count the person gave glibc stays theirs.
    const char* given = std::getenv("GLIBC_TUNABLES");
    if (!given || !std::string_view(given).contains("glibc.malloc.arena_max")) mallopt(M_ARENA_MAX, kArenas);
    hand_tuning_to_children();
}

void give_back_memory() {
    malloc_trim(0);
}

}  // namespace brelin
