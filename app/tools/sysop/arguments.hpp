#pragma once
// The argument readers of the system-operation parser, and the readers of the folder, stored-file, database,
// presentation, invitation, media and MIDI kinds. A missing key and JSON null read the same; arguments that
// are not an object read as all keys missing. Thread-safe; nothing here changes anything.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/tools/sysop/sysop.hpp"
#include "core/json.hpp"

namespace brelin {

// "Missing string argument `<key>`." unless the value is a JSON text.
std::expected<std::string, std::string> required_str_arg(const Json& args, std::string_view key);
// The text of a JSON text; none for anything else.
std::optional<std::string> optional_str_arg(const Json& args, std::string_view key);
// Only a JSON boolean counts; anything else reads as false.
bool bool_arg(const Json& args, std::string_view key);
// "id" as a JSON whole number within signed 64 bits, else "Missing integer argument `id`.".
std::expected<std::int64_t, std::string> required_id_arg(const Json& args);
// `folder` (required text) and `path` (optional, "" when not a text) through folder_relative_path.
std::expected<FolderPath, std::string> folder_path_arg(const Json& args, std::span<const Folder> folders);

// What several kinds share, read before the name is looked at.
struct CommonArgs {
    bool base64 = false;                  // `encoding` is exactly the text "base64"
    std::uint32_t limit = 200;            // `limit`: 0 gives 1, above 2000 gives 2000, not a whole number 200
    std::vector<std::string> extensions;  // `extensions`: texts without leading ".", lower-cased, in order
};
CommonArgs read_common_args(const Json& args);

// A reader of one kind's arguments.
using KindReader = std::expected<SysOp, std::string> (*)(const Json& args, const CommonArgs& common,
                                                         std::span<const Folder> folders);

// A kind's name beside its reader.
struct NamedKindReader {
    std::string_view name;
    KindReader reader;
};

// The reader of one of the folder, stored-file, database, presentation, invitation, media and MIDI names;
// none for another name.
KindReader other_kind_reader(std::string_view name);

}  // namespace brelin
