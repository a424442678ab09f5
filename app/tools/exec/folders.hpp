#pragma once
// The shared-folder operations: list_folders, folder_read, folder_write and folder_delete. A path is checked
// again when it is used (a link may have been swapped in while an approval waited) and then opened following
// no link it did not check: a link that appears in between answers "That path leads outside the shared
// folder." and nothing outside is touched.
//
// Blocking: run on the pool for blocking work. Thread-safe; nothing is kept between calls.

#include <expected>
#include <string>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

Json list_shared_folders(const sysop::ListFolders& op);
// {"content", "folder", "mime", "path", "size"}.
std::expected<Json, std::string> folder_read(const sysop::FolderRead& op, std::size_t limit = 20'971'520);
// {"bytes", "path"}. Never replaces a file; a file it made and could not fill is removed again.
std::expected<Json, std::string> folder_write(const sysop::FolderWrite& op);
// {"deleted"}. A link is deleted as the link.
std::expected<Json, std::string> folder_delete(const sysop::FolderDelete& op);

}  // namespace brelin
