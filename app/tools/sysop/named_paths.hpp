#pragma once
// The paths of the computer a system operation names, for the checks that must see every road to a file.
// Thread-safe.

#include <filesystem>
#include <vector>

#include "app/tools/sysop/sysop.hpp"

namespace brelin {

struct NamedPath {
    std::filesystem::path path;
    // The operation writes, makes or deletes the file there (else it reads or lists it).
    bool written = false;
};

// Every path of the computer the operation names, whether it reads, lists, writes or deletes it (a shared
// folder's file by its full path, a command's working folder): the parser's refusal of process entries and
// the privacy guard of the operations both walk this one list.
std::vector<NamedPath> named_paths(const SysOp& op);

}  // namespace brelin
