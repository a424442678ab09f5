// The tools of computer files, shared folders and stored files (vfiles).

#include "core/tools/catalogue_parts.hpp"
#include "core/tools/schema_builder.hpp"

namespace brelin::tools::detail {

ToolDef read_file_tool() {
    return make_tool("read_file",
                     "Read a file from the user's computer. Relative paths resolve against the home "
                     "directory. Requires user approval.",
                     kNotEager,
                     object_schema(required("path", text()),
                                   arg("encoding", text("Default utf8.").one_of({"utf8", "base64"}))));
}

ToolDef write_file_tool() {
    return make_tool("write_file",
                     "Create or overwrite a text file, creating parent directories. Requires user approval.",
                     kEager, object_schema(required("path", text()), required("content", text())));
}

ToolDef list_dir_tool() {
    return make_tool("list_dir", "List a directory's entries (name, is_dir, size). Requires user approval.",
                     kNotEager, object_schema(required("path", text())));
}

ToolDef list_folders_tool() {
    return make_tool("list_folders",
                     "List the shared folders (e.g. pictures, documents) you can work in with the folder_* "
                     "tools, with their real paths. No approval needed.",
                     kNotEager, object_schema());
}

ToolDef folder_list_tool() {
    return make_tool(
        "folder_list",
        "List the entries directly inside a shared folder or one of its subfolders (directories "
        "first). No approval needed. For everything underneath, use folder_search.",
        kNotEager,
        object_schema(
            required("folder", text("Shared folder name from list_folders.")),
            arg("path", text("Subfolder relative to the shared folder. Default: its root.")),
            arg("extensions", string_list("Only files with these extensions, e.g. [\"jpg\",\"png\"].")),
            arg("limit", integer("Max entries, default 200, max 2000."))));
}

ToolDef folder_search_tool() {
    return make_tool(
        "folder_search",
        "Search a shared folder recursively by name. Every word of `query` must appear in the "
        "file's path (case-insensitive). Leave `query` empty with `extensions` to find all files "
        "of a type (e.g. every picture). No approval needed.",
        kNotEager,
        object_schema(
            required("folder", text()), arg("query", text("Words to find in file names / folder names.")),
            arg("path", text("Only search inside this subfolder.")), arg("extensions", string_list()),
            arg("include_dirs", flag("Also match folders. Default false.")),
            arg("limit", integer("Max results, default 200, max 2000."))));
}

ToolDef folder_read_tool() {
    return make_tool(
        "folder_read",
        "Read a file from a shared folder (max 20 MB). Use encoding base64 for binary files such "
        "as images; the result includes the mime type. No approval needed.",
        kNotEager,
        object_schema(required("folder", text()),
                      required("path", text("File path relative to the shared folder.")),
                      arg("encoding", text("Default utf8.").one_of({"utf8", "base64"}))));
}

ToolDef folder_write_tool() {
    return make_tool(
        "folder_write",
        "Add a new file to a shared folder, creating subfolders as needed. Never overwrites: "
        "fails if the file exists. Use encoding base64 to write binary content. No approval "
        "needed.",
        kEager,
        object_schema(
            required("folder", text()),
            required("path", text("New file path relative to the shared folder.")),
            required("content", text()),
            arg("encoding", text("How `content` is encoded. Default utf8.").one_of({"utf8", "base64"}))));
}

ToolDef folder_delete_tool() {
    return make_tool("folder_delete",
                     "Delete one file from a shared folder (not a directory). Always requires user approval, "
                     "so only call it when the user asked for the deletion.",
                     kNotEager, object_schema(required("folder", text()), required("path", text())));
}

ToolDef vfile_save_tool() {
    return make_tool(
        "vfile_save",
        "Save a file (document, picture, anything) into the app's database as a virtual file, "
        "with metadata. Give `content` (with `encoding: \"base64\"` for binary data) or "
        "`from_path` to import a file from the computer (asks for approval). Returns the file's "
        "`id`, used by the other vfile_* tools. Files are kept in folders, like on a disk: give "
        "`folder` (a path such as \"Reports/2024\"; missing folders are created) to save into "
        "one, otherwise the file goes in the root. Saving never replaces anything; an identical "
        "file (same name and content in the same folder) is not stored twice. No approval needed "
        "for `content`.",
        kEager,
        object_schema(
            arg("name",
                text("File name with extension, e.g. \"report.pdf\". A path such as \"taxes/2024.pdf\" saves "
                     "it in that folder. Optional with from_path.")),
            arg("folder",
                text("Folder path to save into, e.g. \"Reports/2024\"; created when missing. Default: the "
                     "root.")),
            arg("content", text("The file's content.")),
            arg("encoding", text("How `content` is encoded. Default utf8.").one_of({"utf8", "base64"})),
            arg("from_path", text("Import this file from the computer instead of giving content.")),
            arg("mime", text("Mime type. Guessed from the name when omitted.")),
            arg("description", text("What the file is, in a sentence.")), arg("tags", string_list()),
            arg("source",
                text("Where it came from: a URL, \"generated for the user\", \"email from X\", ..."))));
}

ToolDef vfile_list_tool() {
    return make_tool(
        "vfile_list",
        "List or search saved virtual files (newest first, across all folders), metadata only. "
        "Every word of `query` must appear in the name, description, tags or source. Each file "
        "has `folder`: the path of the folder it is in (\"\" for the root). No approval needed.",
        kNotEager,
        object_schema(arg("query", text()),
                      arg("mime", text("Mime type or prefix, e.g. \"image/\" or \"application/pdf\".")),
                      arg("tag", text()), arg("limit", integer("Default 50, max 500."))));
}

ToolDef vfile_info_tool() {
    return make_tool("vfile_info",
                     "Metadata of one virtual file: name, folder (its folder's path, \"\" for the root), "
                     "mime, kind, size, sha256, description, tags, source, dates, open count. No approval "
                     "needed.",
                     kNotEager, object_schema(required("id", integer())));
}

ToolDef vfile_read_tool() {
    return make_tool("vfile_read",
                     "Read the content of a virtual file (max 20 MB). Use encoding base64 for binary files. "
                     "No approval needed.",
                     kNotEager,
                     object_schema(required("id", integer()),
                                   arg("encoding", text("Default utf8.").one_of({"utf8", "base64"}))));
}

ToolDef vfile_open_tool() {
    return make_tool(
        "vfile_open",
        "Open a virtual file in the system's default app for its type (image viewer, PDF reader, "
        "Word...), through a read-only temporary copy. Programs and scripts are refused. "
        "Requires user approval.",
        kNotEager, object_schema(required("id", integer())));
}

ToolDef vfile_export_tool() {
    return make_tool(
        "vfile_export",
        "Copy a virtual file to a real path on the computer so other programs can use it. Never "
        "overwrites. Requires user approval.",
        kNotEager,
        object_schema(
            required("id", integer()),
            required("path", text("Destination file, or an existing folder (the file keeps its name)."))));
}

ToolDef vfile_delete_tool() {
    return make_tool("vfile_delete",
                     "Permanently delete a virtual file from the database. Always requires user approval, so "
                     "only call it when the user asked for the deletion.",
                     kNotEager, object_schema(required("id", integer())));
}

}  // namespace brelin::tools::detail
