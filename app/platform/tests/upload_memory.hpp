#pragma once
// What this process holds of X shared memory (System V segments, as cairo makes its upload pools), in KiB
// resident.

#include <cstdlib>
#include <fstream>
#include <string>

namespace brelin {

inline long upload_memory_kib() {
    std::ifstream smaps("/proc/self/smaps");
    long kib = 0;
    bool shared = false;
    for (std::string line; std::getline(smaps, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.find(':') > space) {  // "from-to perms offset dev inode path"
            shared = line.find(" /SYSV") != std::string::npos;
        } else if (shared && line.starts_with("Rss:")) {
            kib += std::atol(line.c_str() + 4);
        }
    }
    return kib;
}

}  // namespace brelin
