#pragma once
// A system operation: anything the model or an app asks of the person's computer, network, devices or
// accounts, parsed from a tool name and its JSON arguments into one value. The 33 kinds stand in a fixed
// order (the variant's index), which the approvals and the executor follow.
//
// Values only; thread-safe to copy and read.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/connectors/tool_access.hpp"
#include "core/json.hpp"
#include "core/user_paths.hpp"
#include "core/web/url.hpp"
#include "store/records.hpp"

namespace brelin {

// "Read", "Change" or "Send".
std::string_view tool_access_text(ToolAccess access);

namespace sysop {

struct ReadFile {
    std::filesystem::path path;
    bool base64 = false;
};
struct WriteFile {
    std::filesystem::path path;
    std::string content;
    // Where the write lands as the person was asked (`write_destination`); the write is refused when the
    // path leads elsewhere once approved. None: not asked about (no check).
    std::optional<std::filesystem::path> destination;
};
struct ListDir {
    std::filesystem::path path;
};
struct HttpRequest {
    web::Url url;
    std::string method;           // upper case
    std::optional<Json> headers;  // a JSON object, values unchanged
    std::optional<std::string> body;
    bool base64 = false;
};
struct RunCommand {
    std::string command;
    std::optional<std::filesystem::path> cwd;
};
// Also "browse".
struct OpenUrl {
    web::Url url;  // the normalised address
};
struct ListFolders {
    std::vector<Folder> folders;
};
struct FolderList {
    FolderPath target;
    std::uint32_t limit = 200;
    std::vector<std::string> extensions;
};
struct FolderSearch {
    FolderPath target;
    std::string query;
    bool include_dirs = false;
    std::uint32_t limit = 200;
    std::vector<std::string> extensions;
};
struct FolderRead {
    FolderPath target;
    bool base64 = false;
};
struct FolderWrite {
    FolderPath target;
    std::string content;
    bool base64 = false;
};
struct FolderDelete {
    FolderPath target;
};
// Made by the turn when the model asks for a tool it was not given; never by the parser.
struct ToolRequest {
    std::string tool;
    std::string reason;
};
struct DatabaseExists {
    std::string name;
    std::vector<Folder> folders;
};
struct ConvertDatafileToDb {
    std::int64_t id = 0;
    std::optional<std::string> name;
    bool replace = false;
};
struct VfileSave {
    std::string name;
    std::string content;  // empty with `from_path`
    std::optional<std::filesystem::path> from_path;
    bool base64 = false;
    std::optional<std::string> mime;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::optional<std::string> source;
};
struct CreatePresentation {
    std::string name;  // ends in ".pptx", any letter case
    std::string script;
    std::optional<std::string> description;
    std::vector<std::string> tags;
};
struct VfileList {
    std::string query;
    std::string mime;
    std::string tag;
    std::uint32_t limit = 50;
};
struct VfileInfo {
    std::int64_t id = 0;
};
struct VfileRead {
    std::int64_t id = 0;
    bool base64 = false;
};
struct VfileOpen {
    std::int64_t id = 0;
};
struct VfileExport {
    std::int64_t id = 0;
    std::filesystem::path path;
    std::optional<std::filesystem::path> destination;  // as WriteFile's
};
struct VfileDelete {
    std::int64_t id = 0;
};
struct MediaAccess {
    bool audio = false;
    bool video = false;
};
// Made by the speech side when an app wants to listen and no speech model is there; never by the parser.
struct SpeechModelDownload {
    std::string model;
    std::uint64_t size = 0;  // bytes
};
struct MidiAccess {
    bool sysex = false;
};
struct ListConnectors {};
struct InvitesList {
    std::optional<std::string> user;  // trimmed
};
struct InvitesShow {
    std::int64_t id = 0;
};
struct InvitesCreate {
    std::string name;
    std::string user;
    std::uint32_t count = 10;
    std::uint32_t days = 30;
    std::string credit_usd = "100";
};
struct InvitesRevoke {
    std::int64_t id = 0;
};
struct InvitesRevokeCode {
    std::string code;  // trimmed
};

}  // namespace sysop

// A call of a connector's tool.
struct ConnectorToolCall {
    std::string connector;  // the connector's id
    std::string tool;       // the tool's name as asked
    Json arguments = Json::object();
    std::string title;  // the tool's title, the approval card's heading
    ToolAccess access = ToolAccess::Read;
};

using SysOp = std::variant<
    sysop::ReadFile, sysop::WriteFile, sysop::ListDir, sysop::HttpRequest, sysop::RunCommand, sysop::OpenUrl,
    sysop::ListFolders, sysop::FolderList, sysop::FolderSearch, sysop::FolderRead, sysop::FolderWrite,
    sysop::FolderDelete, sysop::ToolRequest, sysop::DatabaseExists, sysop::ConvertDatafileToDb,
    sysop::VfileSave, sysop::CreatePresentation, sysop::VfileList, sysop::VfileInfo, sysop::VfileRead,
    sysop::VfileOpen, sysop::VfileExport, sysop::VfileDelete, sysop::MediaAccess, sysop::SpeechModelDownload,
    sysop::MidiAccess, sysop::ListConnectors, sysop::InvitesList, sysop::InvitesShow, sysop::InvitesCreate,
    sysop::InvitesRevoke, sysop::InvitesRevokeCode, ConnectorToolCall>;

static_assert(std::variant_size_v<SysOp> == 33);

// The operation's name as a tool or page call names it ("open_url" for both spellings, "request_tool" and
// "speech_model_download" for the two kinds no caller names, the tool's name for a connector's tool).
std::string sysop_name(const SysOp& op);

}  // namespace brelin
