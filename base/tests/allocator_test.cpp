// What the allocator hands back to the system: large blocks the moment they are freed, the rest when asked.
// Each case runs on a thread of its own, as the runtime's threads allocate, in an arena of its own.
#include "base/allocator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace brelin {
namespace {

double resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Keeps the compiler from leaving out an allocation that nothing reads.
void* volatile sink = nullptr;

// `count` written blocks of `bytes`, each followed by a small one that stays: a freed block cannot melt into
// the free end of the heap and go back with it.
class Fragmented {
  public:
    Fragmented(std::size_t count, std::size_t bytes) {
        for (std::size_t i = 0; i < count; ++i) {
            char* block = static_cast<char*>(std::malloc(bytes));
            std::memset(block, 1, bytes);
            sink = block;
            big_.push_back(block);
            small_.push_back(std::malloc(64));
            sink = small_.back();
        }
    }
    ~Fragmented() {
        free_big();
        for (void* block : small_) std::free(block);
    }
    void free_big() {
        for (char* block : big_) std::free(block);
        big_.clear();
    }

  private:
    std::vector<char*> big_;
    std::vector<void*> small_;
};

TEST(Allocator, LargeBlocksGoBackTheMomentTheyAreFreed) {
    tune_allocator();
    std::thread([] {
        // glibc would raise its threshold past 1 MiB on this free and keep the blocks below in its heap.
        char* huge = static_cast<char*>(std::malloc(8u << 20));
        std::memset(huge, 1, 8u << 20);
        sink = huge;
        std::free(huge);
        Fragmented blocks(64, 1u << 20);
        const double full = resident_mib();
        blocks.free_big();
        EXPECT_LT(resident_mib(), full - 56) << "64 MiB freed";
    }).join();
}

TEST(Allocator, FreedMemoryGoesBackWhenAsked) {
    tune_allocator();
    std::thread([] {
        Fragmented blocks(512, 128u << 10);
        const double full = resident_mib();
        blocks.free_big();
        give_back_memory();
        EXPECT_LT(resident_mib(), full - 48) << "64 MiB freed";
    }).join();
}

}  // namespace
}  // namespace brelin
