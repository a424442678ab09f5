#include "base/processors.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace brelin {
namespace {

// The processors the test itself may use, in order.
std::vector<int> allowed_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> ids;
    for (int id = 0; id < CPU_SETSIZE; ++id)
        if (CPU_ISSET(id, &set)) ids.push_back(id);
    return ids;
}

// Counts what a thread limited to its first `count` allowed processors sees (as under `taskset` or a
// container's cpuset), on a thread of its own so the test's own mask stays.
unsigned seen_with(const std::vector<int>& allowed, std::size_t count) {
    unsigned seen = 0;
    std::thread([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
        seen = usable_processors();
    }).join();
    return seen;
}

TEST(UsableProcessors, FollowTheAffinityMaskNotTheMachinesCount) {
    const std::vector<int> allowed = allowed_processors();
    ASSERT_FALSE(allowed.empty());
    EXPECT_EQ(usable_processors(), allowed.size());
    for (std::size_t count : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
        if (count > allowed.size()) continue;
        EXPECT_EQ(seen_with(allowed, count), count) << count << " of " << allowed.size() << " processors";
    }
}

}  // namespace
}  // namespace brelin
