#pragma once
// How many processors this program can keep busy at once.

namespace brelin {

// The processors the calling thread may run on: its affinity mask, which a container, a cgroup's cpuset or
// `taskset` can make far smaller than the machine's count. At least 1. Work split over more threads than this
// only waits on itself (the speech engines spin while they wait).
unsigned usable_processors();

}  // namespace brelin
