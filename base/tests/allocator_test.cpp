// What the allocator hands back to the system: large blocks the moment they are freed, the rest when asked,
// in this process and in the processes it starts; and the program's own pages once start-up is over. Each
// allocation case runs on a thread of its own, as the runtime's threads allocate, in an arena of its own.
#include "base/allocator.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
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

// How many pages of [from, from + bytes) are mapped in this process now (the present bit of each page's
// entry in /proc/self/pagemap).
int present_pages(const void* from, std::size_t bytes) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(from) / page;
    const auto last = (reinterpret_cast<std::uintptr_t>(from) + bytes - 1) / page;
    // The file answers whole 8-byte entries only, which a buffered stream does not ask for.
    const int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    int present = 0;
    for (auto at = first; at <= last; ++at) {
        std::uint64_t entry = 0;
        if (::pread(pagemap, &entry, 8, static_cast<off_t>(at * 8)) == 8)
            present += static_cast<int>(entry >> 63);
    }
    ::close(pagemap);
    return present;
}

// Data of each kind the program holds: a block of constants, a variable it wrote, and a table of pointers
// the loader relocated before making it read-only.
constexpr std::size_t kConstantBytes = 256 * 1024;
constexpr auto kConstants = [] {
    std::array<std::uint8_t, kConstantBytes> out{};
    // Two loops, each within the compiler's bound on a loop's steps.
    for (std::size_t high = 0; high < kConstantBytes; high += 4096)
        for (std::size_t low = 0; low < 4096; ++low)
            out[high + low] = static_cast<std::uint8_t>((high + low) * 7 + 1);
    return out;
}();
const std::uint8_t* volatile constants = kConstants.data();
int written_at_run_time = 1;
const char* const kRelocatedTable[] = {"first", "second", "third"};
const char* const* volatile relocated_table = kRelocatedTable;

std::uint64_t sum_of_constants() {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kConstantBytes; ++i) sum = sum * 31 + constants[i];
    return sum;
}

// The block's middle: a touch of the constants beside it maps the pages around the one it falls on (64 KiB,
// or the whole of a large block of the page cache).
constexpr std::size_t kAround = 64 * 1024;
int present_in_middle() {
    return present_pages(constants + kAround, kConstantBytes - 2 * kAround);
}

TEST(Allocator, ReleasedProgramPagesComeBackFromTheFileIntact) {
    written_at_run_time = 42;
    const std::uint64_t sum = sum_of_constants();
    const int pages = present_in_middle();
    ASSERT_GE(pages, static_cast<int>((kConstantBytes - 2 * kAround) / ::sysconf(_SC_PAGESIZE)));
    release_program_pages();
    EXPECT_LT(present_in_middle(), pages);
    // Read again, from the file; the code that reads and checks it was released too.
    EXPECT_EQ(sum_of_constants(), sum);
    EXPECT_EQ(present_in_middle(), pages);
    EXPECT_EQ(written_at_run_time, 42);
    EXPECT_STREQ(relocated_table[1], "second");
    EXPECT_STREQ(relocated_table[2], "third");
}

}  // namespace
}  // namespace brelin
