#pragma once
// One builder per built-in tool, defined by area across the catalogue sources and put in order by
// catalogue.cpp.

#include "core/llm/tool_def.hpp"

namespace brelin::tools::detail {

using llm::ToolDef;

// Showing and shaping the app (catalogue.cpp).
ToolDef render_ui_tool();
ToolDef split_ui_tool();
ToolDef read_window_tool();
ToolDef create_theme_tool();
ToolDef create_design_system_tool();
ToolDef get_design_system_tool();
ToolDef render_openui_tool();
ToolDef set_citations_tool();

// Files, shared folders and stored files (catalogue_files.cpp).
ToolDef read_file_tool();
ToolDef write_file_tool();
ToolDef list_dir_tool();
ToolDef list_folders_tool();
ToolDef folder_list_tool();
ToolDef folder_search_tool();
ToolDef folder_read_tool();
ToolDef folder_write_tool();
ToolDef folder_delete_tool();
ToolDef vfile_save_tool();
ToolDef vfile_list_tool();
ToolDef vfile_info_tool();
ToolDef vfile_read_tool();
ToolDef vfile_open_tool();
ToolDef vfile_export_tool();
ToolDef vfile_delete_tool();

// The web, commands, databases, exports, presentations and invitations (catalogue_web.cpp).
ToolDef http_request_tool();
ToolDef open_url_tool();
ToolDef database_exists_tool();
ToolDef convert_datafile_to_db_tool();
ToolDef create_presentation_tool();
ToolDef export_pdf_tool();
ToolDef export_png_tool();
ToolDef run_command_tool();
ToolDef invites_list_tool();
ToolDef invites_show_tool();
ToolDef invites_create_tool();
ToolDef invites_revoke_tool();
ToolDef invites_revoke_code_tool();

}  // namespace brelin::tools::detail
