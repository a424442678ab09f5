#pragma once
// The built-in tools offered to the model: names, the descriptions the model reads and the JSON Schemas of
// their inputs. The texts steer the model and are kept word for word. Every builder returns freshly built
// values and cannot fail. Thread-safe (no shared state).

#include <vector>

#include "core/llm/tool_def.hpp"

namespace brelin::tools {

// The 30 tools every turn starts from, in offer order: render_ui, split_ui, read_window, read_file,
// write_file, list_dir, http_request, open_url, list_folders, the five folder_* tools, database_exists,
// convert_datafile_to_db, vfile_save, create_presentation, export_pdf, export_png, the six other vfile_*
// tools, create_theme, create_design_system, get_design_system, run_command.
std::vector<llm::ToolDef> tool_definitions();

// render_openui, offered when the turn wants an OpenUI app.
llm::ToolDef render_openui_tool();

// set_citations (one definition), offered when the turn wants the app's sources cited.
std::vector<llm::ToolDef> citation_tool_definitions();

// The invitation tools of a library server, for a signed-in administrator: invites_list, invites_show,
// invites_create, invites_revoke, invites_revoke_code.
std::vector<llm::ToolDef> invite_tool_definitions();

}  // namespace brelin::tools
