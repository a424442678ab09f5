#pragma once
// The shared-folder operations: list_folders, folder_list, folder_search, folder_read, folder_write and
// folder_delete. A path is checked
// again when it is used (a link may have been swapped in while an approval waited) and then opened following
// no link it did not check: a link that appears in between answers "That path leads outside the shared
// folder." and nothing outside is touched.
//
// Blocking: run on the pool for blocking work. Thread-safe; nothing is kept between calls.

#include <cstdint>
#include <expected>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "base/file.hpp"
#include "core/json.hpp"

namespace brelin {

Json list_shared_folders(const sysop::ListFolders& op);
// {"entries", "folder", "path", "total", "truncated"}: one directory, not recursively; the system's text when
// it cannot be read.
std::expected<Json, std::string> folder_list(const sysop::FolderList& op);
// {"folder", "results", "truncated"}: the entries below the target whose path holds every word of the query;
// a missing start folder gives no results.
std::expected<Json, std::string> folder_search(const sysop::FolderSearch& op);
// {"content", "folder", "mime", "path", "size"}.
std::expected<Json, std::string> folder_read(const sysop::FolderRead& op, std::size_t limit = 20'971'520);
// A file of a shared folder and its last change in seconds since 1970 (0 before 1970).
struct FolderFileBytes {
    std::string bytes;
    std::int64_t modified = 0;
};
// The whole regular file at `target`, at most `limit` bytes, opened with no link followed anywhere below the
// folder's own path and checked on its descriptor. A link on the way, a folder, FIFO or device is
// not_regular; a file larger than `limit`, or that grows past it while read, is too_large.
std::expected<FolderFileBytes, FileError> read_folder_file(const FolderPath& target, std::size_t limit);
// {"bytes", "path"}. Never replaces a file; a file it made and could not fill is removed again.
std::expected<Json, std::string> folder_write(const sysop::FolderWrite& op);
// {"deleted"}. A link is deleted as the link.
std::expected<Json, std::string> folder_delete(const sysop::FolderDelete& op);

}  // namespace brelin
