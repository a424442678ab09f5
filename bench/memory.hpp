#pragma once
// The process's own memory as the system counts it, for benchmarks with a memory target.

#include <cstring>
#include <fstream>
#include <string>

namespace brelin::bench {

// A field of /proc/self/status in KiB: "VmRSS:" (resident now) or "VmHWM:" (the peak since reset_peak()).
inline long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field)) return std::stol(line.substr(std::strlen(field)));
    return 0;
}

// Starts the peak ("VmHWM:") again from the resident memory of now.
inline void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace brelin::bench
