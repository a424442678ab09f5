#pragma once
// How the benchmarks give their figures: medians with their ranges, beside the machine's load. Other work on
// a shared machine moves the figures, so each is given with the load average, and no target is judged on a
// busy machine.

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace brelin::bench {

struct Spread {
    double median = 0, low = 0, high = 0;
};

inline Spread spread_of(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

// The load averages of the last 1, 5 and 15 minutes, as the kernel gives them ("1.02 0.88 0.75").
inline std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The one-minute load average; negative when it cannot be read.
inline double load_now() {
    double load[1];
    return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

// Whether the machine is too busy for a target to be judged: a load average over half the processors, when
// other work moves the figures more than the differences measured.
inline bool busy_machine(double load) {
    return load > std::thread::hardware_concurrency() / 2.0;
}

// The verdict on a target: none on a busy machine.
inline const char* verdict(bool busy, bool met) {
    return busy ? "no verdict (busy machine)" : met ? "met" : "NOT met";
}

}  // namespace brelin::bench
