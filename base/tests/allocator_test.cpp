// What the allocator hands back to the system: large blocks the moment they are freed, the rest when asked,
// in this process and in the processes it starts. Each case runs on a thread of its own, as the runtime's
// threads allocate, in an arena of its own.
#include "base/allocator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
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

// The MiB that 64 freed blocks of 1 MiB give back, after a freed 8 MiB block on which glibc would raise its
// threshold past 1 MiB and keep the blocks below in its heap.
double freed_after_a_huge_block() {
    char* huge = static_cast<char*>(std::malloc(8u << 20));
    std::memset(huge, 1, 8u << 20);
    sink = huge;
    std::free(huge);
    Fragmented blocks(64, 1u << 20);
    const double full = resident_mib();
    blocks.free_big();
    return full - resident_mib();
}

// Started again as a child of a test below, the binary measures the above in its fresh process (whose
// allocator took its settings from the environment at start), says the figure and ends before any test.
const bool measured_as_child = [] {
    if (!std::getenv("BRELIN_ALLOCATOR_CHILD")) return false;
    std::printf("%.1f\n", freed_after_a_huge_block());
    std::fflush(stdout);
    std::_Exit(0);
}();

TEST(Allocator, LargeBlocksGoBackTheMomentTheyAreFreed) {
    tune_allocator();
    std::thread([] { EXPECT_GT(freed_after_a_huge_block(), 56) << "64 MiB freed"; }).join();
}

TEST(Allocator, ProcessesStartedAfterTuningGiveLargeBlocksBackToo) {
    tune_allocator();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    FILE* child = ::popen(("BRELIN_ALLOCATOR_CHILD=1 '" + self + "'").c_str(), "r");
    ASSERT_NE(child, nullptr);
    double freed = -1;
    const int read = std::fscanf(child, "%lf", &freed);
    EXPECT_EQ(::pclose(child), 0);
    ASSERT_EQ(read, 1);
    EXPECT_GT(freed, 56) << "64 MiB freed in the child";
}

TEST(Allocator, TuningKeepsTheSettingsAPersonGaveChildren) {
    const std::string before = std::getenv("GLIBC_TUNABLES") ? std::getenv("GLIBC_TUNABLES") : "";
    ::setenv("GLIBC_TUNABLES", "glibc.malloc.arena_max=2", 1);
    tune_allocator();
    tune_allocator();
    const std::string given = std::getenv("GLIBC_TUNABLES");
    // glibc applies the entries in order, so the person's own come last.
    EXPECT_EQ(
        given,
        "glibc.malloc.mmap_threshold=262144:glibc.malloc.trim_threshold=524288:glibc.malloc.arena_max=2");
    if (before.empty()) {
        ::unsetenv("GLIBC_TUNABLES");
    } else {
        ::setenv("GLIBC_TUNABLES", before.c_str(), 1);
    }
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
