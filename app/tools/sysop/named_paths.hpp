#pragma once
// The paths of the computer a system operation names, for the checks that must see every road to a file.
// Thread-safe.

#include <filesystem>
#include <vector>

#include "app/tools/sysop/sysop.hpp"

namespace brelin {

// Every path of the computer the operation names, whether it reads, lists, writes or deletes it (a shared
// folder's file by its full path, a command's working folder): the parser's refusal of process entries and
// the privacy guard of the operations both walk this one list.
std::vector<std::filesystem::path> named_paths(const SysOp& op);

}  // namespace brelin
