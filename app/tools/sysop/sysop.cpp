/*
 * Answers questions about a parsed operation without running it: which paths it names and what it
 * is called. Both functions take the SysOp variant, but they choose differently. named_paths picks
 * its branch by type at compile time, while sysop_name indexes a table by the variant's position.
 * Moving a kind in the variant therefore leaves the paths right and makes the names wrong unless
 * the table moves too.
 */
#include "app/tools/sysop/sysop.hpp"

#include <array>
#include <type_traits>

#include "app/tools/sysop/named_paths.hpp"

namespace brelin {

std::string_view tool_access_text(ToolAccess access) {
    switch (access) {
        case ToolAccess::Read:
            return "Read";
        case ToolAccess::Change:
            return "Change";
        case ToolAccess::Send:
            return "Send";
    }
    // Reached only by a value outside the three enumerators.
    return "Read";
}

// The flag beside each path is true where the operation writes or deletes there. A kind without a
// branch falls to the last else and names no path.
std::vector<NamedPath> named_paths(const SysOp& op) {
    using namespace sysop;
    return std::visit(
        [](const auto& kind) -> std::vector<NamedPath> {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, ReadFile> || std::is_same_v<Kind, ListDir>)
                return {{kind.path, false}};
            else if constexpr (std::is_same_v<Kind, WriteFile> || std::is_same_v<Kind, VfileExport>)
                return {{kind.path, true}};
            else if constexpr (std::is_same_v<Kind, FolderList> || std::is_same_v<Kind, FolderSearch> ||
                               std::is_same_v<Kind, FolderRead>)
                return {{kind.target.path, false}};
            else if constexpr (std::is_same_v<Kind, FolderWrite> || std::is_same_v<Kind, FolderDelete>)
                return {{kind.target.path, true}};
            else if constexpr (std::is_same_v<Kind, VfileSave>) {
                // Without a source path the content came with the call, so no file is named.
                if (!kind.from_path) return {};
                return {{*kind.from_path, false}};
            } else if constexpr (std::is_same_v<Kind, RunCommand>) {
                // Only the working directory is reported; paths inside the command text are not
                // looked for.
                if (!kind.cwd) return {};
                return {{*kind.cwd, false}};
            } else
                return {};
        },
        op);
}

std::string sysop_name(const SysOp& op) {
    // One entry per variant index: 0 is read_file, 31 is invites_revoke_code.
    static constexpr std::array<std::string_view, 32> kNames = {
        "read_file",      "write_file",          "list_dir",     "http_request",    "run_command",
        "open_url",       "list_folders",        "folder_list",  "folder_search",   "folder_read",
        "folder_write",   "folder_delete",       "request_tool", "database_exists", "convert_datafile_to_db",
        "vfile_save",     "create_presentation", "vfile_list",   "vfile_info",      "vfile_read",
        "vfile_open",     "vfile_export",        "vfile_delete", "media_access",    "speech_model_download",
        "midi_access",    "list_connectors",     "invites_list", "invites_show",    "invites_create",
        "invites_revoke", "invites_revoke_code",
    };
    // Must come before the table lookup: this kind has index 32, one past the last entry.
    if (const auto* call = std::get_if<ConnectorToolCall>(&op)) return call->tool;
    return std::string(kNames[op.index()]);
}

}  // namespace brelin
