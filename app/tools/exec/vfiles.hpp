#pragma once
// The stored-file operations: vfile_save, vfile_list, vfile_info, vfile_read, vfile_open, vfile_export and
// vfile_delete, on the library's Store. Blocking (Store calls, file reading and writing): run on the pool
// for blocking work. Thread-safe; nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

class DesktopShell;
class Store;

inline constexpr std::size_t kVfileSaveLimit = 26'214'400;
inline constexpr std::size_t kVfileReadLimit = 20'971'520;

// From each stored-file folder's id to its path ("Reports/2024"), at most 64 names deep.
std::expected<std::map<std::int64_t, std::string>, std::string> stored_folder_paths(Store& store);

// {"duplicate", "file"}: the vfile_save step, also for the files the assistant makes.
std::expected<Json, std::string> run_vfile_op(Store& store, const sysop::VfileSave& op);
std::expected<Json, std::string> vfile_list_op(Store& store, const sysop::VfileList& op);
std::expected<Json, std::string> vfile_info_op(Store& store, const sysop::VfileInfo& op);
std::expected<Json, std::string> vfile_read_op(Store& store, const sysop::VfileRead& op,
                                               std::size_t limit = kVfileReadLimit);
std::expected<Json, std::string> vfile_open_op(Store& store, DesktopShell* desktop,
                                               const sysop::VfileOpen& op);
// Never replaces a file; a file it made and could not fill is removed again.
std::expected<Json, std::string> vfile_export_op(Store& store, const sysop::VfileExport& op);
std::expected<Json, std::string> vfile_delete_op(Store& store, const sysop::VfileDelete& op);

}  // namespace brelin
